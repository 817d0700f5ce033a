#include "media/hls_playlist.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "media/radio_links.h"
#include "util/text.h"

namespace velmora::media {

namespace {

std::string_view hls_trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Trimmed, non-blank lines of at most HLS_PLAYLIST_MAX_BYTES of text (a cut line is dropped).
std::vector<std::string_view> hls_lines(std::string_view body) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    if (body.size() > HLS_PLAYLIST_MAX_BYTES) {
        body = body.substr(0, HLS_PLAYLIST_MAX_BYTES);
        const auto last_break = body.find_last_of("\r\n");
        body = last_break == std::string_view::npos ? std::string_view() : body.substr(0, last_break);
    }
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        const auto end = body.find_first_of("\r\n");
        const std::string_view line = hls_trim(body.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return lines;
}

bool hls_tag(std::string_view line, std::string_view tag, std::string_view& value) {
    if (!line.starts_with(tag)) return false;
    value = line.substr(tag.size());
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    else if (!value.empty()) return false;  // a longer tag that only starts the same
    return true;
}

// An attribute list: NAME=value pairs split at commas outside quoted strings; names lower-cased, quotes removed.
std::map<std::string, std::string> hls_attributes(std::string_view text) {
    std::map<std::string, std::string> attributes;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto equals = text.find('=', pos);
        if (equals == std::string_view::npos) break;
        const std::string name = util::to_lower_ascii(hls_trim(text.substr(pos, equals - pos)));
        std::size_t end = equals + 1;
        std::string value;
        if (end < text.size() && text[end] == '"') {
            const auto close = text.find('"', end + 1);
            value = std::string(text.substr(end + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                      : close - end - 1));
            end = close == std::string_view::npos ? text.size() : close + 1;
            end = std::min(text.find(',', end), text.size());
        } else {
            end = std::min(text.find(',', end), text.size());
            value = std::string(hls_trim(text.substr(equals + 1, end - equals - 1)));
        }
        if (!name.empty()) attributes.emplace(name, std::move(value));
        pos = end + 1;
    }
    return attributes;
}

template <class Number>
Number hls_number(std::string_view text, Number fallback) {
    text = hls_trim(text);
    Number value{};
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && stop != text.data() ? value : fallback;
}

std::string hls_attribute(const std::map<std::string, std::string>& attributes, const char* name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::string() : found->second;
}

// Codecs of sound only: every listed codec is one of the audio families.
bool hls_sound_only(std::string_view codecs) {
    if (codecs.empty()) return false;
    static constexpr std::string_view audio[] = {"mp4a", "opus", "ac-3", "ec-3", "mp3", "flac", "vorbis", "alac"};
    for (std::string_view rest = codecs; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string codec = util::to_lower_ascii(hls_trim(rest.substr(0, comma)));
        if (std::none_of(std::begin(audio), std::end(audio), [&](std::string_view a) { return codec.starts_with(a); }))
            return false;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return true;
}

}  // namespace

bool is_hls_playlist(std::string_view body) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    body = hls_trim(body.substr(0, std::min<std::size_t>(body.size(), HLS_PLAYLIST_MAX_BYTES)));
    return body.starts_with("#EXTM3U") && body.find("#EXT-X-") != std::string_view::npos;
}

bool is_hls_master_playlist(std::string_view body) {
    return is_hls_playlist(body) && body.find("#EXT-X-STREAM-INF") != std::string_view::npos;
}

HlsMasterPlaylist parse_hls_master(std::string_view body, std::string_view base_url) {
    HlsMasterPlaylist master;
    std::optional<HlsVariant> pending;
    for (const std::string_view line : hls_lines(body)) {
        std::string_view value;
        if (hls_tag(line, "#EXT-X-STREAM-INF", value)) {
            const auto attributes = hls_attributes(value);
            pending = HlsVariant{{}, hls_number<std::uint64_t>(hls_attribute(attributes, "bandwidth"), 0),
                                 hls_attribute(attributes, "codecs"), hls_attribute(attributes, "audio"),
                                 attributes.contains("resolution")};
        } else if (hls_tag(line, "#EXT-X-MEDIA", value)) {
            const auto attributes = hls_attributes(value);
            if (util::to_lower_ascii(hls_attribute(attributes, "type")) != "audio") continue;
            std::string url = resolve_radio_address(base_url, hls_attribute(attributes, "uri"));
            if (url.empty()) continue;  // sound carried inside the variants
            master.audio.push_back({std::move(url), hls_attribute(attributes, "group-id"),
                                    util::to_lower_ascii(hls_attribute(attributes, "default")) == "yes"});
        } else if (line.front() != '#' && pending) {
            pending->url = resolve_radio_address(base_url, line);
            if (!pending->url.empty()) master.variants.push_back(std::move(*pending));
            pending.reset();
        }
    }
    return master;
}

HlsMediaPlaylist parse_hls_media(std::string_view body, std::string_view base_url) {
    HlsMediaPlaylist playlist;
    double duration = 0;
    std::string init_url;
    bool sequence_seen = false;
    std::uint64_t next_sequence = 0;
    for (const std::string_view line : hls_lines(body)) {
        std::string_view value;
        if (hls_tag(line, "#EXT-X-TARGETDURATION", value)) {
            playlist.target_duration = hls_number<double>(value, 0);
        } else if (hls_tag(line, "#EXT-X-MEDIA-SEQUENCE", value)) {
            if (!sequence_seen) playlist.media_sequence = next_sequence = hls_number<std::uint64_t>(value, 0);
            sequence_seen = true;
        } else if (hls_tag(line, "#EXTINF", value)) {
            duration = hls_number<double>(value.substr(0, value.find(',')), 0);
        } else if (hls_tag(line, "#EXT-X-MAP", value)) {
            init_url = resolve_radio_address(base_url, hls_attribute(hls_attributes(value), "uri"));
        } else if (hls_tag(line, "#EXT-X-KEY", value)) {
            const std::string method = util::to_lower_ascii(hls_attribute(hls_attributes(value), "method"));
            if (!method.empty() && method != "none") playlist.encrypted = true;
        } else if (hls_tag(line, "#EXT-X-ENDLIST", value)) {
            playlist.ended = true;
        } else if (line.front() != '#') {
            std::string url = resolve_radio_address(base_url, line);
            const std::uint64_t sequence = next_sequence++;
            if (!url.empty()) playlist.segments.push_back({std::move(url), duration, sequence, init_url});
            duration = 0;
        }
    }
    if (playlist.segments.size() > HLS_MAX_SEGMENTS)
        playlist.segments.erase(playlist.segments.begin(),
                                playlist.segments.end() - static_cast<std::ptrdiff_t>(HLS_MAX_SEGMENTS));
    return playlist;
}

std::optional<std::string> choose_hls_audio(const HlsMasterPlaylist& master) {
    if (!master.audio.empty()) {
        const auto chosen = std::find_if(master.audio.begin(), master.audio.end(),
                                         [](const HlsRendition& rendition) { return rendition.is_default; });
        return chosen != master.audio.end() ? chosen->url : master.audio.front().url;
    }
    const HlsVariant* best_sound = nullptr;
    const HlsVariant* smallest = nullptr;
    for (const auto& variant : master.variants) {
        const bool sound = variant.codecs.empty() ? !variant.has_resolution : hls_sound_only(variant.codecs);
        if (sound && (!best_sound || variant.bandwidth > best_sound->bandwidth))
            best_sound = &variant;
        if (!smallest || variant.bandwidth < smallest->bandwidth) smallest = &variant;
    }
    if (best_sound) return best_sound->url;
    if (smallest) return smallest->url;
    return std::nullopt;
}

std::uint64_t hls_start_sequence(const HlsMediaPlaylist& playlist) {
    if (playlist.segments.empty()) return playlist.media_sequence;
    if (playlist.ended || playlist.segments.size() <= 3) return playlist.segments.front().sequence;
    return playlist.segments[playlist.segments.size() - 3].sequence;
}

}  // namespace velmora::media
