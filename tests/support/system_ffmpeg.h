#pragma once
// Player options that take the system's FFmpeg (Debian's package), as the bots of the tests run it.
#include <optional>
#include <string>

#include "playback/bot_player.h"

namespace velmora::testing {

inline playback::PlayerOptions system_ffmpeg() {
    playback::PlayerOptions options;
    options.ffmpeg.getenv = [](const std::string& name) -> std::optional<std::string> {
        if (name == "VELMORA_BOT_FFMPEG") return "/usr/bin/ffmpeg";
        return std::nullopt;
    };
    return options;
}

}  // namespace velmora::testing
