// The voice stream: PCM blocks from the player's thread. A shared hold of the instance lock keeps the
// instance alive for the call without waiting for the loop's commands; the stream's own lock orders the
// blocks, the end of a stream and the reset that comes with a new instance.

#include "logging/logger.h"
#include "teamtalk/teamtalk_client.h"

namespace velmora::teamtalk {

bool TeamTalkClient::insert_audio(std::optional<std::span<const std::uint8_t>> pcm, int sample_rate, int channels,
                                  int samples) {
    std::shared_lock lock(instance_mutex_);
    if (!instance_) return false;
    std::lock_guard audio(audio_mutex_);
    if (!pcm) return audio_.end(*instance_);
    return audio_.insert(*instance_, *pcm, sample_rate, channels, samples);
}

bool TeamTalkClient::set_transmitting(bool on) {
    std::shared_lock lock(instance_mutex_);
    std::lock_guard audio(audio_mutex_);
    if (transmitting_ == on) return true;
    if (!instance_) {
        transmitting_ = on;
        return true;
    }
    const char* word = on ? "ativada" : "desativada";
    bool result = false;
    try {
        result = instance_->enable_voice_transmission(on);
        vlog::info("Transmissão de voz TeamTalk %s: resultado=%s", word, result ? "true" : "false");
        // The library changes nothing when it refuses (it does while an inserted stream is active).
        if (!result) vlog::warning("TeamTalk não confirmou a mudança de transmissão de voz para %s", word);
    } catch (...) {
        vlog::exception(logging::Level::error, "Falha ao alterar transmissão de voz TeamTalk para %s", word);
        result = false;
    }
    if (result) transmitting_ = on;
    return result;
}

}  // namespace velmora::teamtalk
