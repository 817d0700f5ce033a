#pragma once
// Resolved stream URLs kept on disk (`cache/stream_cache.json`) until the URL's own expiry.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "media/cache_file.h"

namespace velmora::media {

// Expiry of a signed media URL: its `expire`, `expires` or `exp` query value when that reads as an
// epoch time, else `now` plus six hours.
double stream_url_expiry(const std::string& stream_url, double now);

// Records are stream records as maps. A `Cookie` header is never written to the file (the resolver adds
// the shared cookies again on a hit). Locks as in SearchCache.
class StreamCache {
public:
    StreamCache(const std::filesystem::path& directory, std::size_t max_entries = 500, std::string profile_id = {},
                WallClock now = system_wall_clock());

    std::optional<Json> get(const std::string& source_url);
    void put(const std::string& source_url, const Json& record);
    void invalidate(const std::string& source_url);
    void clear();

private:
    void save_logged(const Json& entries, const char* failure);

    std::recursive_mutex mutex_;
    CacheFile file_;
    std::size_t max_entries_;
    std::string profile_id_;
    WallClock now_;
};

}  // namespace velmora::media
