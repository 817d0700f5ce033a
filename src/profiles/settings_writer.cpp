/*
 * Keeps a queue, two state flags and a thread handle under one mutex. A single condition variable
 * serves both directions: it wakes the worker for new writes and wakes flush when a write has
 * finished. Closing sets the flag first, then joins the worker, then drains any remainder on the
 * closing thread.
 */
#include "profiles/settings_writer.h"

#include <utility>

#include "logging/logger.h"
#include "util/thread.h"

namespace velmora::profiles {

SettingsWriter::~SettingsWriter() { close(); }

void SettingsWriter::submit(std::function<void()> write) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            writes_.push_back(std::move(write));
            if (!thread_.joinable())
                thread_ = util::start_thread(THREAD_NAME, [this](std::stop_token stop) { run(stop); });
            changed_.notify_all();
            return;
        }
    }
    run_one(write);  // closed: nobody else will run it
}

bool SettingsWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return writes_.empty() && !busy_; });
}

void SettingsWriter::close() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The handle is moved out so that the join happens without the mutex, which the worker
        // needs to finish. A repeated close finds nothing to join.
        thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
    // What the thread had not reached, if it never started or stopped first.
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(writes_);
    }
    for (const auto& write : left) run_one(write);
}

void SettingsWriter::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, stop, [this] { return !writes_.empty(); });
        // After a stop request the wait returns without blocking, so with three writes queued all
        // three still run before the loop ends here.
        if (writes_.empty()) return;  // stopped with nothing left
        std::function<void()> write = std::move(writes_.front());
        writes_.pop_front();
        // Set before unlocking, so flush cannot take an empty queue for finished work while the
        // popped write still runs.
        busy_ = true;
        lock.unlock();
        run_one(write);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void SettingsWriter::run_one(const std::function<void()>& write) {
    try {
        write();
    } catch (...) {
        vlog::exception(vlog::Level::error, "Falha ao gravar configuração de perfil");
    }
}

}  // namespace velmora::profiles
