#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/clock.h"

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

    // Waiter side: the answer, or nothing when the deadline (on `clock`) passed or the session stopped first.
    std::optional<T> wait(const util::Clock& clock, util::Clock::time_point deadline, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        const auto answered = [&] { return state_ == State::answered; };
        clock.wait_until(lock, changed_, deadline, stop, answered);
        if (state_ == State::claimed) {
            // The loop is inside the library call; its answer follows at once. A stop does not end this
            // wait: the loop puts its answer whether or not the session is stopping.
            clock.wait_for(lock, changed_, CLAIMED_GRACE, std::stop_token{}, answered);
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
