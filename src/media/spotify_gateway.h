#pragma once
// What the search service needs of Spotify. Until the Spotify client lands, the one implementation says
// that Spotify is unavailable, so every Spotify path answers "Spotify indisponível no momento.".
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "media/errors.h"

namespace velmora::media {

using Json = nlohmann::ordered_json;

inline constexpr const char* SPOTIFY_UNAVAILABLE = "Spotify indisponível no momento.";

class SpotifyGateway {
public:
    virtual ~SpotifyGateway() = default;
    virtual bool available() = 0;
    // "spotify:<market>:<fingerprint>": part of every Spotify cache key.
    virtual std::string cache_marker() = 0;
    // {"items": [...]} for one page of results.
    virtual Json search_page(const std::string& query, const std::string& type, int limit, int offset) = 0;
    virtual Json resolve_link(const std::string& url) = 0;
    virtual Json list_container(const std::string& url, int offset, int limit) = 0;
    // {"item": {...}, "media_url": "..."}: feed media of an episode, or only the metadata of a track.
    virtual Json playback(const std::string& url, const std::string& podcast_namespace) = 0;
};

class UnavailableSpotify final : public SpotifyGateway {
public:
    bool available() override { return false; }
    std::string cache_marker() override { return "spotify"; }
    Json search_page(const std::string&, const std::string&, int, int) override { fail(); }
    Json resolve_link(const std::string&) override { fail(); }
    Json list_container(const std::string&, int, int) override { fail(); }
    Json playback(const std::string&, const std::string&) override { fail(); }

private:
    [[noreturn]] static void fail() { throw ServiceUnavailableError(SPOTIFY_UNAVAILABLE); }
};

}  // namespace velmora::media
