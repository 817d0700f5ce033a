#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "teamtalk/sdk/sdk.h"
#include "util/clock.h"

namespace velmora::teamtalk {

// What the session's loop waits for: the library's events, read by the session's reader thread, the
// wake-up that queued outbound work gives, and the time the next paced command is due. Waiting on all of
// them at once lets a reply queued by a worker leave at once instead of after the library's next event
// wait, and lets the loop handle events (a flood refusal, say) between paced commands.
class EventInbox {
public:
    struct Entry {
        std::uint64_t session = 0;  // the instance the event came from (see TeamTalkClient::session_)
        sdk::Message message;
    };

    // Events kept while the loop is busy. The reader keeps the library's own queue drained (an unpolled
    // library stops its networking), so past this the oldest users' texts are dropped, with a log line:
    // losing a chat text is recoverable, losing a session event (a lost connection, a login) is not.
    static constexpr std::size_t MAX_ENTRIES = 4096;

    void push(Entry entry);
    // Outbound work was queued.
    void wake();
    // Waits until an event is there (answers it), a wake-up came, `deadline` passed on `clock` or a stop
    // was requested (these answer nothing). Without a deadline the wait is not a wait on the clock.
    std::optional<Entry> wait(std::stop_token stop, const util::Clock& clock,
                              std::optional<util::Clock::time_point> deadline);
    std::optional<Entry> wait(std::stop_token stop) { return wait(std::move(stop), *util::steady_clock(), {}); }

    std::size_t size() const;
    // Users' texts dropped because the inbox was full.
    std::size_t dropped() const;

private:
    mutable std::mutex mutex_;  // guards entries_, woken_ and dropped_
    std::condition_variable_any changed_;
    std::deque<Entry> entries_;
    bool woken_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace velmora::teamtalk
