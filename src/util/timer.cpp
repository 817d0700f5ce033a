#include "util/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "logging/logger.h"
#include "logging/thread_name.h"
#include "util/thread.h"
#include "util/thread_reaper.h"

namespace velmora::util {

// `mutex` guards every member below it. Entries taken out of the schedule are destroyed after it is
// released, so no capture of a task is ever destroyed under it.
struct Timer::State {
    struct Entry {
        std::string name;
        Task task;
    };
    using Key = std::pair<Clock::time_point, Id>;  // deadline, then the order of scheduling

    std::string thread_name;
    ClockPtr clock;

    mutable std::mutex mutex;
    std::condition_variable_any wake;  // an earlier deadline came first in line, or stop
    std::map<Key, Entry> schedule;
    std::unordered_map<Id, Clock::time_point> deadlines;  // of the scheduled ids
    Id next_id = 1;
    bool front_moved = false;
    bool stopped = false;
    bool running = false;  // the thread serves the schedule; it ends once the schedule is empty
    std::jthread thread;   // the latest thread started, taken out by stop

    // Takes `id` out of the schedule into `out`; false when it is not scheduled.
    bool take(Id id, std::optional<Entry>& out) {
        const auto found = deadlines.find(id);
        if (found == deadlines.end()) return false;
        const auto node = schedule.find({found->second, id});
        out = std::move(node->second);
        schedule.erase(node);
        deadlines.erase(found);
        return true;
    }
};

Timer::Timer(std::string thread_name, ClockPtr clock)
    : clock_(clock ? std::move(clock) : steady_clock()), state_(std::make_shared<State>()) {
    state_->thread_name = std::move(thread_name);
    state_->clock = clock_;
}

Timer::~Timer() { stop(); }

void Timer::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    while (!state->stopped) {
        if (state->schedule.empty()) {
            // Nothing to wait for: an idle program keeps no timer thread. The next schedule starts one.
            state->running = false;
            return;
        }
        const auto first = state->schedule.begin();
        const Clock::time_point deadline = first->first.first;
        if (state->clock->now() < deadline) {
            state->front_moved = false;
            state->clock->wait_until(lock, state->wake, deadline, {},
                                     [&] { return state->stopped || state->front_moved; });
            continue;
        }
        State::Entry entry = std::move(first->second);
        state->deadlines.erase(first->first.second);
        state->schedule.erase(first);
        lock.unlock();
        logging::set_thread_name(entry.name);
        try {
            entry.task();
        } catch (...) {
            vlog::exception(vlog::Level::error, "Timer task failed in %s", entry.name);
        }
        entry = {};  // captures released without the lock: their destructors may call back in
        logging::set_thread_name(state->thread_name);
        lock.lock();
    }
}

Timer::Id Timer::schedule_at(Clock::time_point deadline, std::string name, Task task) {
    std::string start_failure;
    std::jthread finished;
    Id id = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return 0;
        id = state_->next_id++;
        const State::Key key{deadline, id};
        const bool first = state_->schedule.empty() || key < state_->schedule.begin()->first;
        state_->schedule.emplace(key, State::Entry{std::move(name), std::move(task)});
        state_->deadlines.emplace(id, deadline);
        if (!state_->running) {
            // Started under the lock: its first step takes the lock, so it finds the schedule complete. The
            // previous thread has left its loop and only returns; the reaper joins it, so no caller waits.
            try {
                std::jthread started =
                    start_thread(state_->thread_name, [state = state_](std::stop_token) { run(state); });
                finished = std::exchange(state_->thread, std::move(started));
                state_->running = true;
            } catch (const std::system_error& error) {
                start_failure = error.what();  // the task waits for the next schedule to try again
            }
        }
        if (first) {
            state_->front_moved = true;
            state_->wake.notify_all();
        }
    }
    if (finished.joinable()) ThreadReaper::shared().adopt(std::move(finished));
    if (!start_failure.empty()) vlog::error("%s: could not start the timer thread: %s", state_->thread_name, start_failure);
    return id;
}

Timer::Id Timer::schedule_after(Clock::duration delay, std::string name, Task task) {
    return schedule_at(clock_->now() + delay, std::move(name), std::move(task));
}

bool Timer::cancel(Id id) {
    std::optional<State::Entry> removed;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    const bool first = !state_->schedule.empty() && state_->schedule.begin()->first.second == id;
    if (!state_->take(id, removed)) return false;
    if (first) {
        // The thread waits for this deadline: it waits for the next one (or none) instead.
        state_->front_moved = true;
        state_->wake.notify_all();
    }
    return true;
}

void Timer::stop() {
    std::map<State::Key, State::Entry> dropped;
    std::jthread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        dropped.swap(state_->schedule);
        state_->deadlines.clear();
        thread = std::move(state_->thread);
    }
    state_->wake.notify_all();
    dropped.clear();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();  // stopped from one of its tasks: the thread holds the state and ends after it
    else
        thread.join();
}

std::size_t Timer::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->schedule.size();
}

namespace {

std::mutex shared_timer_mutex;
std::shared_ptr<Timer> shared_timer;

}  // namespace

std::shared_ptr<Timer> Timer::shared() {
    std::lock_guard lock(shared_timer_mutex);
    if (!shared_timer) shared_timer = std::make_shared<Timer>();
    return shared_timer;
}

void Timer::shutdown_shared() {
    std::shared_ptr<Timer> old;
    {
        std::lock_guard lock(shared_timer_mutex);
        old = std::exchange(shared_timer, nullptr);
    }
    if (old) old->stop();
}

std::shared_ptr<Timer> Timer::for_clock(const ClockPtr& clock, bool& owned) {
    owned = clock && clock != steady_clock();
    return owned ? std::make_shared<Timer>("VelmoraBotTimer", clock) : shared();
}

}  // namespace velmora::util
