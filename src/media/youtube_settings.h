#pragma once
// Tuning of YouTube extraction: build constants that environment variables override.
#include <optional>
#include <string>
#include <vector>

#include "media/po_tokens.h"

namespace velmora::media {

struct YouTubeSettings {
    std::vector<std::string> player_clients = {"web", "android", "ios", "mweb", "tv"};  // "web" first
    std::vector<std::string> page_reload_clients;  // empty: no page-reload fallback
    int attempts = 2;                              // per client, 1..5
    // The environment's source address when its variable is set (trimmed; empty means none).
    std::optional<std::string> source_address_override;
    std::string source_address = "auto_ipv4";  // "system", "auto_ipv4" or an address
    std::string visitor_data;
    std::string fixed_gvs_token;
    std::string fixed_player_token;
    TokenServerSettings token_server;
    // The local token provider the extractor's plug-in asks.
    std::string token_provider_base_url = "http://127.0.0.1:4416";

    static YouTubeSettings from_environment();
};

// "web" first, then each trimmed, case-folded, non-empty name of `list` not yet present.
std::vector<std::string> parse_client_list(const std::string& list, bool web_first);

}  // namespace velmora::media
