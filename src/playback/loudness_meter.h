#pragma once
// The decoder's side of even loudness: measures what FFmpeg decoded, ahead of what plays, so the sender can
// set its gain before the sound gets there.
//
// - Loudness is EBU R128's integrated (gated) loudness of what was decoded so far (all of the first seconds, then
//   one second in three); a histogram keeps the memory constant however long a live transmission runs.
// - Every block gets an upper bound of its true peak (the peak between samples, as a 4x oversampled
//   reconstruction sees it). The exact figure costs an interpolation filter per sample, so it is computed only
//   where the sender's gain could bring the block near the ceiling; elsewhere the bound is the sample peak times
//   the filter's largest possible overshoot, which no reconstruction can exceed.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>

namespace velmora::playback {

inline constexpr double LOUDNESS_MIN_TARGET_LUFS = -30;
inline constexpr double LOUDNESS_MAX_TARGET_LUFS = -8;
inline constexpr double LOUDNESS_DEFAULT_TARGET_LUFS = -16;
// The true peak never goes above this once the gain is applied (a little under -1 dBTP: the sender's rounding and
// other meters' filters differ by a few tenths).
inline constexpr double TRUE_PEAK_CEILING_DBTP = -1.5;
// The widest correction: a quieter or louder recording is treated as if it were this far off.
inline constexpr double LOUDNESS_MAX_BOOST_DB = 24;
inline constexpr double LOUDNESS_MAX_CUT_DB = 30;

// The gain that brings `measured_lufs` to `target_lufs`, within the widest correction.
double loudness_correction_db(double measured_lufs, double target_lufs);

inline double db_to_gain(double db) { return std::pow(10.0, db / 20.0); }

// 4x oversampled peaks of interleaved stereo, 16-bit samples scaled to 1.0, continuous across calls.
class TruePeakMeter {
public:
    static constexpr int TAPS_PER_PHASE = 12;
    TruePeakMeter();
    // The largest factor by which a reconstructed value can exceed the largest sample around it.
    double overshoot_bound() const { return overshoot_bound_; }
    // The true peak of `frames` stereo frames (their samples also become the history of the next call).
    double measure(std::span<const std::int16_t> interleaved);
    // Only keeps the history, for a block whose peak is bounded instead of measured.
    void skip(std::span<const std::int16_t> interleaved);

private:
    // Coefficients of phases 1..3 (phase 0 is the sample itself); history per channel, newest last.
    float phases_[3][TAPS_PER_PHASE] = {};
    float history_[2][TAPS_PER_PHASE] = {};
    double overshoot_bound_ = 1;
};

class LoudnessMeter {
public:
    LoudnessMeter();
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Measures whole blocks of interleaved 48 kHz stereo and writes one true-peak bound (1.0 = full scale) per
    // block into `peaks`. `target_lufs` says how loud the sender will make it, so only blocks that could come
    // near the ceiling get the exact (costly) peak. Called by one thread only.
    void measure(std::span<const std::uint8_t> blocks, std::span<float> peaks, double target_lufs);

    // Integrated loudness so far in LUFS; NaN while nothing above the silence gate was measured. Any thread.
    double loudness() const { return loudness_.load(std::memory_order_relaxed); }

private:
    struct State;
    // Every block of the first 10 s is measured, then one second in three.
    static constexpr std::uint64_t MEASURE_EVERY_BLOCK_UNTIL = 500;
    static constexpr std::uint64_t SAMPLED_SPAN_BLOCKS = 50;

    std::unique_ptr<State> state_;
    std::uint64_t blocks_seen_ = 0;
    TruePeakMeter true_peak_;
    std::atomic<double> loudness_;
};

}  // namespace velmora::playback
