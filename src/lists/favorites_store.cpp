/*
 * Keeps a profile's favorites by turning each request into a database call. The scope and the user
 * name give the list key, and the item gives the key that identifies it within that list. The
 * store's mutex is held through each call, so a scope change cannot fall in the middle of an
 * operation.
 */
#include "lists/favorites_store.h"

#include <stdexcept>

#include "storage/bot_database.h"

namespace velmora::lists {

FavoritesStore::FavoritesStore(std::filesystem::path file, std::string_view scope,
                               std::shared_ptr<storage::BotDatabase> database, std::string profile_id)
    : file_(std::move(file)),
      database_(std::move(database)),
      profile_id_(std::move(profile_id)),
      scope_(normalize_scope(scope)) {
    // Tests the member, since the parameter was already moved from.
    if (!database_) throw std::invalid_argument("Os favoritos precisam do banco de dados local.");
}

std::vector<Json> FavoritesStore::list(std::string_view user_name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> items = database_->favorite_rows(profile_id_, key_locked(user_name));
    // Rows go through the same conversion as items being saved, so callers receive one form
    // whichever way a row was written.
    for (auto& item : items) item = saved_item(item);
    return items;
}

bool FavoritesStore::contains(std::string_view user_name, const Json& item) const {
    std::lock_guard lock(mutex_);
    return database_->favorite_contains(profile_id_, key_locked(user_name), item_key(item));
}

// Expects `mutex_` to be held, so that `add` and `toggle` can share it without locking twice.
bool FavoritesStore::add_locked(const std::string& key, const Json& item) {
    if (is_list_pseudo_collection(item)) throw std::invalid_argument("A fila e os favoritos não são favoritos.");
    return database_->favorite_add(profile_id_, key, item_key(item), saved_item(item));
}

bool FavoritesStore::add(std::string_view user_name, const Json& item) {
    std::lock_guard lock(mutex_);
    return add_locked(key_locked(user_name), item);
}

bool FavoritesStore::remove_item(std::string_view user_name, const Json& item) {
    std::lock_guard lock(mutex_);
    return database_->favorite_remove_item(profile_id_, key_locked(user_name), item_key(item));
}

bool FavoritesStore::toggle(std::string_view user_name, const Json& item) {
    std::lock_guard lock(mutex_);
    const std::string key = key_locked(user_name);
    // Trying the removal first makes a separate lookup unnecessary: its result tells whether the
    // item was there.
    if (database_->favorite_remove_item(profile_id_, key, item_key(item))) return false;
    add_locked(key, item);  // false only when another writer added it meanwhile: it is there either way
    return true;
}

void FavoritesStore::remove(std::string_view user_name, std::size_t index) {
    std::lock_guard lock(mutex_);
    database_->favorite_remove_index(profile_id_, key_locked(user_name), static_cast<std::int64_t>(index));
}

std::string FavoritesStore::scope() const {
    std::lock_guard lock(mutex_);
    return scope_;
}

void FavoritesStore::set_scope(std::string_view scope) {
    std::lock_guard lock(mutex_);
    scope_ = normalize_scope(scope);
}

}  // namespace velmora::lists
