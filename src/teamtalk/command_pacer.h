#pragma once

#include <optional>
#include <string_view>

#include "util/clock.h"

namespace velmora::teamtalk {

// How long the server's flood refusal holds back every command.
inline constexpr double FLOOD_PAUSE_SECONDS = 6.0;

// The command slot: keeps a minimum gap between commands sent to the server and holds them back while a
// flood pause runs. It never waits itself: the session's loop asks when the slot frees, waits for that
// time together with the library's events, and takes the slot when it sends. Used only by the loop
// thread, so it has no lock of its own.
class CommandPacer {
public:
    CommandPacer(util::ClockPtr clock, double interval_seconds);

    // When a command named `label` may go: nothing when the slot is free now, else the end of the flood
    // pause or of the interval since the last command, whichever is later. The first time a pause holds a
    // command back, that is logged.
    std::optional<util::Clock::time_point> hold(std::string_view label);
    // Takes the slot: a command goes now.
    void take();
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
    bool flood_logged_ = false;  // the current pause was logged
};

}  // namespace velmora::teamtalk
