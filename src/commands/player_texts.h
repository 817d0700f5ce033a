#pragma once
// What the player's answers and state say to users.
#include <string>

#include "playback/bot_player.h"

namespace velmora::commands {

// "Reprodução pausada.", "Nada está tocando." and the other answers of the player's controls.
std::string control_text(playback::ControlAnswer answer);
// "Reproduzindo: {title}" after a move, else the control's text.
std::string move_text(const playback::MoveAnswer& move);
std::string volume_text(int volume);
// "1:02:03" from one hour on, else "2:03"; whole seconds, never below 0.
std::string format_media_time(double seconds);
// `timer`: "Tempo: 1:05 de 3:20.", or only the position when the length is unknown.
std::string time_text(const playback::PlaybackStatus& status);
// `info`: the lines about what plays.
std::string info_text(const playback::PlaybackStatus& status);

}  // namespace velmora::commands
