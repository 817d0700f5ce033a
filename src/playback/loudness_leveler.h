#pragma once
// The sender's side of even loudness: the gain that brings a stream to the target loudness, moved smoothly,
// with a true-peak limit, and applied in one pass together with the volume.
//
// - The correction follows the decoder's measurement (which runs seconds ahead of what plays) at a bounded rate,
//   so a track never pumps. Until anything audible went out it jumps straight to its value: a track starts at
//   its corrected level instead of sliding into it.
// - The limit: each block's gain stays under the ceiling divided by the true peak of that block and of the next,
//   and within a block the gain moves in a straight line between the two ends, so no sample goes over the ceiling
//   even while the limit comes down. It lets go again at a bounded rate.
// - Switching it off slides the correction back to none; once there, and with no limit holding, the sender
//   goes back to the plain volume path.
#include <cstdint>
#include <span>

namespace velmora::playback {

struct LevelerInput {
    bool enabled = false;
    double target_lufs = -16;
    double measured_lufs = 0;  // NaN: not known yet
    double volume_gain = 1;    // the volume's own gain for this block
    double peak = 1;           // true-peak bound of this block (1.0 = full scale); negative: unknown
    double next_peak = -1;     // of the block after it; negative: not decoded yet
};

class LoudnessLeveler {
public:
    // How fast the correction may move, and the limit let go, in dB per second.
    static constexpr double CORRECTION_RATE_DB_PER_SECOND = 3;
    static constexpr double RELEASE_RATE_DB_PER_SECOND = 30;

    // True while the leveler changes anything: the sender may skip it otherwise.
    bool active(bool enabled) const;

    // Renders `in` into `out` with the gain ramp for this block. `commit` makes it the state the next block
    // continues from (only for a block that was accepted: an offer that was refused is rendered again).
    void render(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const LevelerInput& input);
    void commit();

    double correction_db() const { return correction_db_; }
    double last_gain() const { return gain_; }

private:
    struct Step {
        double correction_db = 0;
        double limit = 1;
        double gain = 1;
        bool audible = false;
    };
    Step next_step(std::span<const std::uint8_t> in, const LevelerInput& input) const;

    double correction_db_ = 0;
    double limit_ = 1;   // the limiter's hold on the gain, 1 when free
    double gain_ = 1;    // the total gain the last committed block ended at
    bool audible_ = false;  // something above silence went out
    Step pending_{};
};

// Applies a gain moving linearly from `from` to `to` across the block (interleaved stereo), saturating.
void apply_gain_ramp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, double from, double to);

}  // namespace velmora::playback
