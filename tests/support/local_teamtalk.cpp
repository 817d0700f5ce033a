/*
 * Reads events from a client instance on behalf of tests. collect_until pulls messages until a
 * predicate or a deadline stops it, and command_result builds on it to reduce the events of one
 * command to a single error number.
 */
#include "support/local_teamtalk.h"

#include <atomic>

namespace velmora::testing {

using teamtalk::sdk::ClientEvent;
using teamtalk::sdk::Message;

int unique_local_port() {
    // The first call answers 20000, the next 20001; the atomic counter keeps threads from getting
    // the same number.
    static std::atomic<int> next{20000};
    return next++;
}

std::vector<Message> collect_until(teamtalk::sdk::Instance& instance, const std::function<bool(const Message&)>& stop,
                                   std::chrono::milliseconds timeout) {
    std::vector<Message> seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Worked out anew for each message, so a steady stream of events cannot stretch the total
        // timeout. The deadline may pass after the loop test, hence the clamp to 0 below.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto message = instance.get_message(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (!message) break;
        seen.push_back(*message);
        if (stop(*message)) break;
    }
    return seen;
}

bool finished(const Message& message, int command_id) {
    return message.event == ClientEvent::cmd_processing && !message.active && message.source == command_id;
}

bool is_event(const Message& message, ClientEvent event) { return message.event == event; }

int command_result(teamtalk::sdk::Instance& instance, int command_id, std::chrono::milliseconds timeout) {
    int error = 0;
    bool done = false;
    for (const auto& message : collect_until(instance, [&](const Message& m) { return finished(m, command_id); }, timeout)) {
        // An error event does not end the reading; its number is kept until the finished event
        // arrives. Without that event the answer is -1, even if an error was seen.
        if (message.event == ClientEvent::cmd_error && message.source == command_id) {
            error = std::get<teamtalk::sdk::ClientErrorMsg>(message.payload).error_no;
        }
        done = done || finished(message, command_id);
    }
    return done ? error : -1;
}

}  // namespace velmora::testing
