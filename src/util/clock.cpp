#include "util/clock.h"

#include "util/loop_guard.h"

namespace velmora::util {

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, time_point deadline,
                    std::stop_token stop, const Predicate& done) const override {
        return cv.wait_until(lock, stop, deadline, done);
    }
};

// A manual clock's notification can slip in between a waiter's look at the time and its wait; waiting
// in short real-time slices bounds what such a miss costs.
constexpr std::chrono::milliseconds MANUAL_WAIT_SLICE{20};

}  // namespace

bool Clock::sleep_until(time_point deadline, std::stop_token stop) const {
    check_not_on_session_loop("Clock::sleep_until");
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wait_until(lock, wake, deadline, stop, [] { return false; });
    return !stop.stop_requested();
}

bool Clock::sleep_for(duration length, std::stop_token stop) const { return sleep_until(now() + length, stop); }

Clock::duration Clock::seconds(double value) {
    return std::chrono::duration_cast<duration>(std::chrono::duration<double>(value));
}

ClockPtr steady_clock() {
    static const ClockPtr clock = std::make_shared<SteadyClock>();
    return clock;
}

// Starts well away from zero so that `now() - some interval` never goes below the epoch.
ManualClock::ManualClock() : now_(time_point{} + std::chrono::hours(24)) {}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             time_point deadline, std::stop_token stop, const Predicate& done) const {
    {
        std::lock_guard guard(mutex_);
        ++waiting_[&cv];
        waiters_changed_.notify_all();
    }
    bool result = false;
    while (true) {
        if (done()) {
            result = true;
            break;
        }
        if (stop.stop_requested() || now() >= deadline) break;
        cv.wait_for(lock, stop, MANUAL_WAIT_SLICE, [&] { return done() || now() >= deadline; });
    }
    {
        std::lock_guard guard(mutex_);
        auto it = waiting_.find(&cv);
        if (--it->second == 0) waiting_.erase(it);
        waiters_changed_.notify_all();
    }
    return result;
}

void ManualClock::advance(duration length) {
    std::lock_guard lock(mutex_);
    now_ += length;
    // Held while notifying: a waiter unregisters its condition variable under this lock, so every
    // pointer here stays valid.
    for (auto& [cv, count] : waiting_) cv->notify_all();
}

std::size_t ManualClock::waiters() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [cv, count] : waiting_) total += count;
    return total;
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return waiters_changed_.wait_for(lock, limit, [&] {
        std::size_t total = 0;
        for (const auto& [cv, n] : waiting_) total += n;
        return total >= count;
    });
}

}  // namespace velmora::util
