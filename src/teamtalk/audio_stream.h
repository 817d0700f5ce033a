#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "teamtalk/sdk/sdk.h"

namespace velmora::teamtalk {

// The bot's voice stream as the library sees it: stream numbering, sample positions, the buffers kept
// alive for the library, and the counts of the current stream. Holds no lock: its owner calls it under
// the session's audio lock, with the instance kept alive for the call.
//
// The sample index is the library's 32-bit unsigned counter of sample frames within a stream. A stream
// runs on across items, so at 48 kHz the counter passes 2^32 after about 24.8 hours of continuous
// playback; it then wraps modulo 2^32, as the library's own arithmetic does.
class AudioStream {
public:
    static constexpr std::size_t RING_SIZE = 256;
    static constexpr int MAX_STREAM_ID = 2147483647;
    static constexpr std::uint64_t REFUSAL_LOG_EVERY = 500;

    // Offers one block to `instance`; true when the library took it. The sample index advances only with
    // an accepted block, so a refused block offered again carries the same index. A block whose size is not
    // `samples` × `channels` × 2 bytes is refused before the library sees it (the library would read as many
    // bytes as the block claims); the first such block of a stream is logged.
    bool insert(sdk::Instance& instance, std::span<const std::uint8_t> pcm, int sample_rate, int channels,
                int samples);
    // Ends the current stream on `instance`; the next block starts a new stream at index 0.
    bool end(sdk::Instance& instance);
    // Back to the first stream (a new library instance).
    void reset();

    int stream_id() const { return stream_id_; }
    std::uint32_t sample_index() const { return sample_index_; }
    std::uint64_t accepted() const { return accepted_; }
    std::uint64_t refused() const { return refused_; }
    // Accepted blocks whose copies are still kept for the library (at most RING_SIZE).
    std::size_t buffered_blocks() const { return ring_count_; }
    // Positions a stream for tests of long runs.
    void position_for_test(int stream_id, std::uint32_t sample_index);

private:
    void clear_ring();

    int stream_id_ = 1;
    std::uint32_t sample_index_ = 0;
    std::uint64_t accepted_ = 0;
    std::uint64_t refused_ = 0;
    bool malformed_logged_ = false;  // a block of the wrong size was logged in this stream
    // Copies of the most recently accepted blocks. A block the library refused is not kept (the library
    // holds no reference to it), so retries of one block never push out buffers it may still read. The
    // buffers' storage is recycled, so the steady 20 ms path allocates nothing.
    std::array<std::vector<std::uint8_t>, RING_SIZE> ring_;
    std::size_t ring_next_ = 0;
    std::size_t ring_count_ = 0;
    std::vector<std::uint8_t> scratch_;  // the block being offered
};

}  // namespace velmora::teamtalk
