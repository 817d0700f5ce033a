#include "playback/loudness_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "playback/pcm.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::playback {

double loudness_correction_db(double measured_lufs, double target_lufs) {
    return std::clamp(target_lufs - measured_lufs, -LOUDNESS_MAX_CUT_DB, LOUDNESS_MAX_BOOST_DB);
}

namespace {

constexpr double PI = 3.14159265358979323846;
// Half the width of the windowed sinc, in input samples.
constexpr double LANCZOS_HALF_WIDTH = TruePeakMeter::TAPS_PER_PHASE / 2;
// The interpolated points sit between these two history samples.
constexpr int INTERPOLATED_AFTER = TruePeakMeter::TAPS_PER_PHASE / 2 - 1;

double sinc(double x) { return x == 0 ? 1.0 : std::sin(PI * x) / (PI * x); }

}  // namespace

TruePeakMeter::TruePeakMeter() {
    for (int phase = 1; phase <= 3; ++phase) {
        double sum = 0;
        double magnitude = 0;
        float* taps = phases_[phase - 1];
        for (int j = 0; j < TAPS_PER_PHASE; ++j) {
            const double u = j - INTERPOLATED_AFTER - phase / 4.0;
            taps[j] = static_cast<float>(sinc(u) * sinc(u / LANCZOS_HALF_WIDTH));
            sum += taps[j];
        }
        // Unity gain at DC: a constant signal reconstructs to itself.
        for (int j = 0; j < TAPS_PER_PHASE; ++j) {
            taps[j] = static_cast<float>(taps[j] / sum);
            magnitude += std::abs(taps[j]);
        }
        overshoot_bound_ = std::max(overshoot_bound_, magnitude);
    }
}

double TruePeakMeter::measure(std::span<const std::int16_t> interleaved) {
    constexpr float SCALE = 1.0F / 32768.0F;
    float peak = 0;
    const std::size_t frames = interleaved.size() / 2;
    // The history followed by the samples, so every window is contiguous; padded for the last vector's reads.
    thread_local std::array<float, TAPS_PER_PHASE + SAMPLES_PER_BLOCK + 4> line{};
    for (int channel = 0; channel < 2; ++channel) {
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t count = std::min<std::size_t>(SAMPLES_PER_BLOCK, frames - done);
            std::copy_n(history_[channel], TAPS_PER_PHASE, line.begin());
            for (std::size_t i = 0; i < count; ++i) {
                const float sample = interleaved[(done + i) * 2 + channel] * SCALE;
                line[TAPS_PER_PHASE + i] = sample;
                peak = std::max(peak, std::abs(sample));
            }
            std::fill_n(line.begin() + static_cast<long>(TAPS_PER_PHASE + count), 4, 0.0F);
            // Output i of a phase lies between the window's samples 5 and 6, the window starting at i + 1.
            const float* window = line.data() + 1;
            std::size_t i = 0;
#if defined(__SSE2__)
            const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
            __m128 largest = _mm_setzero_ps();
            for (; i + 4 <= count; i += 4)
                for (const auto& taps : phases_) {
                    __m128 sum = _mm_setzero_ps();
                    for (int j = 0; j < TAPS_PER_PHASE; ++j)
                        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(taps[j]), _mm_loadu_ps(window + i + j)));
                    largest = _mm_max_ps(largest, _mm_and_ps(sum, magnitude));
                }
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, largest);
            for (const float lane : lanes) peak = std::max(peak, lane);
#endif
            for (; i < count; ++i)
                for (const auto& taps : phases_) {
                    float value = 0;
                    for (int j = 0; j < TAPS_PER_PHASE; ++j) value += taps[j] * window[i + j];
                    peak = std::max(peak, std::abs(value));
                }
            std::copy_n(line.begin() + static_cast<long>(count), TAPS_PER_PHASE, history_[channel]);
            done += count;
        }
    }
    return peak;
}

void TruePeakMeter::skip(std::span<const std::int16_t> interleaved) {
    constexpr float SCALE = 1.0F / 32768.0F;
    const std::size_t frames = interleaved.size() / 2;
    const std::size_t kept = std::min<std::size_t>(frames, TAPS_PER_PHASE);
    for (int channel = 0; channel < 2; ++channel) {
        float* history = history_[channel];
        std::memmove(history, history + kept, (TAPS_PER_PHASE - kept) * sizeof(float));
        for (std::size_t i = 0; i < kept; ++i)
            history[TAPS_PER_PHASE - kept + i] = interleaved[(frames - kept + i) * 2 + channel] * SCALE;
    }
}

struct LoudnessMeter::State {
    ebur128_state* meter = nullptr;
    ~State() {
        if (meter) ebur128_destroy(&meter);
    }
};

LoudnessMeter::LoudnessMeter()
    : state_(std::make_unique<State>()), loudness_(std::numeric_limits<double>::quiet_NaN()) {
    state_->meter = ebur128_init(CHANNELS, SAMPLE_RATE, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
    if (!state_->meter) throw std::bad_alloc();
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::measure(std::span<const std::uint8_t> blocks, std::span<float> peaks, double target_lufs) {
    const std::size_t count = std::min(blocks.size() / BLOCK_BYTES, peaks.size());
    const double ceiling = db_to_gain(TRUE_PEAK_CEILING_DBTP);
    std::array<std::int16_t, SAMPLES_PER_BLOCK * CHANNELS> samples{};
    for (std::size_t b = 0; b < count; ++b, ++blocks_seen_) {
        std::memcpy(samples.data(), blocks.data() + b * BLOCK_BYTES, BLOCK_BYTES);
        // Past the first seconds, one second in three is enough for a stream's loudness and saves most of the filter
        // work.
        // The filter picks up where it left off at each seam: a few milliseconds of its answer are off, once a
        // second, which the gating's 400 ms blocks average away.
        if (blocks_seen_ < MEASURE_EVERY_BLOCK_UNTIL || (blocks_seen_ / SAMPLED_SPAN_BLOCKS) % 3 == 0)
            ebur128_add_frames_short(state_->meter, samples.data(), SAMPLES_PER_BLOCK);
        int sample_peak = 0;
        for (const std::int16_t s : samples) sample_peak = std::max(sample_peak, std::abs(static_cast<int>(s)));
        const double peak = sample_peak / 32768.0;
        // The most the sender is expected to bring this block up by: the correction; anything while the loudness
        // is unknown. (A higher target chosen while the block waits still finds a true upper bound: it may only
        // hold the gain a little lower than needed for those seconds.)
        const double measured = loudness();
        const double reach = std::isnan(measured) ? LOUDNESS_MAX_BOOST_DB : loudness_correction_db(measured, target_lufs);
        const double bound = peak * true_peak_.overshoot_bound();
        if (bound * db_to_gain(reach) < ceiling) {
            true_peak_.skip(samples);
            peaks[b] = static_cast<float>(bound);
        } else {
            peaks[b] = static_cast<float>(std::max(peak, true_peak_.measure(samples)));
        }
        if (b + 1 == count || (b + 1) % 25 == 0) {
            double global = 0;
            if (ebur128_loudness_global(state_->meter, &global) == EBUR128_SUCCESS && std::isfinite(global))
                loudness_.store(global, std::memory_order_relaxed);
        }
    }
}

}  // namespace velmora::playback
