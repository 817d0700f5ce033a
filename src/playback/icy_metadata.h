#pragma once
// Internet radio (Shoutcast/Icecast) metadata: a station asked with `Icy-MetaData: 1` answers with
// `icy-metaint: N` and then puts a metadata block after every N audio bytes of the body (one length byte L,
// then L*16 bytes of text such as `StreamTitle='Artist - Song';`, padded with NUL bytes). FFmpeg must only
// see the audio, and the titles are shown to the users.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::playback {

inline constexpr std::size_t ICY_MAX_METADATA_BYTES = 255 * 16;
// Real stations use a few kilobytes (8192, 16000, 32768); a larger interval is a broken header.
inline constexpr std::size_t ICY_MAX_METAINT = 1024 * 1024;

// The audio bytes between two metadata blocks, read from an `icy-metaint` header value; nothing for 0,
// anything but a decimal number (surrounding blanks aside) and values above ICY_MAX_METAINT.
std::optional<std::size_t> parse_icy_metaint(std::string_view header_value);

// Splits a radio body into its audio and its metadata blocks. Chunks may be split anywhere, inside the length
// byte or a metadata block included. It keeps no more than one metadata block (a fixed buffer), whatever the
// stream holds, so it can run on a stream for hours.
class IcyDemuxer {
public:
    // Called with each metadata block that holds text (trailing NUL padding removed); the view lives until the
    // handler returns. Blocks of length 0, or of padding only, are not reported.
    using MetadataHandler = std::function<void(std::string_view block)>;

    // `metaint`: the audio bytes between blocks. 0 (no interval, which parse_icy_metaint never gives) lets the
    // whole body through as audio.
    IcyDemuxer(std::size_t metaint, MetadataHandler on_metadata);

    // Appends the audio bytes of `chunk` to `audio`.
    void feed(std::string_view chunk, std::string& audio);
    // The audio bytes of `chunk`.
    std::string feed(std::string_view chunk);

    std::size_t metaint() const { return metaint_; }

private:
    enum class Phase { audio, length, metadata };

    std::size_t metaint_;
    MetadataHandler on_metadata_;
    Phase phase_ = Phase::audio;
    std::size_t audio_left_;
    std::size_t block_size_ = 0;
    std::size_t block_filled_ = 0;
    std::array<char, ICY_MAX_METADATA_BYTES> block_{};
};

// The StreamTitle of a metadata block as clean UTF-8 (see icy_text); nothing when the block has no
// StreamTitle field, an empty text for `StreamTitle='';`. A quoted value ends at the `';` that closes the
// field (followed by the next field or the end of the block), so apostrophes inside a title stay.
std::optional<std::string> icy_stream_title(std::string_view metadata);

// A station's text (a title, an `icy-name` header value) as valid UTF-8: kept when it already is UTF-8, read
// as Windows-1252 (Latin-1 with printable characters at 0x80-0x9F) otherwise; tabs and line breaks become
// spaces, other control characters are dropped, blanks at both ends are trimmed.
std::string icy_text(std::string_view raw);

}  // namespace velmora::playback
