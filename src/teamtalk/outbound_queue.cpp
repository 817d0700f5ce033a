/*
 * Passes actions between threads through a deque under one mutex, adding at the back and taking
 * from the front. Discarded actions are moved to locals that outlive the lock, so their
 * destructors run after the mutex is released.
 */
#include "teamtalk/outbound_queue.h"

#include "logging/logger.h"

namespace velmora::teamtalk {

void OutboundQueue::push(outbound::Action action) {
    std::optional<outbound::Action> oldest;  // released outside the lock
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (actions_.size() >= MAX_ACTIONS) {
            oldest = std::move(actions_.front());
            actions_.pop_front();
            // Stays 0 when nothing was lost, which logs nothing; totals 1, 101 and 201 do log.
            dropped = ++dropped_;
        }
        actions_.push_back(std::move(action));
    }
    // The first drop of each hundred is logged.
    if (dropped % 100 == 1)
        vlog::warning("Fila de envio TeamTalk cheia (%zu ações); a mais antiga foi descartada (%zu no total)",
                      MAX_ACTIONS, dropped);
}

std::size_t OutboundQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::optional<outbound::Action> OutboundQueue::pop() {
    std::lock_guard lock(mutex_);
    if (actions_.empty()) return std::nullopt;
    outbound::Action action = std::move(actions_.front());
    actions_.pop_front();
    return action;
}

void OutboundQueue::clear() {
    // Declared before the lock, hence destroyed after it.
    std::deque<outbound::Action> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(actions_);
}

std::size_t OutboundQueue::size() const {
    std::lock_guard lock(mutex_);
    return actions_.size();
}

}  // namespace velmora::teamtalk
