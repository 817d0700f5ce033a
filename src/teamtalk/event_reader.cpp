#include "teamtalk/event_reader.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "logging/logger.h"
#include "util/thread.h"
#include "util/thread_reaper.h"

namespace velmora::teamtalk {

namespace {

// A wait that ends much sooner than asked, without an event, is a failing instance (a closed handle
// answers at once): the reader then pauses instead of spinning.
constexpr int EARLY_END_DIVISOR = 4;
constexpr std::chrono::milliseconds FAILURE_PAUSE{100};

}  // namespace

struct EventReader::Shared {
    Shared(EventInbox& target, std::uint64_t number, std::chrono::milliseconds event_wait)
        : inbox(&target), session(number), wait(event_wait) {}

    std::mutex mutex;  // guards inbox
    std::condition_variable_any cut_off;
    EventInbox* inbox;  // nullptr once the reader's owner has let go
    const std::uint64_t session;
    const std::chrono::milliseconds wait;
};

EventReader::EventReader(EventInbox& inbox, std::shared_ptr<sdk::Instance> instance, std::uint64_t session,
                         std::chrono::milliseconds wait, std::string thread_name)
    : shared_(std::make_shared<Shared>(inbox, session, wait)) {
    thread_ = util::start_thread(std::move(thread_name),
                                 [shared = shared_, instance = std::move(instance)](std::stop_token stop) mutable {
                                     run(shared, std::move(instance), std::move(stop));
                                 });
}

EventReader::~EventReader() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->inbox = nullptr;
    }
    thread_.request_stop();
    shared_->cut_off.notify_all();
    util::ThreadReaper::shared().adopt(std::move(thread_));
}

void EventReader::run(const std::shared_ptr<Shared>& shared, std::shared_ptr<sdk::Instance> instance,
                      std::stop_token stop) {
    const int wait_ms = static_cast<int>(shared->wait.count());
    while (!stop.stop_requested()) {
        std::optional<sdk::Message> message;
        bool failed = false;
        const auto started = std::chrono::steady_clock::now();
        try {
            message = instance->get_message(wait_ms);
        } catch (...) {
            vlog::exception(logging::Level::warning, "Falha ao ler eventos do TeamTalk");
            failed = true;
        }
        if (!message && std::chrono::steady_clock::now() - started < shared->wait / EARLY_END_DIVISOR) failed = true;

        std::unique_lock lock(shared->mutex);
        if (!shared->inbox) break;
        if (message) {
            shared->inbox->push({shared->session, std::move(*message)});
        } else if (failed) {
            shared->cut_off.wait_for(lock, stop, FAILURE_PAUSE, [&] { return !shared->inbox; });
        }
    }
    // When the session has already let go of the instance, this closes it, on this thread and after the
    // last wait, so that no one else had to wait for that.
    instance.reset();
}

}  // namespace velmora::teamtalk
