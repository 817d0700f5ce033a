#pragma once
// The play queues of one bot, in memory: one per user name, or one for everybody in global scope. They
// end with the bot.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lists/saved_item.h"

namespace velmora::lists {

// One queued item. `id` is unique within the store and never reused, so a user's removal and the
// player's take always reach the entry they mean, whatever moved meanwhile.
struct QueueEntry {
    std::uint64_t id = 0;
    Json item;

    bool operator==(const QueueEntry&) const = default;
};

// Every operation holds `mutex_`; everything returned is a copy. Entries may be addressed by position
// (as a list was shown) or, safer against concurrent changes, by id.
class MediaQueueStore {
public:
    explicit MediaQueueStore(std::string_view scope = USER_SCOPE);

    // The list a user name reaches under the current scope; empty for a user without a name in user scope.
    std::string key(std::string_view user_name) const;

    std::vector<QueueEntry> list(const std::string& key) const;
    std::size_t count(const std::string& key) const;
    // Appends a saved copy; the new number of entries. The pseudo-collections are refused
    // (std::invalid_argument).
    std::size_t add(const std::string& key, const Json& item);
    // Removes the entry at `index`; nothing when there is none.
    std::optional<QueueEntry> remove(const std::string& key, std::size_t index);
    // Removes the entry with `id`; nothing when it is no longer queued.
    std::optional<QueueEntry> take(const std::string& key, std::uint64_t id);
    // Removes every listed entry still queued; the removed ones, in queue order.
    std::vector<QueueEntry> take_all_of(const std::string& key, const std::vector<std::uint64_t>& ids);
    // Moves the entry with `id` to `position` (clamped to the end); false when it is no longer queued.
    bool move(const std::string& key, std::uint64_t id, std::size_t position);
    std::optional<QueueEntry> peek_next(const std::string& key) const;
    std::optional<QueueEntry> pop_next(const std::string& key);
    // The first min(count, entries) entries, removed; none for a negative count.
    std::vector<QueueEntry> pop_count(const std::string& key, long long count);
    std::vector<QueueEntry> pop_all(const std::string& key);
    // Puts entries taken earlier back at the front, in their order and with their ids (a list that
    // could not be handed to the player); entries queued meanwhile stay behind them.
    void restore(const std::string& key, std::vector<QueueEntry> entries);

    std::string scope() const;
    void set_scope(std::string_view scope);

private:
    mutable std::mutex mutex_;
    std::string scope_;
    std::map<std::string, std::vector<QueueEntry>, std::less<>> queues_;
    std::uint64_t next_id_ = 1;
};

}  // namespace velmora::lists
