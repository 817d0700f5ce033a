#pragma once

// Moves a manual clock for a session that runs on it. Time moves by one step whenever every thread that
// can make progress waits on the clock: by default one (the session's loop, waiting out its pacing, a
// flood pause or a reconnect interval). A test that waits for a reply of the loop counts that wait in with
// `waiting`, so time never runs past a reply the loop is about to give; a wait that is meant to run out
// while the loop is idle is not counted, so time moves while it alone waits. Virtual time only ever moves
// while those threads are parked, so what a test measures on the clock does not depend on the machine's
// load.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "util/clock.h"

namespace velmora::testing {

class TimeTicker {
public:
    explicit TimeTicker(std::shared_ptr<util::ManualClock> clock,
                        util::Clock::duration step = std::chrono::milliseconds(50))
        : clock_(std::move(clock)), step_(step), thread_([this](std::stop_token stop) { tick(stop); }) {}

    ~TimeTicker() {
        thread_.request_stop();
        changed_.notify_all();
    }
    TimeTicker(const TimeTicker&) = delete;
    TimeTicker& operator=(const TimeTicker&) = delete;

    // While paused, time moves only when the test advances the clock itself.
    void pause() { set_paused(true); }
    void resume() { set_paused(false); }

    // While the answer lives, `count` more threads of the test wait on the clock.
    class Waiting {
    public:
        Waiting(TimeTicker& ticker, std::size_t count) : ticker_(ticker), count_(count) { ticker_.add(count_); }
        ~Waiting() { ticker_.add(-static_cast<std::ptrdiff_t>(count_)); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        TimeTicker& ticker_;
        std::size_t count_;
    };
    [[nodiscard]] Waiting waiting(std::size_t count = 1) { return Waiting(*this, count); }

private:
    void set_paused(bool paused) {
        {
            std::lock_guard lock(mutex_);
            paused_ = paused;
        }
        changed_.notify_all();
    }

    void add(std::ptrdiff_t count) {
        std::lock_guard lock(mutex_);
        extra_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(extra_) + count);
    }

    void tick(std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::size_t parked = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, stop, [&] { return !paused_; });
                parked = 1 + extra_;
            }
            if (stop.stop_requested()) return;
            // Re-reads the count at least every 10 ms, as the test's own waits come and go.
            if (!clock_->wait_for_waiters(parked, std::chrono::milliseconds(10))) continue;
            {
                // Under the lock, so that no step is taken once `pause` has returned.
                std::lock_guard lock(mutex_);
                if (paused_ || clock_->waiters() < 1 + extra_) continue;
                clock_->advance(step_);
            }
            // Lets the threads this step woke act before time moves again.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::shared_ptr<util::ManualClock> clock_;
    const util::Clock::duration step_;
    std::mutex mutex_;  // guards paused_ and extra_
    std::condition_variable_any changed_;
    bool paused_ = false;
    std::size_t extra_ = 0;
    std::jthread thread_;  // last: starts once everything above exists
};

}  // namespace velmora::testing
