#include "playback/pcm_pacer.h"

#include <pthread.h>
#include <sched.h>

#include <vector>

#include "logging/crash_handler.h"
#include "logging/logger.h"
#include "logging/realtime.h"
#include "logging/thread_name.h"

namespace velmora::playback {

PcmPacer& PcmPacer::shared() {
    static PcmPacer pacer;
    return pacer;
}

PcmPacer::~PcmPacer() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void PcmPacer::add(Step step, const std::string& label) {
    Task task{std::move(step), label.empty() ? std::string(THREAD_NAME) : std::string(THREAD_NAME) + "-" + label};
    {
        std::lock_guard lock(mutex_);
        tasks_.emplace(Clock::time_point::min(), std::move(task));
        if (!thread_.joinable()) thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
    changed_.notify_one();
}

std::size_t PcmPacer::waiting() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

PcmPacer::Clock::time_point PcmPacer::nearest_tick(Clock::time_point at) {
    const auto since_epoch = at.time_since_epoch();
    const auto ticks = (since_epoch + TICK / 2) / TICK;
    return Clock::time_point(ticks * TICK);
}

void PcmPacer::run(const std::stop_token& stop) {
    // A crash report can be written from this thread even when its own stack is exhausted.
    const logging::AlternateSignalStack signal_stack;
    logging::set_thread_name(THREAD_NAME);
    logging::mark_realtime_thread();
    // Listeners hear every late block, and a tick is a few microseconds per stream that never blocks: where
    // the system allows it (root, CAP_SYS_NICE or an RLIMIT_RTPRIO), the pacer runs ahead of ordinary threads
    // and FFmpeg. Elsewhere it stays an ordinary thread.
    sched_param realtime{};
    realtime.sched_priority = REALTIME_PRIORITY;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime) == 0)
        vlog::debug("Ritmo de envio PCM com prioridade de tempo real %s.", REALTIME_PRIORITY);
    // Tasks leave the map and come back as the same nodes, so a tick allocates nothing.
    using Node = decltype(tasks_)::node_type;
    std::vector<Node> due;
    std::vector<Node> again;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (tasks_.empty()) {
            changed_.wait(lock, stop, [&] { return !tasks_.empty(); });
            continue;
        }
        const auto next = tasks_.begin()->first;
        if (next > clock_->now()) {
            // Woken early by a new task (due at once), or at the earliest due time.
            clock_->wait_until(lock, changed_, next, stop, [&] { return tasks_.begin()->first < next; });
            continue;
        }
        // Every task due by now, in due order; a step that asks to run again at once is served in this pass.
        const auto now = clock_->now();
        while (!tasks_.empty() && tasks_.begin()->first <= now) due.push_back(tasks_.extract(tasks_.begin()));
        lock.unlock();
        for (auto& node : due) {
            Step& step = node.mapped().step;
            const logging::ScopedLogName log_name(node.mapped().log_name);
            bool keep = false;
            Clock::time_point when{};
            // A step that asks again at once (the pre-roll, a catch-up) goes on here, a few times at most before the
            // others get their turn.
            for (int pass = 0; pass < MAX_PASSES_AT_ONCE; ++pass) {
                std::optional<Clock::time_point> asked;
                try {
                    asked = step(clock_->now());
                } catch (...) {
                    // A step handles its own failures; one that escapes must not stop every other stream.
                    vlog::exception(vlog::Level::error, "Falha inesperada no ritmo do envio de áudio");
                }
                keep = asked.has_value();
                when = asked.value_or(Clock::time_point{});
                if (!keep || when > clock_->now()) break;
            }
            if (keep) {
                node.key() = when;
                again.push_back(std::move(node));
            }
        }
        // Finished steps (and what they hold) are destroyed outside the lock.
        due.clear();
        lock.lock();
        for (auto& node : again) tasks_.insert(std::move(node));
        again.clear();
    }
}

}  // namespace velmora::playback
