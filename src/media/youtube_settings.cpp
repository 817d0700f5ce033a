/*
 * Builds the settings for YouTube extraction from build constants and the environment. Most texts
 * come through `setting`, where an empty variable leaves the constant in force; the attempt count
 * and source address use `env` directly, so there an empty variable still counts. The environment
 * is read during `from_environment`, and later changes do not reach a record already built.
 */
#include "media/youtube_settings.h"

#include <algorithm>
#include <cstdlib>

#include "platform/build_constants.h"
#include "util/text.h"

namespace velmora::media {

namespace {

// Keeps "not set" apart from "set but empty". The text is copied because later changes to the
// environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Set but empty counts as unset.
std::string setting(const char* variable, const char* constant) {
    auto value = env(variable);
    return value && !value->empty() ? *value : std::string(constant);
}

}  // namespace

std::vector<std::string> parse_client_list(const std::string& list, bool web_first) {
    std::vector<std::string> clients;
    // Added before the loop, so a "web" in the list is dropped as a duplicate: " TV,web,,tv" gives
    // "web", "tv".
    if (web_first) clients.push_back("web");
    std::size_t start = 0;
    // `<=` also admits the empty piece after a trailing comma, which is then skipped. Without a
    // further comma, `start` ends at size + 1 and the loop stops.
    while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = util::casefold(util::trim(list.substr(start, comma - start)));
        if (!name.empty() && std::find(clients.begin(), clients.end(), name) == clients.end()) clients.push_back(name);
        start = comma + 1;
    }
    return clients;
}

YouTubeSettings YouTubeSettings::from_environment() {
    using namespace platform;
    YouTubeSettings s;
    s.player_clients = parse_client_list(setting("VELMORA_BOT_YOUTUBE_PLAYER_CLIENTS", YOUTUBE_PLAYER_CLIENTS), true);
    s.page_reload_clients =
        parse_client_list(setting("VELMORA_BOT_YOUTUBE_PAGE_RELOAD_CLIENTS", YOUTUBE_PAGE_RELOAD_CLIENTS), false);
    int attempts = YOUTUBE_CLIENT_ATTEMPTS;
    if (auto value = env("VELMORA_BOT_YOUTUBE_CLIENT_ATTEMPTS")) {
        // Once set it is used, even empty; what is not a whole number reads as 2.
        const std::string text = util::trim(*value);
        char* end = nullptr;
        const long parsed = std::strtol(text.c_str(), &end, 10);
        // "3x" and "" give 2. The clamp below then turns 0 into 1 and 9 into 5.
        attempts = !text.empty() && end == text.c_str() + text.size() ? static_cast<int>(parsed) : 2;
    }
    s.attempts = std::clamp(attempts, 1, 5);
    if (auto value = env("VELMORA_BOT_EXTRACTOR_SOURCE_ADDRESS")) s.source_address_override = util::trim(*value);
    s.source_address = YOUTUBE_SOURCE_ADDRESS;
    s.visitor_data = setting("VELMORA_BOT_YOUTUBE_VISITOR_DATA", YOUTUBE_VISITOR_DATA);
    s.fixed_gvs_token = setting("VELMORA_BOT_YOUTUBE_PO_TOKEN_GVS", YOUTUBE_PO_TOKEN_GVS);
    s.fixed_player_token = setting("VELMORA_BOT_YOUTUBE_PO_TOKEN_PLAYER", YOUTUBE_PO_TOKEN_PLAYER);
    s.token_server.url = setting("VELMORA_BOT_YOUTUBE_PO_TOKEN_SERVER", YOUTUBE_PO_TOKEN_SERVER_URL);
    s.token_server.key = setting("VELMORA_BOT_YOUTUBE_PO_TOKEN_KEY", YOUTUBE_PO_TOKEN_SERVER_KEY);
    // Build constants below half a second for the timeout, or a minute for the lifetime, are
    // raised to those floors.
    s.token_server.timeout_seconds = std::max(0.5, YOUTUBE_PO_TOKEN_TIMEOUT);
    s.token_server.ttl_seconds = std::max(60.0, YOUTUBE_PO_TOKEN_TTL_SECONDS);
    s.token_server.required = YOUTUBE_REQUIRE_PO_TOKEN;
    return s;
}

}  // namespace velmora::media
