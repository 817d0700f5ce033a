#include "teamtalk/outbound_queue.h"

namespace velmora::teamtalk {

void OutboundQueue::push(outbound::Action action) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
}

std::optional<outbound::Action> OutboundQueue::pop() {
    std::lock_guard lock(mutex_);
    if (actions_.empty()) return std::nullopt;
    outbound::Action action = std::move(actions_.front());
    actions_.pop_front();
    return action;
}

void OutboundQueue::clear() {
    std::deque<outbound::Action> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(actions_);
}

std::size_t OutboundQueue::size() const {
    std::lock_guard lock(mutex_);
    return actions_.size();
}

}  // namespace velmora::teamtalk
