/*
 * Passes records from the pushing threads to one writer thread through a bounded queue. `push` and
 * `start` launch that thread when none runs; `run` swaps out the whole queue, delivers it
 * unlocked, then adds it to the count that `flush` waits on. Writer and flushers share one
 * condition variable, hence notify_all.
 */
#include "logging/async_writer.h"

#include <cstdio>

#include "logging/crash_handler.h"
#include "logging/thread_name.h"

namespace velmora::logging {

AsyncWriter::AsyncWriter(std::function<void(const Record&)> deliver, std::size_t capacity)
    : deliver_(std::move(deliver)), capacity_(capacity == 0 ? 1 : capacity) {}

AsyncWriter::~AsyncWriter() { stop(); }

bool AsyncWriter::push(Record record) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        if (!running_) start_locked();
        queue_.push_back(std::move(record));
        ++pushed_;
    }
    changed_.notify_all();
    return true;
}

void AsyncWriter::start() {
    std::lock_guard lock(mutex_);
    if (!running_) start_locked();
}

void AsyncWriter::start_locked() {
    running_ = true;
    stopping_ = false;
    // Assigning over a joinable thread would terminate the program; `running_` turns false only
    // after `stop` has moved the old one out.
    thread_ = std::thread([this] { run(); });
}

bool AsyncWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Later pushes do not extend the wait: with 12 pushed, it ends at 12 delivered even if 5 more
    // follow.
    const std::uint64_t target = pushed_;
    return changed_.wait_for(lock, limit, [&] { return delivered_ >= target; });
}

void AsyncWriter::stop() {
    std::thread writer;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        stopping_ = true;
        // Joined outside the lock, because `run` needs the mutex to finish.
        writer = std::move(thread_);
    }
    changed_.notify_all();
    if (writer.joinable()) writer.join();
}

void AsyncWriter::run() {
    // Like every thread of the program: a crash report can be written from it.
    const AlternateSignalStack signal_stack;
    set_thread_name(THREAD_NAME);
    std::deque<Record> batch;
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return !queue_.empty() || stopping_ || dropped_ > 0; });
        const std::uint64_t dropped = std::exchange(dropped_, 0);
        // With neither records nor drops, only `stopping_` can have ended the wait, so the thread
        // leaves with the queue drained.
        if (queue_.empty() && dropped == 0) {
            running_ = false;
            stopping_ = false;
            return;
        }
        batch.swap(queue_);
        lock.unlock();
        for (const Record& record : batch) {
            try {
                deliver_(record);
            } catch (...) {
                // A destination that fails must not end the writer: the next records still get their turn.
                std::fputs("velmora-bot: falha ao gravar registro de log\n", stderr);
            }
        }
        const std::size_t count = batch.size();
        batch.clear();
        if (dropped > 0) {
            // Told on this thread, which may wait for the destinations.
            emit(Level::warning, format_message("Fila do log de threads de tempo real cheia: %s registro(s) descartado(s).",
                                                dropped));
        }
        lock.lock();
        // Failed records count too, or `flush` would wait for them until its limit.
        delivered_ += count;
        changed_.notify_all();
    }
}

}  // namespace velmora::logging
