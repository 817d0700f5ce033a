// The voice stream: PCM blocks from the player's thread, under the audio lock that also covers the
// replacement of the library instance.

#include "logging/logger.h"
#include "teamtalk/teamtalk_client.h"

namespace velmora::teamtalk {

bool TeamTalkClient::insert_audio(std::optional<std::span<const std::uint8_t>> pcm, int sample_rate, int channels,
                                  int samples) {
    std::lock_guard lock(audio_mutex_);
    if (!instance_) return false;
    if (!pcm) return audio_.end(*instance_);
    return audio_.insert(*instance_, *pcm, sample_rate, channels, samples);
}

void TeamTalkClient::set_transmitting(bool on) {
    std::lock_guard lock(audio_mutex_);
    if (transmitting_ == on) return;
    const char* word = on ? "ativada" : "desativada";
    if (instance_) {
        try {
            bool result = instance_->enable_voice_transmission(on);
            vlog::info("Transmissão de voz TeamTalk %s: resultado=%s", word, result ? "true" : "false");
            if (!result) vlog::warning("TeamTalk não confirmou a mudança de transmissão de voz para %s", word);
        } catch (...) {
            vlog::exception(logging::Level::error, "Falha ao alterar transmissão de voz TeamTalk para %s", word);
        }
    }
    transmitting_ = on;
}

}  // namespace velmora::teamtalk
