#pragma once
// Internet radio links, recognised by what the server answers rather than by how the link looks: the
// classification of an HTTP answer, the PLS and M3U playlist parsers, and the queue entry of a station.
// Everything here is pure; fetching the answer and guarding the addresses belong to the caller.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::media {

// How much of a body is looked at (classification and parsing) and how many stations a playlist yields.
inline constexpr std::size_t RADIO_BODY_PEEK = 64 * 1024;
inline constexpr std::size_t RADIO_PLAYLIST_MAX_ENTRIES = 50;

enum class RadioAnswer {
    not_radio,  // anything else, including an audio file of known length (the direct-file path plays it)
    stream,     // an endless audio body (Icecast, Shoutcast)
    pls,        // a PLS playlist of stream addresses
    m3u,        // a plain M3U listing stream addresses
    hls,        // an HLS playlist, master or media
};

// Header names compare case-insensitively.
using RadioHeaders = std::vector<std::pair<std::string, std::string>>;

// What the server answered to the link, after redirects.
struct RadioHttpAnswer {
    std::string final_url;
    int status = 0;
    RadioHeaders headers;
    bool has_content_length = false;
    std::string_view body_start;  // the first bytes of the body; only RADIO_BODY_PEEK of them are read
};

RadioAnswer classify_radio_answer(const RadioHttpAnswer& answer);

struct RadioPlaylistEntry {
    std::string url;    // absolute http(s)
    std::string title;  // UTF-8, empty when the playlist gives none
};

struct RadioPlaylist {
    std::string title;  // the playlist's own title (PLS "PlaylistName"/"Title", M3U "#PLAYLIST:"), if any
    std::vector<RadioPlaylistEntry> entries;
};

// Entries in their File number order; relative addresses resolve against `playlist_url`; only http and
// https entries are kept, each address once, at most RADIO_PLAYLIST_MAX_ENTRIES.
RadioPlaylist parse_pls(std::string_view body, std::string_view playlist_url);
// Stream addresses in order, with their #EXTINF titles; same rules as parse_pls.
RadioPlaylist parse_m3u(std::string_view body, std::string_view playlist_url);

// `reference` as an absolute http(s) address, resolved against `base`; empty when it is another scheme or
// cannot be resolved.
std::string resolve_radio_address(std::string_view base, std::string_view reference);

// Text from a server as one line of UTF-8: read as Latin-1 when it is not valid UTF-8, control characters
// turned to spaces, trimmed, and cut to a sane length.
std::string radio_text(std::string_view bytes);

// The station's name: the icy-name header, else the playlist's title, else its first entry's title, else
// the link's host. `playlist` may be null.
std::string radio_station_title(const RadioHeaders& headers, const RadioPlaylist* playlist, std::string_view link);

// The queue entry of a station: "url" is the link the user gave; "stream_url" the first address to play and
// "stream_candidates" all of them in order (the link itself when none is given). Live, so no duration.
nlohmann::ordered_json radio_entry(std::string_view station_title, std::string_view link,
                                   const std::vector<std::string>& stream_candidates);

}  // namespace velmora::media
