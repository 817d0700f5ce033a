/*
 * Passes decoded blocks from one producer thread to one consumer thread through a ring guarded by
 * a mutex, and scales their samples by a volume gain. Entries go in at head plus count and come
 * out at the head. Each side records under the lock that it waits, so the other side notifies it
 * only when that helps. Closing wakes both sides and stops further pushes, while entries already
 * queued can still be taken. The gain functions share no state with the queue, and the fade yields
 * the volume they are given.
 */
#include "playback/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::playback {

bool DecodeQueue::wait_for_room(std::size_t blocks, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A request beyond the capacity could never be met, so it is cut to the whole ring.
    const std::size_t wanted = std::clamp<std::size_t>(blocks, 1, slots_.size());
    // Stored before sleeping so release_head_locked can tell when to notify: with 500 slots and 50
    // wanted, the wake-up comes once the count falls to 450.
    room_wanted_ = wanted;
    const bool free = room_.wait_for(lock, timeout, [&] { return closed_ || slots_.size() - count_ >= wanted; });
    room_wanted_ = 0;
    return free && !closed_;
}

bool DecodeQueue::push(const DecodeEntry& entry, std::chrono::milliseconds timeout) {
    // The lock is dropped between this wait and the write below. The slot found free stays free
    // because only the one producer adds entries.
    if (!wait_for_room(1, timeout)) return false;
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    const std::size_t at = (head_ + count_) % slots_.size();
    slots_[at] = entry;
    // Overwrites the bound left by the slot's previous entry, which would otherwise pass for this
    // one's.
    peaks_[at] = -1.0F;
    ++count_;
    const bool wake = consumer_waiting_;
    lock.unlock();
    if (wake) filled_.notify_one();
    return true;
}

std::size_t DecodeQueue::push_blocks(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                                     std::span<const float> peaks) {
    // A trailing partial block is left out: 10000 bytes give 2 blocks, and the last 2320 bytes are
    // neither copied nor counted.
    const std::size_t blocks = data.size() / BLOCK_BYTES;
    std::size_t taken = 0;
    while (taken < blocks) {
        // The timeout applies to each wait for room, not to the whole call.
        if (!wait_for_room(1, timeout)) break;
        std::unique_lock lock(mutex_);
        if (closed_) break;
        for (; taken < blocks && count_ < slots_.size(); ++taken, ++count_) {
            const std::size_t at = (head_ + count_) % slots_.size();
            auto& slot = slots_[at];
            peaks_[at] = taken < peaks.size() ? peaks[taken] : -1.0F;
            // A slot that already holds a block is overwritten in place; only one that last held
            // an end marker changes type.
            auto* block = std::get_if<PcmBlock>(&slot);
            if (!block) block = &slot.emplace<PcmBlock>();
            std::memcpy(block->data(), data.data() + taken * BLOCK_BYTES, BLOCK_BYTES);
        }
        const bool wake = consumer_waiting_;
        lock.unlock();
        if (wake) filled_.notify_one();
    }
    return taken;
}

std::optional<DecodeEntry> DecodeQueue::pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
        if (timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
        consumer_waiting_ = true;
        filled_.wait_for(lock, timeout, [&] { return count_ > 0; });
        consumer_waiting_ = false;
        if (count_ == 0) return std::nullopt;
    }
    return take_locked(lock);
}

bool DecodeQueue::wait_filled(std::size_t blocks, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    auto filled = [&] { return count_ >= blocks || end_queued_locked(); };
    consumer_waiting_ = true;
    filled_.wait_until(lock, deadline, [&] { return closed_ || filled(); });
    consumer_waiting_ = false;
    // Tested again after the wait, so a timeout or a close with too few entries gives false.
    return filled();
}

bool DecodeQueue::end_queued_locked() const {
    // Only the newest entry is checked. The count test comes first because head and count both at
    // 0 would wrap below zero.
    return count_ > 0 && std::holds_alternative<EndMarker>(slots_[(head_ + count_ - 1) % slots_.size()]);
}

std::optional<DecodeEntry> DecodeQueue::take_locked(std::unique_lock<std::mutex>& lock) {
    // Moved out before the head is released, since the producer may refill the slot once the lock
    // is gone.
    std::optional<DecodeEntry> entry(std::move(slots_[head_]));
    release_head_locked(lock);
    return entry;
}

// The caller must hold the lock and finds it released on return, so it must not touch the slots
// afterwards.
void DecodeQueue::release_head_locked(std::unique_lock<std::mutex>& lock) {
    head_ = (head_ + 1) % slots_.size();
    --count_;
    const bool wake = room_wanted_ > 0 && slots_.size() - count_ >= room_wanted_;
    lock.unlock();
    if (wake) room_.notify_one();
}

bool DecodeQueue::try_pop_into(PcmBlock& block, std::optional<EndMarker>& end, BlockPeaks* peaks) {
    std::unique_lock lock(mutex_);
    if (count_ == 0) return false;
    auto& slot = slots_[head_];
    if (const auto* pcm = std::get_if<PcmBlock>(&slot)) {
        block = *pcm;
        end.reset();
        if (peaks) {
            peaks->peak = peaks_[head_];
            const std::size_t next = (head_ + 1) % slots_.size();
            // The following slot holds leftovers unless a second entry is queued, hence the count
            // test; an end marker there also gives -1.
            peaks->next = count_ > 1 && std::holds_alternative<PcmBlock>(slots_[next]) ? peaks_[next] : -1.0F;
        }
    } else {
        end = std::get<EndMarker>(slot);
    }
    release_head_locked(lock);
    return true;
}

bool DecodeQueue::holds(std::size_t blocks) const {
    std::lock_guard lock(mutex_);
    return count_ >= blocks || end_queued_locked();
}

std::size_t DecodeQueue::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool DecodeQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void DecodeQueue::close() {
    {
        // Set under the lock so a waiter cannot miss it between testing its condition and going to
        // sleep.
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
    filled_.notify_all();
}

namespace {

// floor(sample × gain), saturated to 16 bits, of the little-endian samples at in[0, size), written to out
// (which may be in).
void scale_samples(const std::uint8_t* in, std::uint8_t* out, std::size_t size, double gain) {
    // Shared by both loops: the scalar one finishes what the vector one leaves, for example 2
    // samples of a 20-byte input.
    std::size_t i = 0;
#if defined(__SSE2__)
    // Eight samples at a time in exactly the scalar arithmetic: the product in double, clamped to the 16-bit
    // range (the bounds are whole, so clamping before rounding down changes nothing), truncated, and one
    // taken off where truncation went up.
    const __m128d factor = _mm_set1_pd(gain), low = _mm_set1_pd(-32768.0), high = _mm_set1_pd(32767.0);
    // Scales the two low integers. With -3 at gain 0.5, x is -1.5 and truncates to -1; the
    // comparison mask reads as -1, and adding it gives -2, the floor. The shuffle gathers the two
    // masks into the low lanes.
    auto scale_two = [&](__m128i samples) {
        const __m128d x = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_cvtepi32_pd(samples), factor), low), high);
        const __m128i whole = _mm_cvttpd_epi32(x);
        const __m128d above = _mm_cmpgt_pd(_mm_cvtepi32_pd(whole), x);
        return _mm_add_epi32(whole, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0)));
    };
    for (; i + 16 <= size; i += 16) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Pairing each sample with itself puts it in the upper half of 32 bits, and the arithmetic
        // shift brings it down with its sign.
        const __m128i first = _mm_srai_epi32(_mm_unpacklo_epi16(eight, eight), 16);
        const __m128i second = _mm_srai_epi32(_mm_unpackhi_epi16(eight, eight), 16);
        // The upper pair moved down by unpacking, not by a byte shift: the shift's count must be an immediate,
        // which GCC 12 folds only when optimising (fmt's "Og" pragma leaks through the precompiled header,
        // so -O0 builds take the inline form of the intrinsic).
        const __m128i a = _mm_unpacklo_epi64(scale_two(first), scale_two(_mm_unpackhi_epi64(first, first)));
        const __m128i b = _mm_unpacklo_epi64(scale_two(second), scale_two(_mm_unpackhi_epi64(second, second)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i + 1 < size; i += 2) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[i] | (in[i + 1] << 8)));
        const double scaled = std::floor(sample * gain);
        const auto clamped = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
        const auto bits = static_cast<std::uint16_t>(clamped);
        out[i] = static_cast<std::uint8_t>(bits & 0xFF);
        out[i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
}

}  // namespace

// Volumes over 100 amplify: 50 gives about 0.22, 200 about 4.6.
double volume_gain(double volume) {
    if (volume <= 0) return 0;
    if (volume == 100.0) return 1;
    return std::pow(volume / 100.0, 2.2);
}

void apply_volume(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, double volume) {
    const std::size_t size = std::min(in.size(), out.size());
    if (volume == 100.0) {
        // The spans may overlap, which memmove allows.
        if (in.data() != out.data()) std::memmove(out.data(), in.data(), size);
        return;
    }
    if (volume <= 0) {
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size), std::uint8_t{0});
        return;
    }
    // A send loop offers one volume block after block: the curve is computed again only when it changes.
    thread_local double last_volume = 100.0, last_gain = 1.0;
    // The cached pair belongs to the thread, so streams sharing one at different volumes recompute
    // it whenever the volume alternates.
    if (volume != last_volume) {
        last_gain = std::pow(volume / 100.0, 2.2);
        last_volume = volume;
    }
    scale_samples(in.data(), out.data(), size, last_gain);
}

void apply_volume(std::span<std::uint8_t> block, double volume) { apply_volume(block, block, volume); }

void VolumeFade::change(double target_volume, bool fading, double interval) {
    target = target_volume;
    if (!fading) {
        effective = target;
        blocks_remaining = 0;
        return;
    }
    // Starts from the current volume, so a change during a fade causes no jump. The duration stays
    // within 0.06 to 0.3 s, or 3 to 15 blocks: 100 to 50 at 0.01 s per point asks for 0.5 s and
    // gets 0.3.
    const double seconds = std::min(0.3, std::max(0.06, std::abs(target - effective) * std::max(0.001, interval)));
    blocks_remaining = std::max(1, static_cast<int>(std::nearbyint(seconds / BLOCK_SECONDS)));
}

double VolumeFade::next() {
    if (blocks_remaining > 0) {
        // Dividing the remaining distance by the remaining blocks keeps the steps equal: 100 to 40
        // over 3 blocks gives 80, 60, 40.
        effective += (target - effective) / blocks_remaining;
        --blocks_remaining;
        // Removes rounding residue, since the untouched path needs a volume of exactly 100.
        if (blocks_remaining == 0) effective = target;
    } else {
        effective = target;
    }
    return effective;
}

}  // namespace velmora::playback
