/*
 * Checks PCM blocks, offers them to a TeamTalk instance and keeps the position and counts of the
 * current stream. An offered block is copied to a scratch buffer, and the library gets a pointer
 * to that copy; on acceptance the copy moves into a ring of recent blocks, so the pointer stays
 * valid after the call. Ending a stream moves on to the next stream id, while a reset goes back to
 * id 1; both zero the counts and empty the ring.
 */
#include "teamtalk/audio_stream.h"

#include <utility>

#include "logging/logger.h"

namespace velmora::teamtalk {

namespace {

constexpr std::size_t BYTES_PER_SAMPLE = 2;  // signed 16-bit

bool holds_what_it_claims(std::span<const std::uint8_t> pcm, int channels, int samples) {
    if (channels <= 0 || samples <= 0) return false;
    // Both factors are below 2^31, so the product fits 64 bits.
    const std::uint64_t claimed =
        static_cast<std::uint64_t>(samples) * static_cast<std::uint64_t>(channels) * BYTES_PER_SAMPLE;
    // For example, 960 samples of 2 channels claim 960 × 2 × 2 = 3840 bytes; a block of 3838 or
    // 3842 bytes is refused.
    return claimed == pcm.size();
}

}  // namespace

bool AudioStream::insert(sdk::Instance& instance, std::span<const std::uint8_t> pcm, int sample_rate,
                         int channels, int samples) {
    // A malformed block counts neither as accepted nor as refused, and it leaves the sample index
    // where it was.
    if (!holds_what_it_claims(pcm, channels, samples)) {
        if (!std::exchange(malformed_logged_, true)) {
            vlog::error("Bloco PCM recusado antes do TeamTalk: %d bytes para %d amostras de %d canais (stream_id=%d)",
                        pcm.size(), samples, channels, stream_id_);
        }
        return false;
    }
    scratch_.assign(pcm.begin(), pcm.end());
    sdk::AudioBlock block;
    block.stream_id = stream_id_;
    block.sample_rate = sample_rate;
    block.channels = channels;
    block.raw_audio = scratch_.data();
    block.samples = samples;
    block.sample_index = sample_index_;
    block.stream_types = sdk::STREAMTYPE_VOICE;
    bool accepted = instance.insert_audio_block(&block);
    if (accepted) {
        ++accepted_;
        if (accepted_ == 1) {
            vlog::info("Primeiro bloco PCM aceito pelo TeamTalk: stream_id=%d sample_rate=%d channels=%d samples=%d",
                       stream_id_, sample_rate, channels, samples);
        }
        // Modulo 2^32 by unsigned arithmetic.
        sample_index_ += static_cast<std::uint32_t>(samples);
        // Keep the accepted copy; the slot's old buffer becomes the next scratch.
        ring_[ring_next_].swap(scratch_);
        // The swap exchanges the vectors' storage without moving the bytes, so the address given
        // to the library now belongs to the ring. Once the ring is full, the next slot is the
        // oldest one: a copy leaves the ring when the 256th block after it is accepted.
        ring_next_ = (ring_next_ + 1) % RING_SIZE;
        if (ring_count_ < RING_SIZE) ++ring_count_;
    } else {
        ++refused_;
        // Logs refusals 1, 500, 1000 and so on, so a library that keeps refusing does not flood
        // the log.
        if (refused_ == 1 || refused_ % REFUSAL_LOG_EVERY == 0) {
            vlog::warning("TeamTalk recusou bloco PCM: stream_id=%d recusados=%d aceitos=%d sample_index=%d samples=%d",
                          stream_id_, refused_, accepted_, sample_index_, samples);
        }
    }
    return accepted;
}

bool AudioStream::end(sdk::Instance& instance) {
    // The null block tells the library that the stream is over. The state below moves on even when
    // the answer is false, so the next block starts under a new id either way.
    bool result = instance.insert_audio_block(nullptr);
    vlog::info("Transmissão PCM encerrada no TeamTalk: stream_id=%d aceitos=%d recusados=%d resultado=%s",
               stream_id_, accepted_, refused_, result ? "true" : "false");
    // After 2147483647 the id returns to 1, which avoids signed overflow and skips 0.
    stream_id_ = stream_id_ >= MAX_STREAM_ID ? 1 : stream_id_ + 1;
    sample_index_ = 0;
    accepted_ = 0;
    refused_ = 0;
    malformed_logged_ = false;
    clear_ring();
    return result;
}

void AudioStream::reset() {
    stream_id_ = 1;
    sample_index_ = 0;
    accepted_ = 0;
    refused_ = 0;
    malformed_logged_ = false;
    clear_ring();
}

void AudioStream::position_for_test(int stream_id, std::uint32_t sample_index) {
    stream_id_ = stream_id;
    sample_index_ = sample_index;
}

void AudioStream::clear_ring() {
    // The buffers keep their storage for the next stream; only their contents stop counting.
    for (auto& buffer : ring_) buffer.clear();
    ring_next_ = 0;
    ring_count_ = 0;
}

}  // namespace velmora::teamtalk
