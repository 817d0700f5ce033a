#pragma once
// When each block of a run is due: absolute due times on the process-wide 20 ms grid, so a late wake-up never
// accumulates drift. The next due time is the previous one plus 20 ms, never "now plus 20 ms". After a stall the
// blocks that were missed go out back to back, at most MAX_CATCH_UP_BLOCKS of them; the rest of the grid is
// skipped. After a pause the grid starts again from the present, so a resume never bursts.
#include <chrono>

#include "playback/pcm.h"
#include "playback/pcm_pacer.h"

namespace velmora::playback {

class SendGrid {
public:
    using Clock = std::chrono::steady_clock;
    // The library's queue holds about 3 s: more catching up than this only fills it.
    static constexpr int MAX_CATCH_UP_BLOCKS = 50;

    // The next block starts the grid again from the time it goes out.
    void restart() { restart_ = true; }

    // A block went out at `now`: when the next one is due (`now` or earlier: at once).
    Clock::time_point after_block(Clock::time_point now) {
        if (restart_) {
            due_ = PcmPacer::nearest_tick(now);
            restart_ = false;
        }
        due_ += BLOCK_DURATION;
        const auto behind = now - due_;
        if (behind >= MAX_CATCH_UP_BLOCKS * BLOCK_DURATION) {
            // Skip whole blocks of the grid so that at most MAX_CATCH_UP_BLOCKS remain to catch up.
            const auto skipped = (behind - MAX_CATCH_UP_BLOCKS * BLOCK_DURATION) / BLOCK_DURATION + 1;
            due_ += skipped * BLOCK_DURATION;
        }
        return due_;
    }

private:
    Clock::time_point due_{};
    bool restart_ = true;
};

}  // namespace velmora::playback
