#pragma once
// The one door to the media extractor. Every extraction of the program (searches, links, collections,
// probes, stream URLs) passes here; nothing else knows that the extractor is a Python program.
//
// For YouTube it rotates over the extractor's player clients with a few attempts each, remembers across
// the process which clients keep working, falls back to page-reload clients when YouTube asks for a
// reload, and adds the source address, the shared cookies file and proof-of-origin tokens.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "media/po_tokens.h"
#include "media/worker_pool.h"
#include "media/youtube_settings.h"
#include "util/clock.h"

namespace velmora::media {

class GlobalCookiesStore;

bool is_youtube_url(const std::string& url);
std::string youtube_video_key(const std::string& url);
bool is_youtube_bot_challenge(const std::string& message);
bool is_youtube_page_reload_error(const std::string& message);

// Success and failure counts per player client, shared by every bot of the process. They only grow.
class ClientCounters {
public:
    void record(const std::string& client, bool success);
    long score(const std::string& client) const;  // successes minus failures
    static std::shared_ptr<ClientCounters> shared();

private:
    mutable std::mutex mutex_;  // guards the two maps
    std::map<std::string, long> successes_;
    std::map<std::string, long> failures_;
};

inline constexpr std::chrono::milliseconds DEFAULT_EXTRACTION_TIMEOUT{90000};

class ExtractionService {
public:
    struct Parts {
        std::shared_ptr<WorkerPool> pool = {};  // default: the process-wide pool
        // Media fetches (downloads) run here, never on the searches' workers; default: the process-wide
        // download pool.
        std::shared_ptr<WorkerPool> downloads = {};
        YouTubeSettings settings = YouTubeSettings::from_environment();
        std::shared_ptr<GlobalCookiesStore> cookies = {};  // may be absent
        std::shared_ptr<ClientCounters> counters = {};     // default: the process-wide counters
        std::shared_ptr<PoTokenCache> token_cache = {};    // default: the process-wide cache
        WallClock wall_clock = system_wall_clock();
        util::ClockPtr clock = util::steady_clock();
    };

    explicit ExtractionService(Parts parts);

    // The info record for `url`. `options` holds extractor options plus the internal markers
    // `_velmora_probe_only`, `_page_reload_fallback`, `_extra_youtube_clients`, `_skip_youtube_clients`
    // and `_preferred_youtube_client`; `_velmora_public_only` goes on to the worker, which then checks every
    // address it connects to. `timeout` bounds the whole extraction.
    Json extract(const std::string& url, Json options,
                 std::chrono::milliseconds timeout = DEFAULT_EXTRACTION_TIMEOUT, std::stop_token stop = {});

    const std::vector<std::string>& youtube_clients() const { return settings_.player_clients; }
    int youtube_client_attempts() const { return settings_.attempts; }
    std::vector<std::string> ordered_youtube_clients(const std::string& preferred,
                                                     const std::vector<std::string>& extra,
                                                     const std::set<std::string>& skip) const;
    // The `extractor_args` of one attempt; may fetch tokens (MediaError when they are required and missing).
    Json youtube_extractor_args(const std::string& url, const Json& existing, const std::string& client);
    std::string source_address_for(const std::string& url) const;
    void clear_po_token_cache();
    const std::shared_ptr<GlobalCookiesStore>& cookies() const { return cookies_; }
    WorkerPool& download_pool() { return *downloads_; }
    const YouTubeSettings& settings() const { return settings_; }

private:
    Json run_once(const std::string& url, const Json& options, bool probe, util::Clock::time_point deadline,
                  const std::stop_token& stop);

    std::shared_ptr<WorkerPool> pool_;
    std::shared_ptr<WorkerPool> downloads_;
    YouTubeSettings settings_;
    std::shared_ptr<GlobalCookiesStore> cookies_;
    std::shared_ptr<ClientCounters> counters_;
    std::shared_ptr<PoTokenCache> token_cache_;
    PoTokenFetcher fetcher_;
    util::ClockPtr clock_;
};

}  // namespace velmora::media
