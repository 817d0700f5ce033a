#pragma once
// YouTube and YouTube Music searches through the media extractor: its search query for videos, its
// YouTube Music search page for songs, and YouTube's results page with a type filter for playlists and
// channels. The extractor's maintainers follow YouTube's changes; a scraper of ours would not.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::media {

using Json = nlohmann::ordered_json;
using Items = std::vector<Json>;
// An extraction through the search service's one door (options, then a time limit).
using ExtractFunction = std::function<Json(const std::string& url, Json options, std::chrono::milliseconds timeout)>;
using FallbackSearch = std::function<Items(const std::string& query, const std::string& type, int limit)>;

inline constexpr std::chrono::milliseconds VIDEO_SEARCH_TIMEOUT{20000};
inline constexpr const char* YOUTUBE_ORIGIN = "https://www.youtube.com";

std::string watch_url(const std::string& id);
std::string playlist_url(const std::string& id);
std::string channel_url(const std::string& id);
std::string full_yt_url(const std::string& text);
// "1:02:05", "0:59"; empty for what is not a positive number.
std::string format_duration(const Json& seconds);
// A copy with `display_title`: title — kind label — channel — duration — "<n> itens".
Json enrich_item(Json row);

// A failed or timed-out video search gives no rows; playlist and channel search errors propagate.
Items search_youtube(const std::string& query, const std::string& type, int limit, const ExtractFunction& extract);
// On failure, or when no usable row comes back, the fallback's rows for query + " music" as videos.
Items search_youtube_music(const std::string& query, int limit, const ExtractFunction& extract,
                           const FallbackSearch& fallback);

}  // namespace velmora::media
