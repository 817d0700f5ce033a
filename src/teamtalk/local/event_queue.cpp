/*
 * A first-in, first-out queue of messages with a blocking take, shared between threads under one
 * mutex. It has no size limit, so messages stay until they are popped or cleared. Pushing notifies
 * after the lock is released, so a woken thread can take the mutex at once.
 */
#include "teamtalk/local/event_queue.h"

#include <chrono>

namespace velmora::teamtalk::local {

void EventQueue::push(sdk::Message message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    ready_.notify_all();
}

std::optional<sdk::Message> EventQueue::pop(int wait_ms) {
    std::unique_lock lock(mutex_);
    const auto has_message = [this] { return !messages_.empty(); };
    if (wait_ms < 0) {
        // The predicate is tested before sleeping and after each wake-up, so an earlier push or a
        // spurious wake-up is handled. A wait of 0 ms in the branch below just looks once.
        ready_.wait(lock, has_message);
    } else if (!ready_.wait_for(lock, std::chrono::milliseconds(wait_ms), has_message)) {
        return std::nullopt;
    }
    sdk::Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

std::vector<sdk::Message> EventQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return {messages_.begin(), messages_.end()};
}

void EventQueue::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

}  // namespace velmora::teamtalk::local
