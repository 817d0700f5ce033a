#pragma once
// Generated tracks of a known loudness, and the loudness and true peak of what a sink received, both measured with
// libebur128 (the reference the player's own measurement is checked against).
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace velmora::testing {

enum class TrackShape {
    tone,        // a 440 Hz sine: a steady level
    transients,  // pink noise with a hit every second 20 dB above the noise: peaks to limit
};

// Interleaved 48 kHz stereo at `lufs` integrated loudness.
std::vector<std::int16_t> loudness_track(TrackShape shape, double seconds, double lufs, unsigned seed = 7);
void write_wav(const std::filesystem::path& path, std::span<const std::int16_t> samples);

struct LoudnessReading {
    double lufs = 0;        // integrated; -inf for silence
    double true_peak = 0;   // dBTP
};
LoudnessReading measure_loudness(std::span<const std::int16_t> samples);
LoudnessReading measure_loudness(std::span<const std::uint8_t> pcm);

}  // namespace velmora::testing
