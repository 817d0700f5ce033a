/*
 * Keeps search results by key in two independent caches, one in a JSON file and one in memory. The
 * file cache reloads its entries on every call and stamps them in wall-clock time, which still has
 * meaning after a restart. The memory cache pairs a map with a list of keys in order of use, and
 * the two must always change together under the lock.
 */
#include "media/search_cache.h"

#include <algorithm>

#include "logging/logger.h"

namespace velmora::media {

SearchCache::SearchCache(const std::filesystem::path& directory, double lifetime, std::size_t max_entries,
                         std::string profile_id, WallClock now)
    : file_(directory / "cache" / "search_cache.json", "search_cache_"),
      lifetime_(lifetime),
      max_entries_(max_entries),
      profile_id_(std::move(profile_id)),
      now_(now ? std::move(now) : system_wall_clock()) {}

// A missing or mistyped field counts as expired. An entry stored at 1000 with lifetime 86400 is
// already a miss at 87400. The stale entry is also removed from the file, and failing to save that
// only logs.
std::optional<Items> SearchCache::get(const std::string& key) {
    std::lock_guard own(mutex_);
    std::lock_guard path(file_.path_lock());
    Json entries = file_.load_entries();
    const bool present = entries.contains(key);
    const Json entry = present ? entries.at(key) : Json();
    const Json expires = entry.is_object() ? entry.value("expires_at", Json()) : Json();
    const Json items = entry.is_object() ? entry.value("items", Json()) : Json();
    if (!(expires.is_number() && expires.get<double>() > now_() && items.is_array())) {
        if (present) {
            entries.erase(key);
            try {
                file_.save(entries);
            } catch (const std::exception& error) {
                vlog::warning("Não foi possível persistir a limpeza do cache de pesquisas expirado: %s", error.what());
            }
        }
        return std::nullopt;
    }
    return items.get<Items>();
}

// A failure here is logged and swallowed, so a search does not fail because its results could not
// be stored.
void SearchCache::put(const std::string& key, const Items& items) {
    std::lock_guard own(mutex_);
    std::lock_guard path(file_.path_lock());
    try {
        Json entries = file_.load_entries();
        const double now = now_();
        entries[key] = {{"cached_at", now}, {"expires_at", now + lifetime_}, {"items", items}};
        file_.save(trim_entries(entries, max_entries_));
    } catch (const std::exception& error) {
        vlog::warning("Não foi possível persistir o cache de pesquisas: %s", error.what());
    }
}

// At least one entry, or put would evict what it had just added.
SearchMemoryCache::SearchMemoryCache(std::size_t max_entries, util::ClockPtr clock)
    : max_entries_(std::max<std::size_t>(1, max_entries)), clock_(std::move(clock)) {}

SearchMemoryCache& SearchMemoryCache::shared() {
    static SearchMemoryCache cache;
    return cache;
}

std::optional<Items> SearchMemoryCache::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.deadline <= clock_->now()) {
        // The list node goes first, because its iterator is read from the map entry erased next.
        uses_.erase(it->second.use);
        entries_.erase(it);
        return std::nullopt;
    }
    // splice relinks the node without invalidating iterators, so the stored `use` stays valid.
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return it->second.items;
}

void SearchMemoryCache::put(const std::string& key, const Items& items, double lifetime_seconds) {
    // Nothing is stored, and an existing entry for the key stays as it was.
    if (lifetime_seconds <= 0) return;
    std::lock_guard lock(mutex_);
    const auto deadline = clock_->now() + util::Clock::seconds(lifetime_seconds);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        it->second.deadline = deadline;
        it->second.items = items;
        uses_.splice(uses_.begin(), uses_, it->second.use);
        return;
    }
    uses_.push_front(key);
    entries_.emplace(key, Entry{deadline, items, uses_.begin()});
    // The new key is at the front, so the back is always an older one.
    while (entries_.size() > max_entries_) {
        entries_.erase(uses_.back());
        uses_.pop_back();
    }
}

void SearchMemoryCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    uses_.clear();
}

// Includes expired entries that no get has removed yet.
std::size_t SearchMemoryCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velmora::media
