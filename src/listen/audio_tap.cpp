/*
 * Hands audio blocks from one producer thread to one consumer thread through a ring, without
 * locks. The producer fills a slot and then advances the tail, the consumer copies a slot out and
 * then advances the head, and each release store pairs with the other side's acquire load.
 */
#include "listen/audio_tap.h"

#include <algorithm>
#include <cstring>

namespace velmora::listen {

void AudioTap::offer(std::span<const std::uint8_t> pcm) noexcept {
    if (!active_.load(std::memory_order_relaxed)) return;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    // The counters are compared before any reduction to a slot: tail 27 and head 2 differ by 25,
    // so the ring is full.
    if (tail - head_.load(std::memory_order_acquire) >= CAPACITY) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Block& slot = slots_[tail % CAPACITY];
    const std::size_t length = std::min(pcm.size(), slot.size());
    std::memcpy(slot.data(), pcm.data(), length);
    std::memset(slot.data() + length, 0, slot.size() - length);
    tail_.store(tail + 1, std::memory_order_release);
}

bool AudioTap::take(Block& out) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    out = slots_[head % CAPACITY];
    head_.store(head + 1, std::memory_order_release);
    return true;
}

void AudioTap::drain() noexcept { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }

std::size_t AudioTap::size() const noexcept {
    // The head first: it never passes the tail read after it.
    const std::size_t head = head_.load(std::memory_order_acquire);
    return tail_.load(std::memory_order_acquire) - head;
}

}  // namespace velmora::listen
