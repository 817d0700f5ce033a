#include "commands/player_commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "logging/logger.h"
#include "util/text.h"

namespace velmora::commands {

namespace {

using teamtalk::TeamTalkUser;

constexpr int DEFAULT_NORMAL_VOLUME = 50;
// Digit strings are read up to this value and no further: it is far beyond any volume, and it keeps
// "current ± number" exact in a long long whatever the user typed.
constexpr long long VOLUME_NUMBER_CAP = 1'000'000'000'000LL;

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long long read_digits_capped(std::string_view digits) {
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value >= VOLUME_NUMBER_CAP) return VOLUME_NUMBER_CAP;
    }
    return value;
}

std::optional<long long> preset_volume(const std::string& word, int maximum, int normal) {
    if (word == "mudo") return 0;
    if (word == "baixo") return 25;
    if (word == "medio" || word == "médio") return 50;
    if (word == "normal") return normal;
    if (word == "alto") return 80;
    if (word == "max" || word == "maximo" || word == "máximo") return maximum;
    return std::nullopt;
}

// The volume to ask the player for, or none when the argument is no volume. Targets are bounded to
// ±maximum: beyond that the player's own limiting gives the same volume (−15 still reaches it as −15),
// and the bound keeps any digit string representable.
std::optional<int> volume_target(const std::string& word, int current, int maximum, int normal) {
    const long long limit = std::max(0, maximum);
    std::optional<long long> target = preset_volume(word, maximum, normal);
    if (!target && word.size() > 1 && (word.front() == '+' || word.front() == '-') &&
        all_digits(std::string_view(word).substr(1))) {
        const long long amount = read_digits_capped(std::string_view(word).substr(1));
        target = word.front() == '+' ? current + amount : current - amount;
    } else if (!target && all_digits(word)) {
        target = read_digits_capped(word);
    }
    if (!target) return std::nullopt;
    return static_cast<int>(std::clamp(*target, -limit, limit));
}

std::optional<double> seek_seconds(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // from_chars also reads "inf" and "nan"; neither is a position.
    if (!std::isfinite(value) || std::fabs(value) > MAX_SEEK_SECONDS) return std::nullopt;
    return value;
}

}  // namespace

PlayerCommands::PlayerCommands(CommandController& commands, PlayerControls& player, QuickSettings& settings,
                               InfoSource download_info)
    : commands_(commands), player_(player), settings_(settings), download_info_(std::move(download_info)) {
    CommandHost& host = commands_.host();
    commands_.register_command({"v", "volume"}, [this, &host](const TeamTalkUser& user, const std::string& argument) {
        host.reply(user, volume(argument));
    });
    commands_.register_command({"s", "stop"}, [this, &host](const TeamTalkUser& user, const std::string&) {
        host.reply(user, player_.stop());
    });
    // The player may resolve a stream before it moves, so these wait on a worker.
    commands_.register_command({"n", "next"}, [this](const TeamTalkUser& user, const std::string&) {
        commands_.submit_reply(user, "command next", [&player = player_](std::stop_token) { return player.next(); });
    });
    commands_.register_command({"b", "back"}, [this](const TeamTalkUser& user, const std::string&) {
        commands_.submit_reply(user, "command back",
                               [&player = player_](std::stop_token) { return player.previous(); });
    });
    commands_.register_command({"sf"}, [this](const TeamTalkUser& user, const std::string& argument) {
        seek(user, argument, +1);
    });
    commands_.register_command({"sb"}, [this](const TeamTalkUser& user, const std::string& argument) {
        seek(user, argument, -1);
    });
    commands_.register_command({"timer"}, [this, &host](const TeamTalkUser& user, const std::string&) {
        host.reply(user, player_.time_status());
    });
    commands_.register_command({"info"}, [this, &host](const TeamTalkUser& user, const std::string&) {
        host.reply(user, info());
    });
    commands_.register_command({"random", "rand"}, [this, &host](const TeamTalkUser& user, const std::string&) {
        host.reply(user, settings_.toggle_player_option("shuffle", SHUFFLE_LABEL));
    });
}

std::string PlayerCommands::volume(std::string_view argument) {
    const std::string word = util::casefold(util::trim(argument));
    const int current = player_.volume();
    if (word.empty()) return "Volume: " + std::to_string(current) + "%.";
    const std::optional<int> target = volume_target(word, current, player_.maximum_volume(), normal_volume());
    if (!target) return VOLUME_HELP_TEXT;
    return player_.change_volume(*target);
}

void PlayerCommands::seek(const TeamTalkUser& user, std::string_view argument, int direction) {
    const std::string text = util::trim(argument);
    double step = 0;
    if (text.empty()) {
        step = player_.seek_step();
    } else if (const std::optional<double> seconds = seek_seconds(text)) {
        step = *seconds;
    } else {
        // A typo is no failure of the bot: the answer is the failed-command text, without the error event.
        vlog::debug("Seek step '%s' from user %d is no number of seconds", text, user.id);
        commands_.host().reply(user, COMMAND_FAILED_TEXT);
        return;
    }
    commands_.host().reply(user, player_.seek(direction * step));
}

std::string PlayerCommands::info() {
    std::string text = player_.info_status();
    if (download_info_) {
        std::string downloads = download_info_();
        if (!downloads.empty()) text += (text.empty() ? "" : "\n\n") + downloads;
    }
    return text;
}

int PlayerCommands::normal_volume() const {
    const config::BotConfig config = commands_.host().config();
    if (!config.has_section("player")) return DEFAULT_NORMAL_VOLUME;
    const double value = config.section("player").number("default_volume", DEFAULT_NORMAL_VOLUME);
    // Bounded before the conversion; volume_target bounds it to the maximum afterwards.
    if (!std::isfinite(value)) return DEFAULT_NORMAL_VOLUME;
    return static_cast<int>(std::clamp(value, -1e9, 1e9));
}

}  // namespace velmora::commands
