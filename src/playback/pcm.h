#pragma once
// The PCM format of every player, the hand-off between the decoder and the send loop, and the gain.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace velmora::playback {

inline constexpr int SAMPLE_RATE = 48000;
inline constexpr int CHANNELS = 2;
inline constexpr int SAMPLES_PER_BLOCK = 960;
inline constexpr std::size_t BLOCK_BYTES = SAMPLES_PER_BLOCK * CHANNELS * 2;  // 3840
inline constexpr double BLOCK_SECONDS = 0.02;
inline constexpr std::chrono::milliseconds BLOCK_DURATION{20};
inline constexpr std::size_t DECODE_QUEUE_BLOCKS = 500;

using PcmBlock = std::array<std::uint8_t, BLOCK_BYTES>;

// What the decoder hands over: a block, or the end of the run with its end code.
struct EndMarker {
    int code = 0;
};
using DecodeEntry = std::variant<PcmBlock, EndMarker>;

// True-peak bounds the decoder measured (1.0 = full scale); negative: not measured.
struct BlockPeaks {
    float peak = -1;  // of the block taken
    float next = -1;  // of the block queued after it, if one is
};

// Bounded first-in first-out queue between one run's decoder and its send loop. A full queue makes the
// decoder stop reading, so FFmpeg's output pipe fills and FFmpeg waits: pausing costs no decoding work.
//
// Either side is woken only when it can go on: the send loop when a block arrives in an empty queue, the
// decoder when the room it asked for is free. So the decoder refills a second at a time instead of waking
// for every block the send loop takes.
class DecodeQueue {
public:
    explicit DecodeQueue(std::size_t capacity = DECODE_QUEUE_BLOCKS) : slots_(capacity), peaks_(capacity, -1.0F) {}

    // False when the entry did not fit within `timeout`, or the queue was closed.
    bool push(const DecodeEntry& entry, std::chrono::milliseconds timeout);
    // Appends the whole blocks of `data` as room frees up; the number of blocks taken (fewer than given when
    // no room came within `timeout`, or the queue was closed).
    // `peaks`: one true-peak bound per block, or empty when not measured.
    std::size_t push_blocks(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                            std::span<const float> peaks = {});
    // Waits until `blocks` slots are free (at most the capacity); false at the timeout or once closed.
    bool wait_for_room(std::size_t blocks, std::chrono::milliseconds timeout);
    std::optional<DecodeEntry> pop(std::chrono::milliseconds timeout);
    // Waits until `blocks` entries are queued, the end marker is, the queue is closed or `deadline` passes;
    // true for the first two.
    bool wait_filled(std::size_t blocks, std::chrono::steady_clock::time_point deadline);
    // Never waits (a condition variable's wait with a zero time-out still costs a sleep and a wake-up), and
    // copies a block once, straight into `block`: true with `end` empty for a block, true with `end` set for
    // the end marker, false for an empty queue.
    bool try_pop_into(PcmBlock& block, std::optional<EndMarker>& end, BlockPeaks* peaks = nullptr);
    std::size_t size() const;
    // `blocks` entries are queued, or the end marker is.
    bool holds(std::size_t blocks) const;
    std::size_t capacity() const { return slots_.size(); }
    bool closed() const;
    // Nobody takes blocks any more: pushes and waits for room fail from now on, at once.
    void close();

private:
    std::optional<DecodeEntry> take_locked(std::unique_lock<std::mutex>& lock);
    // Frees the head slot, unlocks, and wakes the producer when the room it waits for is there.
    void release_head_locked(std::unique_lock<std::mutex>& lock);
    bool end_queued_locked() const;

    // A ring allocated once per run: the 20 ms path never allocates.
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable filled_;  // an entry arrived while the consumer waited
    std::condition_variable room_;    // the room the producer waits for is free, or the queue closed
    std::vector<DecodeEntry> slots_;
    std::vector<float> peaks_;  // beside `slots_`
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t room_wanted_ = 0;  // free slots the waiting producer needs; 0 while it does not wait
    bool consumer_waiting_ = false;
    bool closed_ = false;
};

// Gain of volume `volume` percent on `block` in place: 100 leaves it untouched, 0 or less silences it,
// anything else scales every sample by (v/100)^2.2, rounding down and saturating.
void apply_volume(std::span<std::uint8_t> block, double volume);
// The gain factor of volume `volume` percent: (v/100)^2.2, 0 for 0 or less.
double volume_gain(double volume);
// The same gain from `in` into `out` (of the same size) in one pass.
void apply_volume(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, double volume);

// The fade of a volume change: linear over a few blocks, landing exactly on the target.
struct VolumeFade {
    double effective = 100;
    double target = 100;
    int blocks_remaining = 0;

    // Starts a change towards `target`; `interval` is seconds per volume point (fading off: at once).
    void change(double target_volume, bool fading, double interval);
    // The volume for the next block offered (one fade step).
    double next();
};

}  // namespace velmora::playback
