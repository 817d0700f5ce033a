#pragma once

#include <string>

#include "config/bot_config.h"

namespace velmora::commands {

inline constexpr const char* DEFAULT_ACTIVATION_COMMAND = "@velmora";

// `interaction`.`channel_activation_command` trimmed, or "@velmora" when empty or absent.
std::string activation_command(const config::BotConfig& config);
// Whether `interaction`.`mode`, case-folded, is "channel" (anything else, or nothing, is private mode).
bool channel_mode(const config::BotConfig& config);

// The reply to h/help for this profile; `administrative` adds the administrators' commands.
std::string help_text(const config::BotConfig& config, bool administrative);

}  // namespace velmora::commands
