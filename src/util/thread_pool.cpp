#include "util/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "util/thread.h"

namespace velmora::util {

// Locking: `mutex` guards every member below it. Tasks run without it; captures of a task are released
// before the worker counts itself idle, so a closer that returns `true` knows no task of this pool still
// holds anything of its owner. `stop` is requested outside the lock: its callbacks belong to tasks.
struct ThreadPool::State {
    std::string name;
    ThreadPoolOptions options;
    std::size_t max_workers = 1;
    std::stop_source stop;

    mutable std::mutex mutex;
    std::condition_variable_any work_ready;  // a task was queued, or the pool closed
    std::condition_variable_any idle;        // a counted task finished
    std::deque<Task> queue;
    bool closed = false;
    bool settled = false;     // a closer finished waiting (all ended, or it gave up): later closers return
    std::size_t running = 0;  // tasks being run
    std::size_t counted = 0;  // running tasks that a closer waits for (a task that called close is not)
    std::vector<std::jthread> threads;  // live workers; taken out by the first closer, which joins or detaches them
    // Workers that ended for want of work: joined by the next worker started, or by the closer.
    std::vector<std::jthread> retired;

    // Workers not running a task; each of them takes the next queued task.
    std::size_t free_workers() const { return threads.size() - std::min(threads.size(), running); }
};

namespace {

// The pool whose worker this thread is, and whether the task it runs still counts for closers.
thread_local const void* tls_pool = nullptr;
thread_local bool tls_counted = false;

}  // namespace

void ThreadPool::run_worker(const std::shared_ptr<State>& state) {
    tls_pool = state.get();
    const std::stop_token stop = state->stop.get_token();
    const ClockPtr& idle_clock = state->options.idle_clock;
    std::unique_lock lock(state->mutex);
    while (true) {
        if (!state->closed && state->queue.empty()) {
            idle_clock->wait_until(lock, state->work_ready, idle_clock->now() + state->options.idle_timeout, {},
                                   [&] { return state->closed || !state->queue.empty(); });
        }
        if (state->closed) return;
        if (state->queue.empty()) {
            // Idle for the whole timeout: leave the pool. A closer took the list already when it is not there.
            const auto self = std::find_if(state->threads.begin(), state->threads.end(), [](const std::jthread& t) {
                return t.get_id() == std::this_thread::get_id();
            });
            if (self != state->threads.end()) {
                state->retired.push_back(std::move(*self));
                state->threads.erase(self);
            }
            return;
        }
        Task task = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->running;
        ++state->counted;
        tls_counted = true;
        lock.unlock();
        try {
            task(stop);
        } catch (...) {
            vlog::exception(vlog::Level::error, "Background task failed in %s", state->name);
        }
        task = nullptr;
        lock.lock();
        --state->running;
        if (tls_counted) --state->counted;
        tls_counted = false;
        state->idle.notify_all();
    }
}

ThreadPool::ThreadPool(std::string name, std::size_t workers, ThreadPoolOptions options)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->options = std::move(options);
    if (!state_->options.clock) state_->options.clock = steady_clock();
    if (!state_->options.idle_clock) state_->options.idle_clock = steady_clock();
    state_->max_workers = std::max<std::size_t>(workers, 1);
}

ThreadPool::~ThreadPool() { close(); }

bool ThreadPool::submit(Task task) {
    bool queued = false;
    std::string start_failure;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->closed) {
            state_->queue.push_back(std::move(task));
            if (state_->queue.size() > state_->free_workers() && state_->threads.size() < state_->max_workers) {
                // The new worker joins those that ended idle, so that no caller ever waits for a thread.
                auto retired = std::make_shared<std::vector<std::jthread>>(std::move(state_->retired));
                state_->retired.clear();
                try {
                    state_->threads.push_back(start_thread(state_->name, [state = state_, retired](std::stop_token) {
                        retired->clear();
                        run_worker(state);
                    }));
                } catch (const std::system_error& error) {
                    // The workers alive take the task; with none, the next submit tries again.
                    start_failure = error.what();
                    for (auto& thread : *retired) state_->retired.push_back(std::move(thread));
                }
            }
            state_->work_ready.notify_one();
            queued = true;
        }
    }
    if (!start_failure.empty())
        vlog::warning("%s: could not start a worker thread: %s", state_->name, start_failure);
    return queued;  // a refused task dies here, outside the lock
}

bool ThreadPool::submit(std::function<void()> task) {
    return submit(Task([task = std::move(task)](std::stop_token) { task(); }));
}

bool ThreadPool::close() { return close(state_->options.close_grace); }

bool ThreadPool::close(Clock::duration grace) {
    const bool on_worker = tls_pool == state_.get();
    std::deque<Task> cancelled;
    std::vector<std::jthread> workers;
    std::vector<std::jthread> retired;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->settled) return state_->counted == 0;
        state_->closed = true;
        cancelled.swap(state_->queue);
        workers.swap(state_->threads);
        retired.swap(state_->retired);
        state_->work_ready.notify_all();
        if (on_worker && tls_counted) {
            // Our own task goes on after close returns; nobody may wait for it, or a closer on another
            // thread and this one could wait for each other.
            tls_counted = false;
            --state_->counted;
            state_->idle.notify_all();
        }
    }
    if (on_worker) {
        auto self = std::find_if(workers.begin(), workers.end(),
                                 [](const std::jthread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self != workers.end()) {
            self->detach();  // it holds the state; it ends on its own when the task returns
            workers.erase(self);
        }
    }
    cancelled.clear();  // captures released outside the lock: their destructors may call back in
    retired.clear();    // their tasks are done; joining them only waits for their last steps
    state_->stop.request_stop();

    bool ended = false;
    std::size_t stuck = 0;
    {
        std::unique_lock lock(state_->mutex);
        ended = state_->options.clock->wait_for(lock, state_->idle, grace, {},
                                                [&] { return state_->counted == 0 || state_->settled; }) &&
                state_->counted == 0;
        stuck = state_->counted;
        state_->settled = true;
        state_->idle.notify_all();
    }
    if (ended) {
        for (auto& thread : workers) thread.join();
        return true;
    }
    vlog::warning("%s: %d task(s) still running after close; left to end on their own", state_->name,
                  static_cast<int>(stuck));
    for (auto& thread : workers) thread.detach();  // each holds the state; idle ones are already ending
    return false;
}

bool ThreadPool::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t ThreadPool::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

std::size_t ThreadPool::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

std::size_t ThreadPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

}  // namespace velmora::util
