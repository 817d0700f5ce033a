/*
 * Header-only constants: version strings, a loopback server address with its time-out, and
 * parameters for Spotify and YouTube access. Each is inline constexpr, so the files that include
 * the header share one definition, and a new value takes effect only once they are compiled again.
 */
#pragma once

// Values fixed when the program is built; no setting changes them.
namespace velmora::platform {

inline constexpr const char* APP_VERSION = "0.2.2-alpha";
inline constexpr const char* INTERNAL_VERSION = "2026.08.28.0002";
inline constexpr const char* CLIENT_NAME = "Velmora-bot";

inline constexpr bool REMOTE_SERVER_ENABLED = true;
inline constexpr const char* REMOTE_SERVER_URL = "http://127.0.0.1:9077";
inline constexpr double REMOTE_SERVER_TIMEOUT = 8.0;

inline constexpr const char* SPOTIFY_CLIENT_ID = "";
inline constexpr const char* SPOTIFY_CLIENT_SECRET = "";
inline constexpr const char* SPOTIFY_MARKET = "BR";

// Five names in one comma-separated string, so a reader has to split it before use.
inline constexpr const char* YOUTUBE_PLAYER_CLIENTS = "web,android,ios,mweb,tv";
inline constexpr const char* YOUTUBE_PAGE_RELOAD_CLIENTS = "";
inline constexpr int YOUTUBE_CLIENT_ATTEMPTS = 2;
inline constexpr const char* YOUTUBE_SOURCE_ADDRESS = "auto_ipv4";
inline constexpr const char* YOUTUBE_VISITOR_DATA = "";
inline constexpr const char* YOUTUBE_PO_TOKEN_GVS = "";
inline constexpr const char* YOUTUBE_PO_TOKEN_PLAYER = "";
inline constexpr const char* YOUTUBE_PO_TOKEN_SERVER_URL = "";
inline constexpr const char* YOUTUBE_PO_TOKEN_SERVER_KEY = "";
inline constexpr double YOUTUBE_PO_TOKEN_TIMEOUT = 3.0;
// 900 seconds are 15 minutes.
inline constexpr double YOUTUBE_PO_TOKEN_TTL_SECONDS = 900.0;
inline constexpr bool YOUTUBE_REQUIRE_PO_TOKEN = false;

}  // namespace velmora::platform
