/*
 * Works out when the next command may go from two times on one clock: the last command plus the
 * interval, and the end of a flood pause. Asking does not reserve the slot, so the caller must
 * take it when it sends, or the interval is not counted from that command.
 */
#include "teamtalk/command_pacer.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "logging/logger.h"

namespace velmora::teamtalk {

CommandPacer::CommandPacer(util::ClockPtr clock, double interval_seconds)
    : clock_(clock ? std::move(clock) : util::steady_clock()), interval_(util::Clock::seconds(interval_seconds)) {}

std::optional<util::Clock::time_point> CommandPacer::hold(std::string_view label) {
    const auto now = clock_->now();
    std::optional<util::Clock::time_point> free_at;
    // With the last command at 10.0 s, an interval of 0.5 s and now at 10.2 s, this gives 10.5 s;
    // a flood pause ending at 16.0 s then moves the answer to 16.0 s.
    if (last_ && *last_ + interval_ > now) free_at = *last_ + interval_;
    if (flood_end_ && *flood_end_ > now) {
        free_at = std::max(free_at.value_or(*flood_end_), *flood_end_);
        if (!flood_logged_) {
            flood_logged_ = true;
            double seconds = std::chrono::duration<double>(*flood_end_ - now).count();
            vlog::debug("Aguardando %.2fs antes de %s por proteção contra flood", seconds, std::string(label));
        }
    }
    return free_at;
}

void CommandPacer::take() { last_ = clock_->now(); }

void CommandPacer::pause_for_flood() {
    auto end = clock_->now() + util::Clock::seconds(FLOOD_PAUSE_SECONDS);
    // The pause is replaced by a later end, not added to, and the extended pause may be logged
    // once more.
    if (!flood_end_ || *flood_end_ < end) {
        flood_end_ = end;
        flood_logged_ = false;
    }
}

}  // namespace velmora::teamtalk
