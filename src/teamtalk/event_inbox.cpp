/*
 * Passes events and wake-ups from other threads to a waiting consumer, through one mutex-guarded
 * queue and one flag. Both kinds of producer change the state under the lock and notify after
 * releasing it; the consumer tests that state, so a signal given before it waits is not lost. When
 * the queue is full, a text message makes room, and without one the queue grows past its limit.
 */
#include "teamtalk/event_inbox.h"

#include <algorithm>
#include <utility>

#include "logging/logger.h"

namespace velmora::teamtalk {

void EventInbox::push(Entry entry) {
    bool dropped_text = false;
    bool full_of_session_events = false;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= MAX_ENTRIES) {
            auto text = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) {
                return e.message.event == sdk::ClientEvent::cmd_user_textmsg;
            });
            if (text != entries_.end()) {
                entries_.erase(text);
                // Logged for drops 1, 101, 201 and so on; the write itself happens after the lock
                // is released, so it does not hold up the consumer.
                dropped_text = ++dropped_ % 100 == 1;  // the first of each hundred is logged
            } else {
                full_of_session_events = true;
            }
        }
        entries_.push_back(std::move(entry));
    }
    changed_.notify_one();
    if (dropped_text)
        vlog::warning("Fila de eventos TeamTalk cheia (%zu); mensagem de texto mais antiga descartada", MAX_ENTRIES);
    if (full_of_session_events)
        vlog::debug("Fila de eventos TeamTalk cheia apenas com eventos de sessão; evento mantido");
}

void EventInbox::wake() {
    {
        std::lock_guard lock(mutex_);
        // Several wake-ups before the next wait merge into one, since this is a flag and not a
        // count.
        woken_ = true;
    }
    changed_.notify_one();
}

std::optional<EventInbox::Entry> EventInbox::wait(std::stop_token stop, const util::Clock& clock,
                                                  std::optional<util::Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return woken_ || !entries_.empty(); };
    if (deadline) {
        // A deadline already passed skips the wait, yet an event that is already queued is still
        // answered below.
        if (!ready() && clock.now() < *deadline) clock.wait_until(lock, changed_, *deadline, stop, ready);
    } else {
        changed_.wait(lock, stop, ready);
    }
    // Cleared even when an event is answered, so a wake-up that comes together with an event gets
    // no empty answer of its own. The caller has to look for outbound work after an event too.
    woken_ = false;
    // A stop wins over queued events, which then stay in the queue.
    if (entries_.empty() || stop.stop_requested()) return std::nullopt;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}

std::size_t EventInbox::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t EventInbox::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace velmora::teamtalk
