#pragma once
// Internet radio figures of the playback benchmark: one player on a loopback station for a while (memory, gaps
// in the sound across the station's drops, song titles), and the CPU of our ICY metadata parsing next to a
// plain copy of the same bytes and to FFmpeg's decode of the same amount of audio.
#include <cstddef>

namespace velmora::bench {

struct StationRunPlan {
    double seconds = 20;            // of playback, from the first audible block
    double settle_seconds = 2;      // steady playback (and the first memory figure) starts this long after it
    double drop_every_seconds = 7;  // the station closes every connection after this much audio
    double title_every_seconds = 3;
};

// The station run, then the parser figures over `parser_megabytes` of station body and FFmpeg decoding
// `decode_megabytes` of the same MP3. Prints its figures; never throws.
void run_station_bench(const StationRunPlan& plan, std::size_t parser_megabytes, double decode_megabytes);

}  // namespace velmora::bench
