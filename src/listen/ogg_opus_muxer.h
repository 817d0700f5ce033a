#pragma once
// One listener's Ogg Opus stream: its own serial number and granule positions from 0, so that every listener's
// stream is well formed from its first byte whatever moment it joined at. A page is flushed for every packet, which
// keeps the delay at one packet.
#include <ogg/ogg.h>

#include <cstdint>
#include <span>
#include <string>

namespace velmora::listen {

class OggOpusMuxer {
public:
    static constexpr int SAMPLE_RATE = 48000;
    static constexpr int CHANNELS = 2;

    // `pre_skip`: samples the decoder drops at the start (the encoder's look-ahead, at 48 kHz).
    OggOpusMuxer(std::uint32_t serial, int pre_skip);
    ~OggOpusMuxer();
    OggOpusMuxer(const OggOpusMuxer&) = delete;
    OggOpusMuxer& operator=(const OggOpusMuxer&) = delete;

    // The identification and comment headers, each on a page of its own (the first one starts the stream).
    std::string headers();
    // One Opus packet of `samples` samples (at 48 kHz) on a page of its own; `last` ends the stream.
    std::string packet(std::span<const std::uint8_t> opus, int samples, bool last = false);

    std::int64_t granule() const { return granule_; }
    bool ended() const { return ended_; }

private:
    std::string flush_pages();

    ogg_stream_state stream_{};
    std::int64_t packet_number_ = 0;
    std::int64_t granule_ = 0;
    int pre_skip_ = 0;
    bool ended_ = false;
};

}  // namespace velmora::listen
