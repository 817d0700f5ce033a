#pragma once

// How the session reads its values from the profile's live `teamtalk` section. Every reader takes the
// section at the moment of use, so a manager's change is seen at the next connection, status or pause.

#include <optional>
#include <string>

#include "config/bot_config.h"

namespace velmora::teamtalk {

inline constexpr double DEFAULT_COMMAND_INTERVAL_SECONDS = 0.35;
inline constexpr double MINIMUM_COMMAND_INTERVAL_SECONDS = 0.12;
inline constexpr int DEFAULT_RECONNECT_SECONDS = 10;
inline constexpr int MAXIMUM_RECONNECT_SECONDS = 86400;

// `teamtalk_command_interval_seconds`: 0.35 when absent, zero, empty or not a number; never below 0.12.
double command_interval_seconds(const config::Json& value);
// `reconnect_seconds` as whole seconds: 10 when zero, empty or not a number; at least 1 and at most a day.
// The one rule for every wait between connection attempts (the first connection's and the session's).
int reconnect_interval_seconds(const config::Json& value);
// Status mode of a `gender` value: male 0, female 256, anything else neutral (4096).
int status_mode_for_gender(const std::string& gender);
// The configured `channel` as an id when it is made of decimal digits only; nothing when it is a path.
// Digits beyond the id range give id 0, which the server refuses.
std::optional<int> channel_id_from_setting(const std::string& channel);

// Values without a default: a missing key is config::MissingKeyError, a value of the wrong kind a
// TeamTalkError naming the key.
std::string required_text(const config::ConfigSection& settings, const char* key);
int required_int(const config::ConfigSection& settings, const char* key);
bool required_bool(const config::ConfigSection& settings, const char* key);

}  // namespace velmora::teamtalk
