/*
 * Rows pass from the adding threads to the database by way of two counters. add pushes a row and
 * raises `accepted`; the writer thread swaps out the whole queue, stores it unlocked and then
 * raises `done` by the batch size; flush waits until `done` reaches the `accepted` it saw on
 * entry. What both sides touch lives in Shared, which the thread's lambda co-owns. close sets a
 * flag that refuses new rows but lets the loop drain the queue before it ends.
 */
#include "profiles/event_writer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>

#include "storage/bot_database.h"
#include "util/thread.h"

namespace velmora::profiles {

struct EventWriter::Shared {
    Shared(std::shared_ptr<storage::BotDatabase> db, Options opts)
        : database(std::move(db)), options(std::move(opts)) {
        // With a capacity of 0 the size test in add would fail even for an empty queue and every
        // row would be dropped.
        if (options.capacity == 0) options.capacity = 1;
    }

    const std::shared_ptr<storage::BotDatabase> database;
    Options options;  // not changed after construction

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;      // rows queued, or closing
    std::condition_variable progress;  // `done` advanced, or the writer ended
    std::deque<Row> queue;
    std::uint64_t accepted = 0;  // rows ever queued
    std::uint64_t done = 0;      // rows stored or failed
    bool closing = false;
    bool ended = false;     // the writer thread has left its loop
    bool dropping = false;  // a drop was reported since the writer last made room

    void run() {
        for (;;) {
            std::deque<Row> batch;
            {
                std::unique_lock lock(mutex);
                // The predicate is checked before sleeping, so a row or a close that came while
                // the thread was storing is seen without another notify.
                wake.wait(lock, [&] { return !queue.empty() || closing; });
                if (queue.empty()) {  // closing and drained
                    ended = true;
                    progress.notify_all();
                    return;
                }
                // The swap leaves the queue empty, so adders have the full capacity again while
                // this batch is stored; up to twice the capacity can be in memory.
                batch.swap(queue);
                dropping = false;
            }
            for (const Row& row : batch) store(row);
            {
                std::lock_guard lock(mutex);
                // Counted per batch, failed rows included: if 3 rows were taken, a flush that
                // needs just the first waits for all 3.
                done += batch.size();
            }
            progress.notify_all();
        }
    }

    void store(const Row& row) {
        try {
            database->add_event(row.profile_id, row.kind, row.message);
        } catch (const std::exception& error) {
            report_failure(row, error.what());
        } catch (...) {
            report_failure(row, "erro desconhecido");
        }
    }

    void report_failure(const Row& row, const std::string& error) {
        if (!options.on_failure) return;
        try {
            options.on_failure(row, error);
        } catch (...) {
            // A failing report must not end the writer: the next rows still get their turn.
        }
    }
};

EventWriter::EventWriter(std::shared_ptr<storage::BotDatabase> database, Options options)
    : shared_(std::make_shared<Shared>(std::move(database), std::move(options))) {
    writer_ = util::start_thread(shared_->options.thread_name,
                                 [shared = shared_](std::stop_token) { shared->run(); });
}

EventWriter::~EventWriter() { close(); }

bool EventWriter::add(Row row) {
    bool queued = false;
    bool note_drop = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closing) return false;
        if (shared_->queue.size() < shared_->options.capacity) {
            shared_->queue.push_back(std::move(row));
            ++shared_->accepted;
            queued = true;
        } else {
            // With capacity 2 and rows A to D added before the writer wakes, C is reported and D
            // is refused silently.
            note_drop = !shared_->dropping;
            shared_->dropping = true;
        }
    }
    if (queued) {
        shared_->wake.notify_one();
    } else if (note_drop && shared_->options.on_drop) {
        // `row` is still whole here, since it is moved from only on the branch that queues it.
        shared_->options.on_drop(row);
    }
    return queued;
}

bool EventWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    // Fixed on entry, so rows added during the wait do not move the goal: with `accepted` at 7 and
    // `done` at 4, three more rows are enough.
    const std::uint64_t target = shared_->accepted;
    return shared_->progress.wait_for(lock, limit, [&] { return shared_->done >= target || shared_->ended; });
}

void EventWriter::close() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->wake.notify_all();
    // The join needs a lock of its own, because the writer must take `mutex` to drain the queue
    // and would deadlock with a closer that held it.
    std::lock_guard lock(close_mutex_);
    if (writer_.joinable()) writer_.join();
}

}  // namespace velmora::profiles
