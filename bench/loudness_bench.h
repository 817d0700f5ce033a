#pragma once
// Even loudness figures of the playback benchmark: two tracks 12 dB apart through a player on real FFmpeg, the
// sink's loudness after the first 3 s and at the start of each next to the target, and the true peak next to the
// ceiling; then the CPU of the measurement and gain per stream next to the plain volume path over the same blocks.

namespace velmora::bench {

// `seconds` per track. Prints its figures; never throws.
void run_loudness_bench(double seconds);

}  // namespace velmora::bench
