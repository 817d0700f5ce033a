#pragma once
// HLS playlists (RFC 8216) as far as playing their sound needs: a master playlist's variants and audio
// renditions, and a media playlist's segments in order with their sequence numbers. Pure: fetching belongs
// to the caller, which checks every address it opens.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::media {

// The largest playlist text read, and the most segments kept from one (the newest ones).
inline constexpr std::size_t HLS_PLAYLIST_MAX_BYTES = 1024 * 1024;
inline constexpr std::size_t HLS_MAX_SEGMENTS = 5000;

struct HlsVariant {
    std::string url;
    std::uint64_t bandwidth = 0;
    std::string codecs;       // as listed, e.g. "mp4a.40.2,avc1.4d401f"; empty when not given
    std::string audio_group;  // the AUDIO attribute
    bool has_resolution = false;  // a RESOLUTION attribute: a picture comes with it
};

struct HlsRendition {
    std::string url;
    std::string group;
    bool is_default = false;
};

struct HlsMasterPlaylist {
    std::vector<HlsVariant> variants;
    std::vector<HlsRendition> audio;  // EXT-X-MEDIA of TYPE=AUDIO that have their own playlist
};

struct HlsSegment {
    std::string url;
    double duration = 0;
    std::uint64_t sequence = 0;
    std::string init_url;  // the EXT-X-MAP that applies to it (fragmented MP4), empty for none
};

struct HlsMediaPlaylist {
    double target_duration = 0;
    std::uint64_t media_sequence = 0;
    std::vector<HlsSegment> segments;
    bool ended = false;      // EXT-X-ENDLIST: nothing will be added
    bool encrypted = false;  // an EXT-X-KEY with a method other than NONE
};

// A text that starts with #EXTM3U (after a byte-order mark) and carries any #EXT-X- tag.
bool is_hls_playlist(std::string_view body);
bool is_hls_master_playlist(std::string_view body);

// Relative addresses resolve against `base_url`; only http(s) addresses are kept.
HlsMasterPlaylist parse_hls_master(std::string_view body, std::string_view base_url);
HlsMediaPlaylist parse_hls_media(std::string_view body, std::string_view base_url);

// The media playlist whose sound to play: the default audio rendition (else the first), else the variant of
// sound only (by its codecs, or without codecs and resolution) with the highest bandwidth, else the variant
// with the lowest bandwidth (the sound is all we keep of a video). Nothing when the master lists none.
std::optional<std::string> choose_hls_audio(const HlsMasterPlaylist& master);

// Where to start in a media playlist: its first segment when it has ended, else three segments before its
// end (the live edge with a little room).
std::uint64_t hls_start_sequence(const HlsMediaPlaylist& playlist);

}  // namespace velmora::media
