#pragma once
// Just enough URL handling for links users paste and URLs extractors hand back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::media {

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case, without port or brackets
    std::string port;
    std::string path;    // as written, "" or starting with "/"
    std::string query;   // without "?"
};

// Absent when the text has no "scheme://" or no host.
std::optional<Url> parse_url(std::string_view text);
std::string percent_decode(std::string_view text);
// Form encoding of a query value: spaces as "+", everything but unreserved characters as %XX.
std::string form_encode(std::string_view text);
// Values of `key` in a query string, decoded, in order.
std::vector<std::string> query_values(std::string_view query, std::string_view key);
std::optional<std::string> first_query_value(std::string_view url, std::string_view key);

}  // namespace velmora::media
