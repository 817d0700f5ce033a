#include "teamtalk/event_inbox.h"

#include <utility>

namespace velmora::teamtalk {

void EventInbox::push(Entry entry) {
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    changed_.notify_one();
}

void EventInbox::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    changed_.notify_one();
}

std::optional<EventInbox::Entry> EventInbox::wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [this] { return woken_ || !entries_.empty(); });
    woken_ = false;
    if (entries_.empty() || stop.stop_requested()) return std::nullopt;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}

}  // namespace velmora::teamtalk
