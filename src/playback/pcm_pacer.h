#pragma once
// The clock that every player's send loop runs on: one thread for the whole process that wakes once per 20 ms tick and
// offers the next block of every playing stream, instead of one sleeping thread per stream. A wake-up costs more than
// the work of a block, so sharing it is what keeps a playing stream cheap; and all streams on one grid means
// one wake-up serves them all.
//
// A task is a step function: called with the current time, it does one non-blocking pass and answers when it wants to
// be called again (on the grid, or a couple of milliseconds later to retry), or nothing when it is done. Steps run on
// the pacer's thread without any pacer lock held, one after the other, so a step must never block: it may take short
// locks, never wait for another thread's work.
//
// Nor does the thread wait for the log: it is marked real-time for the logger (logging/logger.h), so its records go
// to the asynchronous writer and its traces stay unresolved. A task names the profile it serves: its records carry
// "VelmoraPCMPacer-{label}", and the profile's journal shows them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "util/clock.h"

namespace velmora::playback {

class PcmPacer {
public:
    using Clock = std::chrono::steady_clock;
    using Step = std::function<std::optional<Clock::time_point>(Clock::time_point now)>;

    static constexpr Clock::duration TICK = std::chrono::milliseconds(20);
    static constexpr const char* THREAD_NAME = "VelmoraPCMPacer";

    // The process-wide pacer; its thread starts with the first task.
    static PcmPacer& shared();

    // `clock` is the steady clock but in tests, which hand a manual one to check the grid step by step.
    explicit PcmPacer(util::ClockPtr clock = util::steady_clock()) : clock_(std::move(clock)) {}
    // Stops the thread; tasks still waiting are dropped (their step functions are destroyed unfinished).
    ~PcmPacer();
    PcmPacer(const PcmPacer&) = delete;
    PcmPacer& operator=(const PcmPacer&) = delete;

    // Runs `step` as soon as possible, then whenever it asks. `label` (the profile's instance name) names the task
    // in the records logged by its steps.
    void add(Step step, const std::string& label = {});
    // Tasks waiting for their next step (the one running, if any, excluded).
    std::size_t waiting() const;

    // The tick of the process-wide grid nearest to `at`.
    static Clock::time_point nearest_tick(Clock::time_point at);

private:
    static constexpr int MAX_PASSES_AT_ONCE = 8;
    // SCHED_FIFO priority of the pacing thread where allowed: low, above every ordinary thread.
    static constexpr int REALTIME_PRIORITY = 5;

    struct Task {
        Step step;
        std::string log_name;  // the thread name its records carry
    };

    void run(const std::stop_token& stop);

    const util::ClockPtr clock_;
    mutable std::mutex mutex_;  // guards tasks_ and the start of thread_
    std::condition_variable_any changed_;
    std::multimap<Clock::time_point, Task> tasks_;
    std::jthread thread_;
};

}  // namespace velmora::playback
