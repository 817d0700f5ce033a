/*
 * Interprets the index's metadata documents and judges or builds its addresses, without doing any
 * network access. Documents pass through tolerant readers: a missing member or one of the wrong
 * type gives an empty string, no archive or an empty list, so callers must check the result. The
 * address checks share one host parser, which keeps the https rule and the loopback exception in
 * agreement about what the host is.
 */
#include "extractor_update/package_index.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "util/text.h"

namespace velmora::extractor_update {

namespace {

// Lets a configured address end in slashes without producing "//" in the joined address.
std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Gives the same empty string for a non-object, an absent key and a value that is not a string.
std::string text_at(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool ends_with(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A wheel for any platform and any Python 3: "{name}-{version}-{python tag}-none-any.whl" whose python tag
// names py3.
bool is_pure_wheel(const std::string& filename) {
    if (!ends_with(filename, "-none-any.whl")) return false;
    // 13 is the length of "-none-any.whl". From "pkg-1.0-py2.py3-none-any.whl" this leaves
    // "pkg-1.0-py2.py3", whose last dash precedes the python tag.
    const std::string head = filename.substr(0, filename.size() - 13);
    const auto dash = head.rfind('-');
    if (dash == std::string::npos) return false;
    const std::string python_tag = head.substr(dash + 1);
    // Compares whole dot-separated tags, so "py311" does not count as "py3". For "py2.py3" the
    // starts are 0 and 4; after the last tag, start is size + 1 and the loop ends.
    for (std::size_t start = 0; start <= python_tag.size();) {
        auto dot = python_tag.find('.', start);
        if (dot == std::string::npos) dot = python_tag.size();
        if (python_tag.substr(start, dot - start) == "py3") return true;
        start = dot + 1;
    }
    return false;
}

// The order of the index decides between several suitable wheels. The digest is lower-cased to
// have the same form as the one download_file() returns.
std::optional<ReleaseArchive> first_wheel(const Json& files) {
    if (!files.is_array()) return std::nullopt;
    for (const auto& file : files) {
        const std::string filename = text_at(file, "filename");
        if (!is_pure_wheel(filename)) continue;
        ReleaseArchive archive{filename, text_at(file, "url"), {}};
        if (file.contains("digests")) archive.sha256 = util::to_lower_ascii(util::trim(text_at(file["digests"], "sha256")));
        return archive;
    }
    return std::nullopt;
}

// The host part of "scheme://[user@]host[:port]/...", lower case; empty when there is none.
std::string authority_host(const std::string& url, std::size_t scheme_end) {
    // scheme_end is the position of "://". The authority ends at the first "/", "?" or "#", so an
    // "@" or ":" further on has no effect on the host.
    const std::size_t start = scheme_end + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string host = url.substr(start, end - start);
    // Uses the last "@", so user information that itself contains one is dropped completely.
    if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    // A bracketed IPv6 address contains colons that are not a port separator: "[::1]:8080" gives
    // "::1". Without the closing bracket there is no host.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else if (const auto colon = host.find(':'); colon != std::string::npos) {
        host.erase(colon);
    }
    return util::to_lower_ascii(host);
}

bool web_address_with_host(const std::string& url, const char* scheme) {
    const std::string prefix = std::string(scheme) + "://";
    // The scheme may be in any letter case. Below, prefix.size() - 3 is again the position of
    // "://".
    if (util::to_lower_ascii(url.substr(0, prefix.size())) != prefix) return false;
    if (url.find_first_of(" \t\r\n") != std::string::npos) return false;
    return !authority_host(url, prefix.size() - 3).empty();
}

}  // namespace

bool is_https_index_url(const std::string& url) { return web_address_with_host(url, "https"); }

bool is_loopback_http_url(const std::string& url) {
    if (!web_address_with_host(url, "http")) return false;
    // 4 is the length of "http". The host must equal one of the names exactly; a longer name that
    // merely begins with "localhost" is refused.
    const std::string host = authority_host(url, 4);
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string index_url_for_log(const std::string& url) {
    const std::size_t scheme_end = url.find("://");
    std::string shown = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
    if (scheme_end == std::string::npos) return shown;
    const std::size_t start = scheme_end + 3;
    const std::size_t end = std::min(shown.find('/', start), shown.size());
    // Searches backwards from the end of the authority, so an "@" in the path stays. The
    // comparison with start ignores one that lies before the authority.
    if (const auto at = shown.rfind('@', end); at != std::string::npos && at >= start) shown.erase(start, at + 1 - start);
    return shown;
}

std::string project_metadata_url(const std::string& index_url, const std::string& project) {
    return without_trailing_slash(index_url) + "/" + project + "/json";
}

std::string release_metadata_url(const std::string& index_url, const std::string& project, const std::string& version) {
    return without_trailing_slash(index_url) + "/" + project + "/" + version + "/json";
}

std::string latest_version(const Json& metadata) {
    return metadata.is_object() && metadata.contains("info") ? util::trim(text_at(metadata["info"], "version")) : "";
}

// The version must match the key in `releases` as text; "2024.8.6" does not find "2024.08.06". If
// that list is absent or has no suitable wheel, the `urls` list is tried.
std::optional<ReleaseArchive> release_archive(const Json& metadata, const std::string& version) {
    if (!metadata.is_object()) return std::nullopt;
    if (auto releases = metadata.find("releases"); releases != metadata.end() && releases->is_object()) {
        if (auto files = releases->find(version); files != releases->end())
            if (auto found = first_wheel(*files)) return found;
    }
    // The `urls` list belongs to the version in `info`, so it is used only when that is the
    // version asked for.
    if (auto urls = metadata.find("urls"); urls != metadata.end() && latest_version(metadata) == version)
        return first_wheel(*urls);
    return std::nullopt;
}

std::vector<Companion> pinned_companions(const Json& metadata) {
    // "name[extras] ==version ; marker": the name, one exact pin, and a marker that selects the default extra.
    static const std::regex requirement(R"(^\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(\[[^\]]*\])?\s*\(?\s*==\s*([A-Za-z0-9._+!-]+)\s*\)?\s*;(.*)$)");
    // Markers may quote the extra's name with either kind of quote.
    static const std::regex default_extra(R"(extra\s*==\s*['"]default['"])");
    std::vector<Companion> companions;
    if (!metadata.is_object() || !metadata.contains("info") || !metadata["info"].is_object()) return companions;
    // An absent member becomes a null value, which the array test below turns into an empty
    // result. The reference keeps the returned temporary alive.
    const Json& requires_dist = metadata["info"].value("requires_dist", Json());
    if (!requires_dist.is_array()) return companions;
    for (const auto& entry : requires_dist) {
        if (!entry.is_string()) continue;
        const std::string text = entry.get<std::string>();
        std::smatch match;
        // The whole entry must match, so a range such as ">=1.0", a second condition or a missing
        // marker drops it. From `foo-bar==0.3.0; extra == "default"` the groups 1, 3 and 4 give
        // "foo-bar", "0.3.0" and the marker.
        if (!std::regex_match(text, match, requirement)) continue;
        const std::string marker = match[4].str();
        if (!std::regex_search(marker, default_extra)) continue;
        companions.push_back({match[1].str(), match[3].str()});
    }
    return companions;
}

}  // namespace velmora::extractor_update
