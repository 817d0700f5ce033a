/*
 * Synthesises 16-bit stereo test tracks at a requested loudness and measures audio with
 * libebur128. A track is built as a mono signal, measured once at a trial level and then rescaled
 * by the difference, so the generator depends on the same meter that tests use for received audio.
 * Both channels carry identical samples.
 */
#include "support/loudness_probe.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace velmora::testing {

namespace {

constexpr int RATE = 48000;

std::vector<double> shape_samples(TrackShape shape, std::size_t frames, unsigned seed) {
    std::vector<double> mono(frames);
    if (shape == TrackShape::tone) {
        for (std::size_t i = 0; i < frames; ++i) mono[i] = std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / RATE);
        return mono;
    }
    // Pink noise (Paul Kellet's economy filter) at about 0.05 RMS, and clicks of a few samples far above it.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> white(-1, 1);
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double w = white(random);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        mono[i] = (b0 + b1 + b2 + w * 0.1848) * 0.05;
    }
    // Taken before the hits are added, so that their height relates to the noise alone: a factor
    // of 10 in amplitude is 20 dB. The hits start at frame 12000 (0.25 s) and last 480 frames (10
    // ms) each.
    const double rms = [&] {
        double sum = 0;
        for (const double v : mono) sum += v * v;
        return std::sqrt(sum / static_cast<double>(frames));
    }();
    // A drum-like hit every second: a 2 kHz burst decaying within a few milliseconds.
    for (std::size_t at = RATE / 4; at + 480 < frames; at += RATE)
        for (std::size_t k = 0; k < 480; ++k)
            mono[at + k] += rms * 10 * std::exp(-static_cast<double>(k) / 60) * std::sin(2 * M_PI * 2000 * k / RATE);
    return mono;
}

}  // namespace

std::vector<std::int16_t> loudness_track(TrackShape shape, double seconds, double lufs, unsigned seed) {
    const auto frames = static_cast<std::size_t>(seconds * RATE);
    const std::vector<double> mono = shape_samples(shape, frames, seed);
    // Measure at a known scale, then scale to the wanted loudness (the K-weighting is linear).
    std::vector<std::int16_t> probe(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) probe[2 * i] = probe[2 * i + 1] = static_cast<std::int16_t>(mono[i] * 8000);
    const double measured = measure_loudness(probe).lufs;
    // Each factor of 10 in amplitude is 20 dB. With a measured -20 LUFS and a wanted -14, the gain
    // is 10^(6/20), about 1.995, and the scale becomes about 15962 instead of 8000.
    const double scale = 8000 * std::pow(10.0, (lufs - measured) / 20.0);
    std::vector<std::int16_t> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        // Converting an out-of-range double to int16_t is undefined, so peaks beyond full scale
        // are clipped first. A track clipped this way can measure differently from the requested
        // loudness.
        const double v = std::clamp(std::round(mono[i] * scale), -32768.0, 32767.0);
        out[2 * i] = out[2 * i + 1] = static_cast<std::int16_t>(v);
    }
    return out;
}

void write_wav(const std::filesystem::path& path, std::span<const std::int16_t> samples) {
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header: 4 bytes for "WAVE", 24 for the format
    // chunk and 8 for the data chunk header make 36, plus the samples.
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(2);
    put32(RATE);
    // Bytes per second: two channels of two bytes make 4 bytes per frame, so 192000.
    put32(RATE * 4);
    put16(4);
    put16(16);
    out.write("data", 4);
    put32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
    if (!out) throw std::runtime_error("could not write " + path.string());
}

LoudnessReading measure_loudness(std::span<const std::int16_t> samples) {
    ebur128_state* meter = ebur128_init(2, RATE, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (!meter) throw std::bad_alloc();
    // The meter counts frames, not samples, hence half the size of the interleaved span.
    ebur128_add_frames_short(meter, samples.data(), samples.size() / 2);
    LoudnessReading reading;
    ebur128_loudness_global(meter, &reading.lufs);
    double peak = 0;
    for (unsigned channel = 0; channel < 2; ++channel) {
        double p = 0;
        ebur128_true_peak(meter, channel, &p);
        peak = std::max(peak, p);
    }
    // The floor keeps the logarithm finite: digital silence reads as -180 dBTP.
    reading.true_peak = 20 * std::log10(std::max(peak, 1e-9));
    ebur128_destroy(&meter);
    return reading;
}

LoudnessReading measure_loudness(std::span<const std::uint8_t> pcm) {
    std::vector<std::int16_t> samples(pcm.size() / 2);
    // Copied rather than cast, because the byte buffer need not be aligned for 16-bit access. An
    // odd last byte is dropped: 5 bytes give 2 samples.
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return measure_loudness(samples);
}

}  // namespace velmora::testing
