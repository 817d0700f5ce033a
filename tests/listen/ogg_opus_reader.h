#pragma once

// Reads an Ogg Opus stream back the way a player would: libogg checks every page's checksum and framing, libopus
// decodes the audio packets; plus a tone detector for what was decoded.

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace velmora::testing {

struct OggPageSeen {
    long serial = 0;
    bool bos = false;
    bool eos = false;
    std::int64_t granule = 0;
    int packets = 0;  // packets that end on this page
};

struct OggStreamRead {
    std::vector<OggPageSeen> pages;
    std::vector<std::string> packets;  // in order, headers included
    int skipped = 0;                   // times libogg lost sync (a bad checksum or stray bytes)
};

inline OggStreamRead read_ogg_stream(const std::string& bytes) {
    OggStreamRead read;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer);
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_stream_state stream;
    bool stream_open = false;
    ogg_page page;
    for (;;) {
        const int result = ogg_sync_pageout(&sync, &page);
        if (result == 0) break;
        if (result < 0) {
            ++read.skipped;
            continue;
        }
        OggPageSeen seen{ogg_page_serialno(&page), ogg_page_bos(&page) != 0, ogg_page_eos(&page) != 0,
                         ogg_page_granulepos(&page), ogg_page_packets(&page)};
        read.pages.push_back(seen);
        if (!stream_open) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            stream_open = true;
        }
        if (ogg_stream_pagein(&stream, &page) != 0) continue;
        ogg_packet packet;
        while (ogg_stream_packetout(&stream, &packet) == 1)
            read.packets.emplace_back(reinterpret_cast<const char*>(packet.packet), static_cast<std::size_t>(packet.bytes));
    }
    if (stream_open) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return read;
}

// Interleaved stereo samples of the audio packets (the two headers skipped).
inline std::vector<opus_int16> decode_opus_packets(const std::vector<std::string>& packets) {
    std::vector<opus_int16> out;
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    if (!decoder) return out;
    std::vector<opus_int16> frame(5760 * 2);
    for (std::size_t i = 2; i < packets.size(); ++i) {
        const auto& p = packets[i];
        const int samples = opus_decode(decoder, reinterpret_cast<const unsigned char*>(p.data()),
                                        static_cast<opus_int32>(p.size()), frame.data(), 5760, 0);
        if (samples > 0) out.insert(out.end(), frame.begin(), frame.begin() + samples * 2);
    }
    opus_decoder_destroy(decoder);
    return out;
}

// The power of the left channel at `frequency` (Goertzel), per sample, over `[from, to)` in frames.
inline double tone_power(const std::vector<opus_int16>& stereo, double frequency, std::size_t from, std::size_t to) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 48000.0);
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < to && 2 * i < stereo.size(); ++i) {
        const double s0 = stereo[2 * i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = static_cast<double>(to - from);
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (n * n);
}

// Interleaved stereo blocks of a sine at `frequency`, continuing from `phase_frames`.
inline std::string sine_block(double frequency, long long phase_frames, int frames = 960, double amplitude = 12000) {
    std::string block(static_cast<std::size_t>(frames) * 4, '\0');
    for (int i = 0; i < frames; ++i) {
        const auto value = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(phase_frames + i) / 48000.0)));
        const auto bits = static_cast<std::uint16_t>(value);
        for (int channel = 0; channel < 2; ++channel) {
            block[static_cast<std::size_t>(i) * 4 + channel * 2] = static_cast<char>(bits & 0xff);
            block[static_cast<std::size_t>(i) * 4 + channel * 2 + 1] = static_cast<char>(bits >> 8);
        }
    }
    return block;
}

}  // namespace velmora::testing
