#include "util/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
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
    std::stop_source stop;

    mutable std::mutex mutex;
    std::condition_variable work_ready;  // a task was queued, or the pool closed
    std::condition_variable_any idle;    // a counted task finished
    std::deque<Task> queue;
    bool closed = false;
    bool settled = false;     // a closer finished waiting (all ended, or it gave up): later closers return
    std::size_t running = 0;  // tasks being run
    std::size_t counted = 0;  // running tasks that a closer waits for (a task that called close is not)
    std::vector<std::jthread> threads;  // taken out by the first closer, which joins or detaches them
};

namespace {

// The pool whose worker this thread is, and whether the task it runs still counts for closers.
thread_local const void* tls_pool = nullptr;
thread_local bool tls_counted = false;

}  // namespace

void ThreadPool::run_worker(const std::shared_ptr<State>& state) {
    tls_pool = state.get();
    const std::stop_token stop = state->stop.get_token();
    std::unique_lock lock(state->mutex);
    while (true) {
        state->work_ready.wait(lock, [&] { return state->closed || !state->queue.empty(); });
        if (state->closed) return;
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
    workers = std::max<std::size_t>(workers, 1);
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < workers; ++i)
        state_->threads.push_back(start_thread(state_->name, [state = state_](std::stop_token) { run_worker(state); }));
}

ThreadPool::~ThreadPool() { close(); }

bool ThreadPool::submit(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->closed) {
            state_->queue.push_back(std::move(task));
            state_->work_ready.notify_one();
            return true;
        }
    }
    return false;  // the refused task dies here, outside the lock
}

bool ThreadPool::submit(std::function<void()> task) {
    return submit(Task([task = std::move(task)](std::stop_token) { task(); }));
}

bool ThreadPool::close() { return close(state_->options.close_grace); }

bool ThreadPool::close(Clock::duration grace) {
    const bool on_worker = tls_pool == state_.get();
    std::deque<Task> cancelled;
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->settled) return state_->counted == 0;
        state_->closed = true;
        cancelled.swap(state_->queue);
        workers.swap(state_->threads);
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

}  // namespace velmora::util
