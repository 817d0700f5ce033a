#pragma once
// The search and resolution service of one bot instance: searches, more results, links, collections,
// and streams for the player (stream_resolution.cpp).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/bot_config.h"
#include "media/extraction.h"
#include "media/link_sniffer.h"
#include "media/search_cache.h"
#include "media/spotify_gateway.h"
#include "media/stream_cache.h"
#include "media/stream_record.h"

namespace velmora::storage {
class BotDatabase;
}

namespace velmora::media {

class GlobalCookiesStore;

// Where a link comes from: users' links may not reach private addresses unless the profile allows it;
// the operator's own command line may.
enum class LinkOrigin { user, operator_command };

inline constexpr const char* SPOTIFY_HOST = "open.spotify.com";
inline constexpr double SEARCH_TTL = 300;
inline constexpr std::size_t MAX_COLLECTION_ROWS = 3000;
inline constexpr std::chrono::milliseconds COLLECTION_TIMEOUT{120000};

std::string search_key_text(const std::string& query, const std::string& marker, const std::string& service,
                            const std::string& type, int limit, int offset);
bool is_direct_media_url(const std::string& url);

struct MediaSearchParts {
    std::optional<config::BotConfig> config = {};  // absent: defaults (no private links)
    std::filesystem::path data_dir = {};           // the caches live in its "cache" folder
    std::shared_ptr<storage::BotDatabase> database = {};
    std::string profile_id = {};
    ExtractionService::Parts extraction = {};      // its cookies are set from the database when absent
    std::shared_ptr<SpotifyGateway> spotify = {};  // default: unavailable
    SearchMemoryCache* memory_cache = nullptr;  // default: the process-wide one
    WallClock wall_clock = system_wall_clock();
    // The first look at a link's answer (internet radios are told apart by it); tests replace it.
    std::function<LinkAnswer(const std::string& url, const SniffLimits& limits)> sniff = {};
};

// Threads: any operation may run on any thread, concurrently. The instance lock `mutex_` guards the two
// client maps only; the caches and the extraction service have their own locks. No lock is held across
// an extraction.
class MediaSearch {
public:
    explicit MediaSearch(MediaSearchParts parts);

    Items search(const std::string& query, const std::string& service, const std::string& type, int limit);
    Items search_more(const std::string& query, const std::string& service, const std::string& type, int offset,
                      int limit);
    Items resolve_url(const std::string& text, LinkOrigin origin = LinkOrigin::user);
    Items list_collection(const Json& entry);
    static bool is_supported_url(const std::string& text);
    bool spotify_available(bool force = false);

    // Marked `public_only` when the link is a user's and the profile does not accept private addresses.
    StreamRecord stream(const Json& entry, const std::set<std::string>& skip_clients = {}, bool force_refresh = false,
                        LinkOrigin origin = LinkOrigin::user);
    StreamRecord refresh_stream(const Json& entry);
    void invalidate_stream(const Json& entry);
    Json download_source(const Json& entry);

    // The one door to the extractor (`_extract`).
    Json extract(const std::string& url, Json options,
                 std::chrono::milliseconds timeout = DEFAULT_EXTRACTION_TIMEOUT);
    void clear_po_token_cache();
    ExtractionService& extraction() { return extraction_; }
    // Whether users' links may reach local and private addresses in this profile.
    bool private_links_allowed() const;
    // The extractor options of a fetch that starts from a link: the worker then checks every address it
    // connects to, unless private links are accepted.
    Json link_options(Json options, LinkOrigin origin) const;
    StreamCache& stream_cache() { return stream_cache_; }

private:
    // A link to any other site the extractor knows: one item, or a collection listed like YouTube's.
    Items resolve_site_link(const std::string& link, LinkOrigin origin);
    // An internet radio's entry when the link's answer is one (an endless audio body, a playlist of them).
    std::optional<Json> resolve_radio(const std::string& link, LinkOrigin origin);
    // The first of a radio entry's addresses that answers with its transmission.
    StreamRecord radio_stream(const Json& entry, LinkOrigin origin);
    Items search_service(const std::string& query, const std::string& service, const std::string& type, int limit);
    void check_link_address(const std::string& url, LinkOrigin origin) const;
    StreamRecord resolve_stream(const Json& entry, const std::set<std::string>& skip, bool force_refresh,
                                LinkOrigin origin);
    Json extract_stream_result(const Json& entry, const std::set<std::string>& skip, LinkOrigin origin);
    Json spotify_equivalent(const Json& metadata, const std::string& spotify_url, const std::set<std::string>& skip);
    void complete_youtube_headers(Json& headers) const;
    void remember_stream_client(const std::string& source_url, const StreamRecord& record);
    std::set<std::string> failed_clients_for_refresh(const std::string& source_url);

    std::optional<config::BotConfig> config_;
    std::filesystem::path data_dir_;
    std::string profile_id_;
    std::shared_ptr<GlobalCookiesStore> cookies_;
    ExtractionService extraction_;
    std::shared_ptr<SpotifyGateway> spotify_;
    SearchMemoryCache& memory_cache_;
    SearchCache search_cache_;
    StreamCache stream_cache_;
    std::string podcast_namespace_;
    std::function<LinkAnswer(const std::string& url, const SniffLimits& limits)> sniff_;

    std::mutex mutex_;  // guards last_client_ and failed_clients_
    std::map<std::string, std::string> last_client_;
    std::map<std::string, std::set<std::string>> failed_clients_;
};

}  // namespace velmora::media
