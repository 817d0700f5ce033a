#pragma once
// The JSON cache files under the cache folder: {"version": 1, "entries": {...}}, written owner-only and
// atomically (a temporary file in the same folder, then a rename), read back whole by every operation.
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora::media {

using Json = nlohmann::ordered_json;

// Seconds since the epoch; the program uses the system clock, tests a fixed value they move.
using WallClock = std::function<double()>;
WallClock system_wall_clock();

class CacheFile {
public:
    CacheFile(std::filesystem::path path, std::string temp_prefix);

    const std::filesystem::path& path() const { return path_; }
    // The process-wide lock of this file's path, shared by every object on the same file.
    std::recursive_mutex& path_lock() const { return *path_lock_; }

    // The `entries` object. A missing file is empty; an unreadable or malformed one is set aside (renamed
    // to "<name>.corrupt") so that the next save rebuilds it, and reads as empty.
    Json load_entries() const;
    // Writes the entries in their order; throws std::filesystem::filesystem_error or std::runtime_error.
    void save(const Json& entries) const;

private:
    std::filesystem::path path_;
    std::string temp_prefix_;
    std::recursive_mutex* path_lock_;
};

// Entries sorted by `cached_at`, newest first (missing counts as 0), cut to `limit`.
Json trim_entries(const Json& entries, std::size_t limit);

}  // namespace velmora::media
