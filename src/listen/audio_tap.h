#pragma once
// Where a player's audio leaves for the page's listeners: the pacing thread offers every block it sent, after
// volume, and the listening encoder takes them on its own thread.
//
// A fixed ring of blocks with one producer (the pacing thread) and one consumer (the encoder of the profile's
// listening stream): `offer` never blocks, allocates nor logs, and drops the block when the ring is full, so a slow
// or stalled encoder never slows the pacing. Nothing is copied while nobody listens (`set_active`).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "playback/pcm.h"

namespace velmora::listen {

class AudioTap {
public:
    // Half a second of audio.
    static constexpr std::size_t CAPACITY = 25;
    using Block = playback::PcmBlock;

    // The producer's side (the pacing thread). A block shorter than `Block` is padded with silence.
    void offer(std::span<const std::uint8_t> pcm) noexcept;

    // The consumer's side: the next block, if one waits.
    bool take(Block& out) noexcept;
    // Throws away what waits (the consumer's side, before a new listening period starts).
    void drain() noexcept;
    // While inactive, offered blocks are ignored without being copied.
    void set_active(bool active) noexcept { active_.store(active, std::memory_order_relaxed); }
    bool active() const noexcept { return active_.load(std::memory_order_relaxed); }

    // Blocks dropped because the ring was full.
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    std::size_t size() const noexcept;

private:
    std::array<Block, CAPACITY> slots_{};
    // Free-running counters: `tail_ - head_` blocks wait. Written by one side each.
    std::atomic<std::size_t> head_{0};  // the consumer's
    std::atomic<std::size_t> tail_{0};  // the producer's
    std::atomic<bool> active_{false};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace velmora::listen
