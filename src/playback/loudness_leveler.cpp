#include "playback/loudness_leveler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "playback/loudness_meter.h"
#include "playback/pcm.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::playback {

namespace {

constexpr double CORRECTION_STEP_DB = LoudnessLeveler::CORRECTION_RATE_DB_PER_SECOND * BLOCK_SECONDS;
const double RELEASE_STEP = db_to_gain(LoudnessLeveler::RELEASE_RATE_DB_PER_SECOND * BLOCK_SECONDS);

double sample_peak_of(std::span<const std::uint8_t> block) {
    int peak = 0;
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        std::int16_t s = 0;
        std::memcpy(&s, block.data() + i, 2);
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak / 32768.0;
}

}  // namespace

bool LoudnessLeveler::active(bool enabled) const { return enabled || correction_db_ != 0 || limit_ < 1; }

LoudnessLeveler::Step LoudnessLeveler::next_step(std::span<const std::uint8_t> in, const LevelerInput& input) const {
    Step step{correction_db_, limit_, gain_, audible_};
    const bool known = !std::isnan(input.measured_lufs);
    const double wanted = !input.enabled ? 0.0
                          : known        ? loudness_correction_db(input.measured_lufs, input.target_lufs)
                                         : correction_db_;
    if (input.enabled && known && !audible_) {
        // Nothing audible went out yet: start at the corrected level.
        step.correction_db = wanted;
    } else {
        step.correction_db =
            std::clamp(wanted, correction_db_ - CORRECTION_STEP_DB, correction_db_ + CORRECTION_STEP_DB);
    }

    const double ceiling = db_to_gain(TRUE_PEAK_CEILING_DBTP);
    double peak = input.peak;
    if (peak < 0) peak = sample_peak_of(in) * 1.5;  // not measured: the sample peak with a wide margin
    const double wanted_gain = db_to_gain(step.correction_db) * input.volume_gain;
    // The limit this block and the next allow, and the released limit of before.
    double allowed = 1;
    for (const double p : {peak, input.next_peak})
        if (p > 0) allowed = std::min(allowed, ceiling / (p * wanted_gain));
    step.limit = std::min(allowed, std::min(1.0, limit_ * RELEASE_STEP));
    step.gain = wanted_gain * step.limit;
    // The ramp starts where the last block ended: if that is above what this block's peak allows, this block
    // starts lower instead (a step down is a far smaller fault than a clipped peak).
    step.audible = audible_ || peak * step.gain > 1.0 / 32768.0 * 4;
    return step;
}

void LoudnessLeveler::render(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const LevelerInput& input) {
    pending_ = next_step(in, input);
    const double ceiling = db_to_gain(TRUE_PEAK_CEILING_DBTP);
    double from = gain_;
    double peak = input.peak;
    if (peak < 0) peak = sample_peak_of(in) * 1.5;
    if (peak > 0) from = std::min(from, ceiling / peak);
    // Before anything was heard the ramp has nothing to continue.
    if (!audible_) from = pending_.gain;
    apply_gain_ramp(in, out, from, pending_.gain);
}

void LoudnessLeveler::commit() {
    correction_db_ = pending_.correction_db;
    limit_ = pending_.limit;
    gain_ = pending_.gain;
    audible_ = pending_.audible;
}

void apply_gain_ramp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, double from, double to) {
    static_assert(CHANNELS == 2, "the ramp pairs the samples of a frame");
    const std::size_t frames = std::min(in.size(), out.size()) / (2 * CHANNELS);
    if (frames == 0) return;
    const float start = static_cast<float>(from);
    const float step = static_cast<float>((to - from) / static_cast<double>(frames));
    std::size_t f = 0;
#if defined(__SSE2__)
    // Four frames (eight samples) at a time; the gain of frame f is start + step * (f + 1), rounded to nearest.
    const __m128 steps_low = _mm_set_ps(2 * step, 2 * step, step, step);
    const __m128 steps_high = _mm_set_ps(4 * step, 4 * step, 3 * step, 3 * step);
    for (; f + 4 <= frames; f += 4) {
        const __m128 base = _mm_set1_ps(start + step * static_cast<float>(f));
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + f * 4));
        const __m128 low = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(eight, eight), 16));
        const __m128 high = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(eight, eight), 16));
        const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(low, _mm_add_ps(base, steps_low)));
        const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(high, _mm_add_ps(base, steps_high)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + f * 4), _mm_packs_epi32(a, b));
    }
#endif
    for (; f < frames; ++f) {
        const float gain = start + step * static_cast<float>(f + 1);
        for (int c = 0; c < CHANNELS; ++c) {
            const std::size_t at = (f * CHANNELS + static_cast<std::size_t>(c)) * 2;
            std::int16_t s = 0;
            std::memcpy(&s, in.data() + at, 2);
            const float scaled = std::nearbyint(static_cast<float>(s) * gain);
            const auto value = static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
            std::memcpy(out.data() + at, &value, 2);
        }
    }
}

}  // namespace velmora::playback
