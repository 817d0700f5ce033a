#pragma once
// Search results kept on disk for a day (`cache/search_cache.json`), shared by every profile of a data
// folder, and the process-wide memory cache in front of it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "media/cache_file.h"
#include "util/clock.h"

namespace velmora::media {

using Items = std::vector<Json>;

// Locks: the object's lock, then the file's process-wide path lock, both held for a whole
// read-modify-write; never across a network call.
class SearchCache {
public:
    SearchCache(const std::filesystem::path& directory, double lifetime = 86400, std::size_t max_entries = 300,
                std::string profile_id = {}, WallClock now = system_wall_clock());

    std::optional<Items> get(const std::string& key);
    void put(const std::string& key, const Items& items);

private:
    std::recursive_mutex mutex_;
    CacheFile file_;
    double lifetime_;
    std::size_t max_entries_;
    std::string profile_id_;
    WallClock now_;
};

// The memory cache of searches: key text → (deadline on the monotonic clock, rows). Bounded: beyond
// `max_entries` the least recently used entry leaves. One per process; rows are handed out as copies.
class SearchMemoryCache {
public:
    explicit SearchMemoryCache(std::size_t max_entries = 512, util::ClockPtr clock = util::steady_clock());

    std::optional<Items> get(const std::string& key);
    void put(const std::string& key, const Items& items, double lifetime_seconds);
    void clear();
    std::size_t size() const;

    static SearchMemoryCache& shared();

private:
    struct Entry {
        util::Clock::time_point deadline;
        Items items;
        std::list<std::string>::iterator use;
    };
    mutable std::mutex mutex_;  // guards entries_ and uses_
    std::size_t max_entries_;
    util::ClockPtr clock_;
    std::map<std::string, Entry> entries_;
    std::list<std::string> uses_;  // most recent first
};

}  // namespace velmora::media
