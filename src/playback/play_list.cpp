/*
 * Keeps the play order, the current position and a map of streams already resolved, keyed by
 * position. Because the keys are positions and not items, a new order or a new list drops the
 * cached streams. A move takes two steps: target() works out where to land, and the caller then
 * sets the position.
 */
#include "playback/play_list.h"

#include <algorithm>
#include <utility>

namespace velmora::playback {

bool PlayList::assign(std::vector<Json> items, int index, const media::StreamRecord& selected, Source source,
                      bool shuffle) {
    if (index < 0 || index >= static_cast<int>(items.size())) return false;
    if (shuffle && items.size() > 1) {
        // Taken out before the shuffle, so its place is fixed; its stream is then cached under
        // position 0.
        Json first = std::move(items[static_cast<std::size_t>(index)]);
        items.erase(items.begin() + index);
        std::shuffle(items.begin(), items.end(), random_);
        items.insert(items.begin(), std::move(first));
        index = 0;
    }
    items_ = std::move(items);
    index_ = index;
    prefetched_.clear();
    prefetched_[index] = selected;
    source_ = std::move(source);
    return true;
}

void PlayList::clear() {
    items_.clear();
    index_ = -1;
    prefetched_.clear();
    source_ = Source{};
}

// Not const: a wrap with shuffle reorders the items at once, while `index_` waits for move_to().
// With 3 items at index 2, step +1 gives 3, which becomes 0 with repeat.
std::optional<int> PlayList::target(int step, bool repeat, bool shuffle) {
    if (items_.empty() || index_ < 0) return std::nullopt;
    int target = index_ + step;
    if (target < 0) return std::nullopt;
    if (target >= static_cast<int>(items_.size())) {
        if (!repeat) return std::nullopt;
        target = 0;
        if (shuffle && items_.size() > 1) {
            std::shuffle(items_.begin(), items_.end(), random_);
            prefetched_.clear();
        }
    }
    return target;
}

std::optional<media::StreamRecord> PlayList::prefetched(int index) const {
    if (auto found = prefetched_.find(index); found != prefetched_.end()) return found->second;
    return std::nullopt;
}

void PlayList::renew_current(const media::StreamRecord& stream) {
    if (index_ >= 0) prefetched_[index_] = stream;
}

std::optional<int> PlayList::next_to_prefetch() const {
    const int next = index_ + 1;
    if (!source_.resolver || index_ < 0 || next >= static_cast<int>(items_.size()) || prefetched_.contains(next))
        return std::nullopt;
    return next;
}

void PlayList::shuffle_rest() {
    if (index_ < 0 || index_ + 1 >= static_cast<int>(items_.size())) return;
    std::shuffle(items_.begin() + index_ + 1, items_.end(), random_);
    prefetched_.clear();
}

}  // namespace velmora::playback
