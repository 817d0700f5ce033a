#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

namespace velmora::util {

// The program's one monotonic time source for intervals, deadlines and time-outs (reconnect intervals,
// command pacing, reply waits, menu expiry, the start-up watchdog, start spacing). The program runs on
// `steady_clock()`; tests hand a `ManualClock` to the same code and move time forward instead of
// sleeping. Real-time pacing of audio is the one place that does not use it: there real time is the point.
class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    using Predicate = std::function<bool()>;

    virtual ~Clock() = default;

    virtual time_point now() const = 0;

    // Waits on `cv` until `done()` holds, `deadline` is reached on this clock or `stop` is requested.
    // `lock` is held on entry and on return, and `done` is evaluated under it. Returns `done()`.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            time_point deadline, std::stop_token stop, const Predicate& done) const = 0;

    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, duration length,
                  std::stop_token stop, const Predicate& done) const {
        return wait_until(lock, cv, now() + length, std::move(stop), done);
    }

    // Sleeps until `deadline` or until a stop is requested; true when the deadline came first.
    bool sleep_until(time_point deadline, std::stop_token stop) const;
    bool sleep_for(duration length, std::stop_token stop) const;

    static duration seconds(double value);
};

using ClockPtr = std::shared_ptr<const Clock>;

// The process's monotonic clock.
ClockPtr steady_clock();

// A clock whose time moves only when `advance` is called. Waits on it wake as soon as time passes their
// deadline. Made for tests: `wait_for_waiters` lets a test move time only once a thread is parked.
class ManualClock final : public Clock {
public:
    ManualClock();

    time_point now() const override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, time_point deadline,
                    std::stop_token stop, const Predicate& done) const override;

    void advance(duration length);
    void advance_seconds(double value) { advance(seconds(value)); }

    // Threads waiting on this clock right now.
    std::size_t waiters() const;
    // Blocks (in real time, at most `limit`) until at least `count` threads wait on this clock.
    bool wait_for_waiters(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;  // guards now_ and waiting_
    mutable std::condition_variable waiters_changed_;
    time_point now_;
    // The condition variables of current waits, with how many waits use each.
    mutable std::map<std::condition_variable_any*, std::size_t> waiting_;
};

}  // namespace velmora::util
