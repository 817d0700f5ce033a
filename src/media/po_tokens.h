#pragma once
// Proof-of-origin tokens for YouTube from an optional token server, with a bounded process-wide cache.
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "media/cache_file.h"

namespace velmora::media {

struct PoTokenRecord {
    std::string client = {};  // lower case
    std::string visitor_data = {};
    std::string gvs = {};
    std::string player = {};
    double expires_at = 0;  // seconds since the epoch; 0 when the server gave none
};

// Tokens and visitor data end up inside extractor arguments, so only their own alphabet is accepted
// (Base64 and URL-safe Base64 letters, "=", "%" and "."), at most 4096 characters.
bool valid_token_text(std::string_view text);

// Reads the three response shapes; absent when neither a gvs nor a player token (valid ones) came.
std::optional<PoTokenRecord> normalize_po_token_response(const Json& response, const std::string& default_client);

struct TokenServerSettings {
    std::string url = {};  // empty: no server
    std::string key = {};
    double timeout_seconds = 3.0;
    double ttl_seconds = 900;
    bool required = false;
};

// Bounded (least recently used out) cache of token records by (server, client, visitor data, video).
class PoTokenCache {
public:
    explicit PoTokenCache(std::size_t max_entries = 256) : max_entries_(max_entries) {}
    std::optional<PoTokenRecord> get(const std::string& key, double not_before);
    void put(const std::string& key, const PoTokenRecord& record);
    void clear();
    std::size_t size() const;
    static std::shared_ptr<PoTokenCache> shared();

private:
    mutable std::mutex mutex_;  // guards entries_ and uses_
    std::size_t max_entries_;
    std::map<std::string, std::pair<PoTokenRecord, std::list<std::string>::iterator>> entries_;
    std::list<std::string> uses_;
};

class PoTokenFetcher {
public:
    PoTokenFetcher(TokenServerSettings settings, std::shared_ptr<PoTokenCache> cache, WallClock now = system_wall_clock());

    const TokenServerSettings& settings() const { return settings_; }
    // The server's tokens for this request, from the cache while they have more than 15 s left. Failures
    // are logged and give nothing, unless tokens are required: then MediaError with the sentence to show.
    std::optional<PoTokenRecord> fetch(const std::string& url, const std::string& client,
                                       const std::string& visitor_data, const std::string& video_key);

private:
    TokenServerSettings settings_;
    std::shared_ptr<PoTokenCache> cache_;
    WallClock now_;
};

}  // namespace velmora::media
