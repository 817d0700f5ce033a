#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "teamtalk/sdk/sdk.h"

namespace velmora::teamtalk::local {

// The events waiting for one client of the local server. The server pushes (under its own lock, so the
// order is always server lock, then queue lock); the client's owner pops, waiting on a condition variable.
class EventQueue {
public:
    void push(sdk::Message message);
    // The next event, waiting at most `wait_ms` (negative: forever); nothing when the wait ran out.
    std::optional<sdk::Message> pop(int wait_ms);
    // What is waiting, oldest first, without taking it.
    std::vector<sdk::Message> snapshot() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<sdk::Message> messages_;
};

}  // namespace velmora::teamtalk::local
