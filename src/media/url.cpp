/*
 * Splits URLs into parts and reads or writes their encoded text. parse_url does the splitting and
 * leaves the query encoded; query_values then cuts it at "&" and "=" before decoding, so an
 * encoded separator inside a value survives. first_query_value chains the two for callers with a
 * whole URL.
 */
#include "media/url.h"

#include <cctype>

#include "util/text.h"

namespace velmora::media {

std::optional<Url> parse_url(std::string_view text) {
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    Url url;
    url.scheme = util::to_lower_ascii(text.substr(0, scheme_end));
    for (char c : url.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = text.substr(scheme_end + 3);
    // The authority is cut off first, so an "@" or ":" in the path or query cannot be mistaken for
    // part of the host.
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // Drops user information up to the last "@", leaving the host that follows it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host contains colons, so the port is looked for only after the closing
    // bracket. The host is stored without brackets.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = util::to_lower_ascii(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':') url.port = authority.substr(close + 2);
    } else {
        const auto colon = authority.rfind(':');
        url.host = util::to_lower_ascii(authority.substr(0, colon));
        if (colon != std::string_view::npos) url.port = authority.substr(colon + 1);
    }
    if (url.host.empty()) return std::nullopt;
    // The fragment goes before "?" is searched, so a question mark inside it does not start a
    // query.
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    url.path = rest.substr(0, question);
    if (question != std::string_view::npos) url.query = rest.substr(question + 1);
    return url;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits are checked first, because stoi would throw on other text. "%41" becomes
        // "A", while "100%" and "%zz" stay as written.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep the hex index between 0 and 15. "a b&" becomes "a+b%26", and each byte
    // of a UTF-8 character is escaped separately.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::vector<std::string> query_values(std::string_view query, std::string_view key) {
    std::vector<std::string> values;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        std::string name(pair.substr(0, eq));
        // Plus signs turn into spaces before percent decoding; the other way round, an encoded
        // plus (%2B) would be lost.
        for (auto& c : name)
            if (c == '+') c = ' ';
        if (percent_decode(name) != key) continue;
        // A key without "=" counts as present with an empty value, which callers can tell from an
        // absent key.
        std::string value = eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        for (auto& c : value)
            if (c == '+') c = ' ';
        values.push_back(percent_decode(value));
    }
    return values;
}

std::optional<std::string> first_query_value(std::string_view url, std::string_view key) {
    auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    auto values = query_values(parsed->query, key);
    if (values.empty()) return std::nullopt;
    return values.front();
}

}  // namespace velmora::media
