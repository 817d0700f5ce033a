#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "teamtalk/sdk/sdk.h"

namespace velmora::teamtalk {

// What the session's loop waits for: the library's events, read by the session's reader thread, and the
// wake-up that queued outbound work gives. Waiting on both at once lets a reply queued by a worker leave at
// once instead of after the library's next event wait.
class EventInbox {
public:
    struct Entry {
        std::uint64_t session = 0;  // the instance the event came from (see TeamTalkClient::session_)
        sdk::Message message;
    };

    void push(Entry entry);
    // Outbound work was queued.
    void wake();
    // Waits until an event is there (answers it), a wake-up came or a stop was requested (answers nothing).
    std::optional<Entry> wait(std::stop_token stop);

private:
    std::mutex mutex_;  // guards entries_ and woken_
    std::condition_variable_any changed_;
    // Unbounded, like the library's own queue that it replaces: the reader keeps that one drained, as an
    // unpolled library stops its networking.
    std::deque<Entry> entries_;
    bool woken_ = false;
};

}  // namespace velmora::teamtalk
