/*
 * Turns loosely typed JSON settings into the values the session uses. as_number() takes numbers
 * and numeric strings alike; the interval readers fall back to a default, while the required_
 * readers throw through invalid().
 */
#include "teamtalk/session_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "teamtalk/sdk/sdk.h"
#include "teamtalk/types.h"
#include "util/text.h"

namespace velmora::teamtalk {

namespace {

std::optional<double> as_number(const config::Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        std::string text = util::trim(value.get<std::string>());
        double parsed = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The end check refuses trailing text such as "10s". "inf" and "nan" do parse, so callers
        // test isfinite() themselves.
        if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return parsed;
    }
    return std::nullopt;
}

[[noreturn]] void invalid(const char* key) {
    throw TeamTalkError(std::string("Configuração TeamTalk inválida: o valor de ") + key + " não é aceito.");
}

}  // namespace

double command_interval_seconds(const config::Json& value) {
    std::optional<double> seconds = as_number(value);
    if (!seconds || *seconds == 0 || !std::isfinite(*seconds)) return DEFAULT_COMMAND_INTERVAL_SECONDS;
    // A negative value is a number, so -5 gives the minimum 0.12 and not the default 0.35.
    return std::max(*seconds, MINIMUM_COMMAND_INTERVAL_SECONDS);
}

int reconnect_interval_seconds(const config::Json& value) {
    std::optional<double> seconds = as_number(value);
    if (!seconds || !std::isfinite(*seconds)) return DEFAULT_RECONNECT_SECONDS;
    // Whole seconds, as the setting is documented; a huge value is capped, so it never overflows a wait.
    double whole = std::trunc(std::clamp(*seconds, -1.0, static_cast<double>(MAXIMUM_RECONNECT_SECONDS)));
    // Truncation comes first: 0.9 becomes 0 and so the default 10, while -7 is clamped to -1 and
    // ends as 1 second.
    if (whole == 0) return DEFAULT_RECONNECT_SECONDS;
    return std::max(1, static_cast<int>(whole));
}

int status_mode_for_gender(const std::string& gender) {
    std::string folded = util::casefold(util::trim(gender));
    if (folded == "male") return sdk::STATUS_MALE;
    if (folded == "female") return sdk::STATUS_FEMALE;
    return sdk::STATUS_NEUTRAL;
}

std::optional<int> channel_id_from_setting(const std::string& channel) {
    if (channel.empty() || !std::all_of(channel.begin(), channel.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int id = 0;
    auto [end, error] = std::from_chars(channel.data(), channel.data() + channel.size(), id);
    // The text is all digits here, so only overflow fails: "99999999999" gives 0.
    if (error != std::errc() || end != channel.data() + channel.size()) return 0;
    return id;
}

std::string required_text(const config::ConfigSection& settings, const char* key) {
    config::Json value = settings.get(key);
    if (value.is_string()) return value.get<std::string>();
    // A number typed without quotes is accepted as its JSON text, so 1234 becomes "1234".
    if (value.is_number()) return value.dump();
    invalid(key);
}

int required_int(const config::ConfigSection& settings, const char* key) {
    std::optional<double> number = as_number(settings.get(key));
    // The range is checked before the cast, because converting a double outside int's range is
    // undefined. Fractions are cut: 1.9 gives 1.
    if (!number || !std::isfinite(*number) || *number < -2147483648.0 || *number > 2147483647.0) invalid(key);
    return static_cast<int>(*number);
}

bool required_bool(const config::ConfigSection& settings, const char* key) {
    config::Json value = settings.get(key);
    if (value.is_boolean()) return value.get<bool>();
    // Only whole JSON numbers count, so 1.0 ends in invalid().
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_string()) {
        std::string folded = util::casefold(util::trim(value.get<std::string>()));
        if (folded == "true" || folded == "1" || folded == "yes" || folded == "sim") return true;
        if (folded == "false" || folded == "0" || folded == "no" || folded == "não" || folded.empty()) return false;
    }
    invalid(key);
}

}  // namespace velmora::teamtalk
