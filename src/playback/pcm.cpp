#include "playback/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora::playback {

bool DecodeQueue::push(const DecodeEntry& entry, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return count_ < slots_.size(); })) return false;
    slots_[(head_ + count_) % slots_.size()] = entry;
    ++count_;
    lock.unlock();
    changed_.notify_all();
    return true;
}

std::optional<DecodeEntry> DecodeQueue::pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return count_ > 0; })) return std::nullopt;
    DecodeEntry entry = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --count_;
    lock.unlock();
    changed_.notify_all();
    return entry;
}

std::size_t DecodeQueue::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void apply_volume(std::span<std::uint8_t> block, double volume) {
    if (volume == 100.0) return;
    if (volume <= 0) {
        std::fill(block.begin(), block.end(), std::uint8_t{0});
        return;
    }
    const double gain = std::pow(volume / 100.0, 2.2);
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[i] | (block[i + 1] << 8)));
        const double scaled = std::floor(sample * gain);
        const auto clamped = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
        const auto bits = static_cast<std::uint16_t>(clamped);
        block[i] = static_cast<std::uint8_t>(bits & 0xFF);
        block[i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
}

void VolumeFade::change(double target_volume, bool fading, double interval) {
    target = target_volume;
    if (!fading) {
        effective = target;
        blocks_remaining = 0;
        return;
    }
    const double seconds = std::min(0.3, std::max(0.06, std::abs(target - effective) * std::max(0.001, interval)));
    blocks_remaining = std::max(1, static_cast<int>(std::nearbyint(seconds / BLOCK_SECONDS)));
}

double VolumeFade::next() {
    if (blocks_remaining > 0) {
        effective += (target - effective) / blocks_remaining;
        --blocks_remaining;
        if (blocks_remaining == 0) effective = target;
    } else {
        effective = target;
    }
    return effective;
}

}  // namespace velmora::playback
