#include "teamtalk/command_pacer.h"

#include <chrono>
#include <string>

#include "logging/logger.h"

namespace velmora::teamtalk {

CommandPacer::CommandPacer(util::ClockPtr clock, double interval_seconds)
    : clock_(clock ? std::move(clock) : util::steady_clock()), interval_(util::Clock::seconds(interval_seconds)) {}

bool CommandPacer::acquire(std::string_view label, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    auto now = clock_->now();
    if (flood_end_ && *flood_end_ > now) {
        double seconds = std::chrono::duration<double>(*flood_end_ - now).count();
        vlog::debug("Aguardando %.2fs antes de %s por proteção contra flood", seconds, std::string(label));
        if (!clock_->sleep_until(*flood_end_, stop)) return false;
    }
    if (last_) {
        auto due = *last_ + interval_;
        if (clock_->now() < due && !clock_->sleep_until(due, stop)) return false;
    }
    last_ = clock_->now();
    return true;
}

void CommandPacer::pause_for_flood() {
    auto end = clock_->now() + util::Clock::seconds(FLOOD_PAUSE_SECONDS);
    if (!flood_end_ || *flood_end_ < end) flood_end_ = end;
}

}  // namespace velmora::teamtalk
