#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/clock.h"

namespace velmora::util {

// One thread that runs short tasks at their deadlines: menu expiry, start-up watchdogs. The schedule is
// ordered by deadline; the thread sleeps on a condition variable until the earliest one, and ends when
// nothing is scheduled, so a quiet timer costs no wake-up and no thread at all. The next task scheduled
// starts a thread again.
//
// A task runs on the timer's thread under the name it was scheduled with (the per-profile log selects
// records by thread name), and must be short and never wait: every later task waits behind it. A task
// that throws is logged and contained. Tasks of the same deadline run in the order they were scheduled.
//
// Locking: one mutex guards the schedule; tasks run without it and their captures are released without
// it, so a task may schedule, cancel or stop. `cancel` never waits: a task that has already started
// runs to its end, so what it touches must be held by the task (a weak or shared pointer) and checked.
class Timer {
public:
    using Id = std::uint64_t;  // 0 is never a task
    using Task = std::function<void()>;

    explicit Timer(std::string thread_name = "VelmoraBotTimer", ClockPtr clock = steady_clock());
    ~Timer();  // stop()
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Runs `task` once `clock` reaches `deadline` (at once when it has passed), on a thread named
    // `name`. Answers its id, or 0 (the task dropped) once the timer is stopped.
    Id schedule_at(Clock::time_point deadline, std::string name, Task task);
    Id schedule_after(Clock::duration delay, std::string name, Task task);
    // Removes a task that has not started; true when it will never run. Never waits.
    bool cancel(Id id);

    // Drops every scheduled task, waits for a running one (unless called from it) and ends the thread.
    // Later schedules are refused. Repeatable.
    void stop();

    std::size_t pending() const;
    const ClockPtr& clock() const { return clock_; }

    // The process's timer on the steady clock, started at its first use.
    static std::shared_ptr<Timer> shared();
    // Stops the process's timer; a later `shared` makes a new one.
    static void shutdown_shared();
    // The timer for work on `clock`: the process's one for the steady clock, a new one for any other
    // (a test's manual clock), which its owner stops. `owned` tells which.
    static std::shared_ptr<Timer> for_clock(const ClockPtr& clock, bool& owned);

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    const ClockPtr clock_;
    std::shared_ptr<State> state_;  // also held by the thread
};

}  // namespace velmora::util
