#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "util/clock.h"

namespace velmora::teamtalk {

// How long the server's flood refusal holds back every command.
inline constexpr double FLOOD_PAUSE_SECONDS = 6.0;

// The command slot: keeps a minimum gap between commands sent to the server and holds them back while a
// flood pause runs. Used only by the session's loop thread, so it has no lock of its own.
class CommandPacer {
public:
    CommandPacer(util::ClockPtr clock, double interval_seconds);

    // Waits for the slot (flood pause first, then the rest of the interval) and takes it. False when a
    // stop was requested meanwhile: the command must not be sent.
    bool acquire(std::string_view label, std::stop_token stop);
    // Starts or extends the flood pause to at least FLOOD_PAUSE_SECONDS from now.
    void pause_for_flood();

    util::Clock::duration interval() const { return interval_; }
    std::optional<util::Clock::time_point> flood_pause_end() const { return flood_end_; }
    std::optional<util::Clock::time_point> last_command() const { return last_; }

private:
    util::ClockPtr clock_;
    util::Clock::duration interval_;
    std::optional<util::Clock::time_point> last_;
    std::optional<util::Clock::time_point> flood_end_;
};

}  // namespace velmora::teamtalk
