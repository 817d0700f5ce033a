#pragma once
// A profile's favorites, kept in the local database: one list per user name, or one for everybody in
// global scope. Changing the scope moves nothing; the other lists reappear when it is changed back.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lists/saved_item.h"

namespace velmora::storage {
class BotDatabase;
}

namespace velmora::lists {

// Every operation takes the user name, from which the list is found by the current scope. Each change is
// one database statement, so a crash or a full disk never leaves half a change; a busy database is waited
// for (its own time-out), and its failures reach the caller. `mutex_` serializes the operations of one
// bot and is taken before the database's own lock.
class FavoritesStore {
public:
    // `file` is the profile's historical favorites file; the favorites live in the database.
    FavoritesStore(std::filesystem::path file, std::string_view scope, std::shared_ptr<storage::BotDatabase> database,
                   std::string profile_id);

    std::vector<Json> list(std::string_view user_name) const;
    bool contains(std::string_view user_name, const Json& item) const;
    // True when added; false when an item with the same key is there already. The queue and favorites
    // pseudo-collections are refused (std::invalid_argument).
    bool add(std::string_view user_name, const Json& item);
    bool remove_item(std::string_view user_name, const Json& item);
    // True when the item was added, false when it was removed.
    bool toggle(std::string_view user_name, const Json& item);
    // Removes the index-th favorite (0-based, list order); std::out_of_range outside the list.
    void remove(std::string_view user_name, std::size_t index);

    std::string scope() const;
    void set_scope(std::string_view scope);
    const std::filesystem::path& file() const { return file_; }

private:
    std::string key_locked(std::string_view user_name) const { return scope_key(scope_, user_name); }
    bool add_locked(const std::string& key, const Json& item);

    std::filesystem::path file_;
    std::shared_ptr<storage::BotDatabase> database_;
    std::string profile_id_;
    mutable std::mutex mutex_;
    std::string scope_;  // guarded by mutex_
};

}  // namespace velmora::lists
