#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <mutex>
#include <thread>

#include "logging/logger.h"

namespace velmora::logging {

// Delivers records from threads that must never wait (the pacing thread) on a writer thread of its own, so
// that a slow destination (a disk, the database of the per-profile log) holds up only the writer.
//
// `push` takes the queue's lock for a moment and never waits for a destination. The queue is bounded: a
// record pushed while it is full is dropped, and the writer reports how many once the queue has room again.
// The writer starts with the first push (or `start`) and ends with `stop`, which delivers what is queued
// first; a later push starts it again.
//
// Threads and locks: any thread may push, flush and stop; `mutex_` guards the queue, the counters and the
// writer's state and is held neither while delivering nor while joining. `deliver` runs on the writer thread
// only; `flush` and `stop` must not be called from it.
class AsyncWriter {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 10000;
    static constexpr const char* THREAD_NAME = "VelmoraLogWriter";

    explicit AsyncWriter(std::function<void(const Record&)> deliver, std::size_t capacity = DEFAULT_CAPACITY);
    ~AsyncWriter();
    AsyncWriter(const AsyncWriter&) = delete;
    AsyncWriter& operator=(const AsyncWriter&) = delete;

    // Queues a record; false when it was dropped because the queue is full.
    bool push(Record record);
    // Starts the writer if it is not running, so that the first push need not.
    void start();
    // Waits until every record pushed before the call is delivered, at most `limit`; true when it got there.
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Delivers what is queued, then ends the writer thread. Repeatable.
    void stop();

private:
    void start_locked();
    void run();

    const std::function<void(const Record&)> deliver_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Record> queue_;
    bool running_ = false;
    bool stopping_ = false;
    std::uint64_t pushed_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t dropped_ = 0;  // since the last report
    std::thread thread_;         // moved out by the stopper, which joins it
};

}  // namespace velmora::logging
