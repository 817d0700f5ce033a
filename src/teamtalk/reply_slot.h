#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "teamtalk/session_clock.h"

namespace velmora::teamtalk {

// The answer to one request that another thread waits for while the loop carries it out. Shared by the
// waiter and the queued action, so either side may leave first.
//
// Claiming closes the race between a waiter that gives up and a loop that is about to act: the loop
// claims just before it touches the server; once claimed, the waiter takes the answer even a moment after
// its deadline, and a waiter that gave up first makes the claim fail, so nothing is done for nobody.
template <typename T>
class ReplySlot {
public:
    // Loop side: false when the waiter has already given up.
    bool claim() {
        std::lock_guard lock(mutex_);
        if (state_ == State::abandoned) return false;
        if (state_ == State::open) state_ = State::claimed;
        return true;
    }

    // Loop side: hands over the answer (ignored when the waiter is gone).
    void put(T value) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::abandoned || state_ == State::answered) return;
            value_ = std::move(value);
            state_ = State::answered;
        }
        changed_.notify_all();
    }

    // Waiter side: the answer, or nothing when the deadline passed or the session stopped first.
    std::optional<T> wait(const SessionClock& clock, SessionClock::time_point deadline, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, stop, clock.real_time(deadline), [&] { return state_ == State::answered; });
        if (state_ == State::claimed) {
            // The loop is inside the library call; its answer follows at once.
            changed_.wait_for(lock, CLAIMED_GRACE, [&] { return state_ == State::answered; });
        }
        if (state_ == State::answered) return std::move(value_);
        state_ = State::abandoned;
        return std::nullopt;
    }

private:
    enum class State { open, claimed, answered, abandoned };
    static constexpr std::chrono::seconds CLAIMED_GRACE{5};

    std::mutex mutex_;  // guards state_ and value_
    std::condition_variable_any changed_;
    State state_ = State::open;
    std::optional<T> value_;
};

}  // namespace velmora::teamtalk
