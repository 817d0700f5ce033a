/*
 * Sorts an HTTP answer into stream, PLS, M3U, HLS or not radio, reads playlists into entries, and
 * builds the queue entry of a station. Classification settles the kind first, and that kind
 * decides which parser the body goes to. Both parsers split the body with the same line reader and
 * pass each address through the resolver, so their entries are absolute http(s) addresses without
 * duplicates. Nothing is kept between calls, but many helpers return views into the caller's text,
 * which must outlive them.
 */
#include "media/radio_links.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "media/url.h"
#include "util/text.h"

namespace velmora::media {

namespace {

// Longer titles are noise (or an attack on the chat); longer addresses are not stations.
constexpr std::size_t RADIO_TITLE_MAX_BYTES = 200;
// Checked on the trimmed reference before percent-encoding, which turns one byte into three, so a
// resolved address may be longer than this.
constexpr std::size_t RADIO_ADDRESS_MAX_BYTES = 4096;

// Only `text` is folded: a `prefix` with upper-case letters would never match.
bool radio_starts_with_folded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && util::to_lower_ascii(text.substr(0, prefix.size())) == prefix;
}

bool radio_ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view radio_trim_ascii(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Must run before the start of a body is tested, or "[playlist]" and "#EXTM3U" would not be found
// at position 0.
std::string_view radio_without_bom(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

// At most RADIO_BODY_PEEK bytes, ending at a line break when cut, so no half address is read as a whole one.
std::string_view radio_capped_body(std::string_view body) {
    if (body.size() <= RADIO_BODY_PEEK) return body;
    body = body.substr(0, RADIO_BODY_PEEK);
    const auto last_break = body.find_last_of("\r\n");
    // A body over the cap without a single line break in the part kept gives an empty view, so it
    // yields no lines.
    return last_break == std::string_view::npos ? std::string_view() : body.substr(0, last_break);
}

// Lines broken at CR, LF or CRLF, trimmed, blank ones skipped.
std::vector<std::string_view> radio_lines(std::string_view body) {
    // The lines are views into the caller's body, not copies. None is empty, which is why callers
    // may use line.front() unchecked.
    std::vector<std::string_view> lines;
    body = radio_without_bom(radio_capped_body(body));
    while (!body.empty()) {
        const auto end = body.find_first_of("\r\n");
        const std::string_view line = radio_trim_ascii(body.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (end == std::string_view::npos) break;
        // Takes one break character only: the LF of a CRLF then starts an empty line, which is
        // skipped above.
        body.remove_prefix(end + 1);
    }
    return lines;
}

// `name` must be lower case. The first of repeated headers wins, and the pointer stays valid only
// as long as `headers` is left unchanged.
const std::string* radio_header(const RadioHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (util::to_lower_ascii(radio_trim_ascii(key)) == name) return &value;
    return nullptr;
}

bool radio_has_icy_header(const RadioHeaders& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return radio_starts_with_folded(radio_trim_ascii(header.first), "icy-");
    });
}

// The media type alone: parameters dropped, lower case.
std::string radio_media_type(const RadioHeaders& headers) {
    const std::string* value = radio_header(headers, "content-type");
    if (!value) return {};
    std::string_view type = *value;
    // "Audio/MPEG; charset=x" gives "audio/mpeg"; with no semicolon, find returns npos and the
    // whole value is kept.
    return util::to_lower_ascii(radio_trim_ascii(type.substr(0, type.find(';'))));
}

bool radio_is_mpegurl_type(std::string_view type) {
    return type == "audio/x-mpegurl" || type == "audio/mpegurl" || type == "application/x-mpegurl" ||
           type == "application/vnd.apple.mpegurl" || type == "application/mpegurl";
}

// An audio body that is not a playlist; Icecast labels Ogg streams application/ogg.
bool radio_is_audio_type(std::string_view type) {
    // Playlist types go first because some of them, such as "audio/x-mpegurl", would pass the
    // "audio/" test below.
    if (type == "audio/x-scpls" || radio_is_mpegurl_type(type)) return false;
    return type.substr(0, 6) == "audio/" || type == "application/ogg";
}

// One tag at the start of a line is enough. The match is by prefix and case-sensitive, so
// "#EXT-X-TARGETDURATION:10" counts.
bool radio_has_hls_tags(std::string_view body) {
    for (std::string_view line : radio_lines(body))
        for (std::string_view tag : {"#EXT-X-TARGETDURATION", "#EXT-X-STREAM-INF", "#EXT-X-MEDIA-SEQUENCE"})
            if (line.substr(0, tag.size()) == tag) return true;
    return false;
}

// A plain M3U is a radio playlist only when it names stream addresses outright; a list of relative file
// names is somebody's album.
bool radio_lists_absolute_streams(std::string_view body) {
    // The empty base leaves a relative name nothing to resolve against, so only a full http(s)
    // address gives a non-empty result.
    for (std::string_view line : radio_lines(body))
        if (line.front() != '#' && !resolve_radio_address("", line).empty()) return true;
    return false;
}

// An address that does not parse gives an empty path, which matches no extension.
std::string radio_lower_path(std::string_view url) {
    const auto parsed = parse_url(url);
    return parsed ? util::to_lower_ascii(parsed->path) : std::string();
}

bool radio_is_invalid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto point = util::decode_utf8(text, pos);
        // Size 1 tells a broken byte from a genuine U+FFFD in the text, which takes three bytes.
        if (point.size == 1 && point.value == util::REPLACEMENT_CHARACTER) return true;
        pos += point.size;
    }
    return false;
}

// `c` must not exceed U+00FF. For U+00E9 the bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void radio_append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {  // Latin-1 reaches U+00FF only: two bytes
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// RFC 3986 section 5.2.4.
std::string radio_remove_dot_segments(std::string in) {
    // Segments move from `in` to `out` one at a time, and ".." takes the last one back.
    // "/a/b/../c" builds "/a/b", drops "/b", then adds "/c" to give "/a/c". A ".." with nothing
    // left to drop is simply lost, so "/../x" gives "/x".
    std::string out;
    const auto drop_last_segment = [&out] {
        const auto slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.replace(0, 3, "/");
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0) {
            // The slash is put back so that the rest still begins a new segment.
            in.replace(0, 4, "/");
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // The search skips a leading slash, which belongs to this segment. Starting at 0 would
            // find that slash, move nothing and loop forever.
            const auto next = in.find('/', in.front() == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// Shoutcast numbers its PLS titles "(#1 - 12/500) Station": the listener count is not the station's name.
std::string radio_without_shoutcast_prefix(std::string title) {
    // A title with no ") " after the counter, such as "(#1 - 12/500)" alone, is kept whole.
    if (title.rfind("(#", 0) == 0) {
        const auto close = title.find(") ");
        if (close != std::string::npos) return util::trim(title.substr(close + 2));
    }
    return title;
}

// Adds the entry unless its address is unusable, already listed, or the playlist is full.
void radio_add_entry(RadioPlaylist& playlist, std::string_view base, std::string_view reference, std::string title) {
    if (playlist.entries.size() >= RADIO_PLAYLIST_MAX_ENTRIES) return;
    std::string url = resolve_radio_address(base, reference);
    if (url.empty()) return;
    // The first listing of an address keeps its place and title; a later one is dropped along with
    // its own title.
    for (const auto& entry : playlist.entries)
        if (entry.url == url) return;
    playlist.entries.push_back({std::move(url), std::move(title)});
}

// The digits after `prefix` in a PLS key such as "File12", when that is all the key holds.
std::optional<unsigned long> radio_pls_index(std::string_view key, std::string_view prefix) {
    // `key` must already be lower case. A bare "title" has no digits and gives nothing, which lets
    // parse_pls read it as the playlist's own title.
    if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view digits = key.substr(prefix.size());
    // Nine digits reach 999999999 at most, which fits a 32-bit unsigned long, so stoul cannot
    // overflow.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return std::stoul(std::string(digits));
}

// The title of an #EXTINF line: what follows the first comma outside quoted attributes.
std::string_view radio_extinf_title(std::string_view line) {
    // In `#EXTINF:-1 name="A, B",Station` the comma inside the quotes is passed over and the title
    // is "Station". With no comma outside quotes the title is empty.
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ',' && !quoted) return line.substr(i + 1);
    }
    return {};
}

}  // namespace

// The tests run from the most specific to the least, and the first match decides. HLS must come
// before M3U, since an HLS playlist may also list absolute addresses.
RadioAnswer classify_radio_answer(const RadioHttpAnswer& answer) {
    if (answer.status < 200 || answer.status > 299) return RadioAnswer::not_radio;
    const std::string type = radio_media_type(answer.headers);
    // A web page is never a station, whatever its address or icy headers say (Shoutcast serves its status
    // page to browsers).
    if (type == "text/html" || type == "application/xhtml+xml") return RadioAnswer::not_radio;
    const std::string_view body = radio_trim_ascii(radio_without_bom(radio_capped_body(answer.body_start)));
    const std::string path = radio_lower_path(answer.final_url);
    // The address's extension yields to a server that plainly sends audio.
    const bool audio = radio_is_audio_type(type);
    // The body's own marker counts as a playlist even when the server labels it as something else.
    const bool extm3u_body = body.substr(0, 7) == "#EXTM3U";
    const bool mpegurl = radio_is_mpegurl_type(type) || extm3u_body;

    if (!audio && radio_ends_with(path, ".m3u8")) return RadioAnswer::hls;
    if (mpegurl && radio_has_hls_tags(body)) return RadioAnswer::hls;
    // PLS is accepted without looking for addresses, so parse_pls may still come back with no
    // entries.
    if (type == "audio/x-scpls" || radio_starts_with_folded(body, "[playlist]") ||
        (!audio && radio_ends_with(path, ".pls")))
        return RadioAnswer::pls;
    // The HLS test is repeated for a ".m3u" address that has neither a playlist type nor
    // "#EXTM3U", which the check above does not cover.
    if ((mpegurl || (!audio && radio_ends_with(path, ".m3u"))) && !radio_has_hls_tags(body) &&
        radio_lists_absolute_streams(body))
        return RadioAnswer::m3u;
    // A playlist type that listed nothing playable is not a stream either.
    if (type == "audio/x-scpls" || radio_is_mpegurl_type(type)) return RadioAnswer::not_radio;
    // A declared length means a finite file. Without one, an icy- header is enough even if the
    // type is not audio.
    if (!answer.has_content_length && (audio || radio_has_icy_header(answer.headers))) return RadioAnswer::stream;
    return RadioAnswer::not_radio;
}

std::string resolve_radio_address(std::string_view base, std::string_view reference) {
    reference = radio_trim_ascii(reference);
    if (reference.empty() || reference.size() > RADIO_ADDRESS_MAX_BYTES) return {};
    // Addresses go to HTTP clients and the decoder as they are: no control characters, and only ASCII
    // (spaces and bytes past it percent-encoded, which is what a browser sends for them).
    std::string ref;
    // Bytes are read unsigned so that those past ASCII compare and shift correctly: 0xC3 becomes
    // "%C3". A '%' already present is left alone, so encoded addresses are not encoded twice.
    for (unsigned char c : reference) {
        if (c < 0x20 || c == 0x7F) return {};
        if (c == ' ' || c >= 0x80) {
            static const char* hex = "0123456789ABCDEF";
            ref += '%';
            ref += hex[c >> 4];
            ref += hex[c & 15];
        } else {
            ref += static_cast<char>(c);
        }
    }
    // With no '#', min turns npos into the size and nothing is erased; erase(npos) would throw.
    ref.erase(std::min(ref.find('#'), ref.size()));
    if (ref.empty()) return {};

    // A colon marks a scheme only if it comes before any '/' or '?', so "a/b:c" is relative.
    // "host:8000/x" reads as scheme "host" and is refused.
    const auto scheme_end = ref.find_first_of(":/?");
    if (scheme_end != std::string::npos && ref[scheme_end] == ':' && scheme_end > 0 &&
        std::isalpha(static_cast<unsigned char>(ref.front()))) {
        const std::string scheme = util::to_lower_ascii(std::string_view(ref).substr(0, scheme_end));
        if (scheme != "http" && scheme != "https") return {};
        const auto parsed = parse_url(ref);
        // "http:name" without the slashes is refused. An accepted address is returned as encoded
        // above, not rebuilt from its parsed parts.
        return parsed && ref.compare(scheme_end, 3, "://") == 0 ? ref : std::string();
    }

    const auto base_url = parse_url(base);
    if (!base_url || (base_url->scheme != "http" && base_url->scheme != "https")) return {};
    std::string result;
    if (ref.rfind("//", 0) == 0) {
        result = base_url->scheme + ":" + ref;
    } else {
        const std::string_view base_rest = base.substr(base.find("://") + 3);
        const std::string prefix =
            base_url->scheme + "://" + std::string(base_rest.substr(0, base_rest.find_first_of("/?#")));
        // The query is set aside so that dots and slashes inside it are not taken for path
        // segments.
        const auto question = ref.find('?');
        const std::string ref_path = ref.substr(0, question);
        const std::string ref_query = question == std::string::npos ? std::string() : ref.substr(question);
        if (ref_path.empty()) {
            result = prefix + (base_url->path.empty() ? "/" : base_url->path) + ref_query;
        } else if (ref_path.front() == '/') {
            result = prefix + radio_remove_dot_segments(ref_path) + ref_query;
        } else {
            const std::string& base_path = base_url->path;
            // Everything up to the last slash. With no slash, npos + 1 is 0 and the directory is
            // empty, replaced by "/" below.
            const std::string directory = base_path.substr(0, base_path.rfind('/') + 1);
            result = prefix + radio_remove_dot_segments((directory.empty() ? "/" : directory) + ref_path) + ref_query;
        }
    }
    const auto parsed = parse_url(result);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") ? result : std::string();
}

std::string radio_text(std::string_view bytes) {
    bytes = radio_without_bom(bytes);
    std::string utf8;
    // One invalid sequence makes the whole text Latin-1; the two readings are never mixed.
    if (radio_is_invalid_utf8(bytes)) {
        for (unsigned char c : bytes) radio_append_utf8(utf8, c);
    } else {
        utf8 = bytes;
    }
    std::string out;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const auto point = util::decode_utf8(utf8, pos);
        const char32_t c = point.value;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            out += ' ';
        else
            out.append(utf8, pos, point.size);
        pos += point.size;
    }
    // Trimmed before the cut so that outer spaces do not use up the limit, and again because the
    // cut may leave a space at the end.
    return util::trim(util::utf8_prefix(util::trim(out), RADIO_TITLE_MAX_BYTES));
}

RadioPlaylist parse_pls(std::string_view body, std::string_view playlist_url) {
    RadioPlaylist playlist;
    // Files and titles are gathered first and joined afterwards, since a title may come before its
    // file. For a repeated number, emplace keeps the first value.
    std::map<unsigned long, std::string_view> files;
    std::map<unsigned long, std::string_view> titles;
    for (std::string_view line : radio_lines(body)) {
        if (line.front() == '[' || line.front() == ';' || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string key = util::to_lower_ascii(radio_trim_ascii(line.substr(0, equals)));
        const std::string_view value = radio_trim_ascii(line.substr(equals + 1));
        if (auto index = radio_pls_index(key, "file"))
            files.emplace(*index, value);
        else if (auto title_index = radio_pls_index(key, "title"))
            titles.emplace(*title_index, value);
        else if ((key == "title" || key == "playlistname") && playlist.title.empty())
            playlist.title = radio_text(value);
    }
    // The map orders by number, not by text: File2 comes before File10, and gaps do no harm.
    for (const auto& [index, address] : files) {
        const auto title = titles.find(index);
        std::string text =
            title == titles.end() ? std::string() : radio_without_shoutcast_prefix(radio_text(title->second));
        radio_add_entry(playlist, playlist_url, address, std::move(text));
    }
    return playlist;
}

RadioPlaylist parse_m3u(std::string_view body, std::string_view playlist_url) {
    RadioPlaylist playlist;
    // Holds the latest #EXTINF title until the next address line; other '#' lines in between leave
    // it in place.
    std::string pending_title;
    for (std::string_view line : radio_lines(body)) {
        if (line.front() == '#') {
            if (radio_starts_with_folded(line, "#extinf:"))
                pending_title = radio_text(radio_extinf_title(line));
            else if (radio_starts_with_folded(line, "#playlist:") && playlist.title.empty())
                playlist.title = radio_text(line.substr(10));
            continue;
        }
        radio_add_entry(playlist, playlist_url, line, std::move(pending_title));
        // A moved-from string has no guaranteed content. Clearing it keeps a title from reaching
        // the next address, even if this one was rejected.
        pending_title.clear();
    }
    return playlist;
}

// Each source that turns out empty falls through to the next, so a blank icy-name does not hide
// the playlist's title.
std::string radio_station_title(const RadioHeaders& headers, const RadioPlaylist* playlist, std::string_view link) {
    if (const std::string* name = radio_header(headers, "icy-name")) {
        std::string title = radio_text(*name);
        if (!title.empty()) return title;
    }
    if (playlist) {
        if (!playlist->title.empty()) return playlist->title;
        for (const auto& entry : playlist->entries)
            if (!entry.title.empty()) return entry.title;
    }
    if (const auto parsed = parse_url(link)) return radio_text(parsed->host);
    return "Rádio";
}

nlohmann::ordered_json radio_entry(std::string_view station_title, std::string_view link,
                                   const std::vector<std::string>& stream_candidates) {
    std::string title = radio_text(station_title);
    if (title.empty()) title = "Rádio";
    const std::string user_link(link);
    auto candidates = nlohmann::ordered_json::array();
    for (const auto& candidate : stream_candidates) candidates.push_back(candidate);
    // Keeps the array non-empty, which candidates.front() below depends on.
    if (candidates.empty()) candidates.push_back(user_link);
    return {{"title", title},
            {"display_title", title},
            {"url", user_link},
            {"stream_url", candidates.front()},
            {"stream_candidates", candidates},
            {"kind", "radio"},
            {"service", "radio"},
            {"live", true}};
}

}  // namespace velmora::media
