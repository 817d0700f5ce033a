/*
 * Holds play queues in memory, one per key, behind a single mutex. Callers get a key from `key`
 * and pass it to the other operations, so a key they hold keeps naming the same queue after the
 * scope changes. Entries carry an id that survives reordering, and they can be addressed by it or
 * by position. What was popped can be put back at the front with `restore`.
 */
#include "lists/media_queue_store.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace velmora::lists {

MediaQueueStore::MediaQueueStore(std::string_view scope) : scope_(normalize_scope(scope)) {}

std::string MediaQueueStore::key(std::string_view user_name) const {
    std::lock_guard lock(mutex_);
    return scope_key(scope_, user_name);
}

std::vector<QueueEntry> MediaQueueStore::list(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(key);
    return it == queues_.end() ? std::vector<QueueEntry>{} : it->second;
}

std::size_t MediaQueueStore::count(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(key);
    return it == queues_.end() ? 0 : it->second.size();
}

std::size_t MediaQueueStore::add(const std::string& key, const Json& item) {
    // Refused before the lock is taken and before `queues_[key]` could create an empty queue.
    if (is_list_pseudo_collection(item)) throw std::invalid_argument("A fila e os favoritos não entram na fila.");
    Json saved = saved_item(item);
    std::lock_guard lock(mutex_);
    auto& queue = queues_[key];
    // Ids come from one counter for all queues, advanced under the lock, so entries in different
    // queues do not share one.
    queue.push_back({next_id_++, std::move(saved)});
    // The new size is also the entry's 1-based place in the queue.
    return queue.size();
}

std::optional<QueueEntry> MediaQueueStore::remove(const std::string& key, std::size_t index) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(key);
    if (it == queues_.end() || index >= it->second.size()) return std::nullopt;
    QueueEntry removed = std::move(it->second[index]);
    it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(index));
    return removed;
}

std::optional<QueueEntry> MediaQueueStore::take(const std::string& key, std::uint64_t id) {
    // The lock is taken inside `take_all_of`; taking it here as well would lock the mutex twice.
    auto taken = take_all_of(key, {id});
    if (taken.empty()) return std::nullopt;
    return std::move(taken.front());
}

std::vector<QueueEntry> MediaQueueStore::take_all_of(const std::string& key, const std::vector<std::uint64_t>& ids) {
    std::lock_guard lock(mutex_);
    std::vector<QueueEntry> taken;
    auto it = queues_.find(key);
    if (it == queues_.end()) return taken;
    auto& queue = it->second;
    // Ids that are not in the queue are simply ignored. The result follows queue order, not the
    // order of `ids`.
    auto wanted = [&](const QueueEntry& entry) { return std::find(ids.begin(), ids.end(), entry.id) != ids.end(); };
    for (const auto& entry : queue)
        if (wanted(entry)) taken.push_back(entry);
    std::erase_if(queue, wanted);
    return taken;
}

bool MediaQueueStore::move(const std::string& key, std::uint64_t id, std::size_t position) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(key);
    if (it == queues_.end()) return false;
    auto& queue = it->second;
    auto found = std::find_if(queue.begin(), queue.end(), [&](const QueueEntry& e) { return e.id == id; });
    if (found == queue.end()) return false;
    // Moved out before the erase, which invalidates `found`.
    QueueEntry entry = std::move(*found);
    queue.erase(found);
    // The position counts in the queue without the entry: moving A to 2 in A B C D leaves B C D
    // and then gives B C A D. A position past the end puts it last.
    const std::size_t target = std::min(position, queue.size());
    queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(target), std::move(entry));
    return true;
}

std::optional<QueueEntry> MediaQueueStore::peek_next(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(key);
    if (it == queues_.end() || it->second.empty()) return std::nullopt;
    // Returns a copy and leaves the entry queued, so another thread may take it before the caller
    // acts on it.
    return it->second.front();
}

std::optional<QueueEntry> MediaQueueStore::pop_next(const std::string& key) {
    auto taken = pop_count(key, 1);
    if (taken.empty()) return std::nullopt;
    return std::move(taken.front());
}

std::vector<QueueEntry> MediaQueueStore::pop_count(const std::string& key, long long count) {
    std::lock_guard lock(mutex_);
    std::vector<QueueEntry> taken;
    auto it = queues_.find(key);
    // A negative count must be stopped here, because the cast to an unsigned size below would turn
    // it into a huge number and empty the queue.
    if (it == queues_.end() || count <= 0) return taken;
    auto& queue = it->second;
    // Asking for 5 from a queue of 3 takes 3.
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(count), queue.size()));
    taken.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + n));
    queue.erase(queue.begin(), queue.begin() + n);
    return taken;
}

std::vector<QueueEntry> MediaQueueStore::pop_all(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(key);
    if (it == queues_.end()) return {};
    // Hands over the whole queue in one step and leaves an empty one under the key.
    return std::exchange(it->second, {});
}

void MediaQueueStore::restore(const std::string& key, std::vector<QueueEntry> entries) {
    if (entries.empty()) return;
    std::lock_guard lock(mutex_);
    auto& queue = queues_[key];
    // Inserted at the front in the given order: restoring A B to a queue holding C gives A B C.
    // The entries keep their ids, so `take` and `move` still find them.
    queue.insert(queue.begin(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

std::string MediaQueueStore::scope() const {
    std::lock_guard lock(mutex_);
    return scope_;
}

void MediaQueueStore::set_scope(std::string_view scope) {
    std::lock_guard lock(mutex_);
    // Only keys made from now on change; existing queues stay under their old keys and are reached
    // again when the scope is changed back.
    scope_ = normalize_scope(scope);
}

}  // namespace velmora::lists
