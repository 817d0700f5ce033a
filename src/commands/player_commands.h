#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/command_controller.h"
#include "commands/media_services.h"
#include "commands/quick_settings.h"
#include "teamtalk/types.h"

namespace velmora::commands {

inline constexpr const char* VOLUME_HELP_TEXT = "Informe um volume em número, +10, -10, mudo, normal ou max.";
// The longest seek accepted, either way: a day is longer than anything the bot plays, and the bound keeps
// absurd values (1e300, hundreds of digits) away from the player's position arithmetic.
inline constexpr double MAX_SEEK_SECONDS = 24 * 60 * 60;

// The player's chat commands: v/volume, s/stop, n/next and b/back (on the command workers, since the
// player may resolve a stream first), sf and sb, timer, info, random/rand. They pass the request to the
// player and reply its text.
//
// Handlers capture this object and the player: both must outlive the controller's command table and its
// workers (close the controller first).
class PlayerCommands {
public:
    // The download manager's status for `info`; none: `info` answers the player's status alone.
    using InfoSource = std::function<std::string()>;

    // Registers the commands with `commands`; `random` toggles shuffle through `settings`.
    PlayerCommands(CommandController& commands, PlayerControls& player, QuickSettings& settings,
                   InfoSource download_info = {});

    PlayerCommands(const PlayerCommands&) = delete;
    PlayerCommands& operator=(const PlayerCommands&) = delete;

private:
    std::string volume(std::string_view argument);
    void seek(const teamtalk::TeamTalkUser& user, std::string_view argument, int direction);
    std::string info();
    int normal_volume() const;

    CommandController& commands_;
    PlayerControls& player_;
    QuickSettings& settings_;
    InfoSource download_info_;
};

}  // namespace velmora::commands
