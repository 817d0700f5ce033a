#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::storage {
class BotDatabase;
}

namespace velmora::profiles {

// Stores journal rows (`ui_events`: profile id, kind, message) from one writer thread, in the order they
// were added, so that the threads that produce them (a bot's event loop, any thread that logs) never wait
// on the database. The process has one, for every profile's monitor lines and log records: rows of
// one profile keep their order among themselves as among all rows.
//
// The queue is bounded: a row added while it is full is dropped and `on_drop` is told, with that row,
// once per run of drops. An insert that fails goes to `on_failure` and the writer goes on with the next row. The writer
// thread's name must carry no profile id, so that what the hooks log there never comes back as a row.
//
// Threads and locks: any thread may `add`, `flush` and `close`, also at the same time. The shared state's
// mutex guards the queue, the counters and the closing flag; the writer thread holds it only to take a
// batch, never while inserting. The hooks run without it: `on_drop` on the adding thread, `on_failure` on
// the writer thread inside the catch block (so it may log the error's trace). `flush` and `close` must not
// be called from a hook.
class EventWriter {
public:
    struct Row {
        std::optional<std::string> profile_id;
        std::string kind;
        std::string message;
    };
    struct Options {
        std::string thread_name = "VelmoraBotEventWriter";
        std::size_t capacity = 10000;
        std::function<void(const Row& dropped)> on_drop;
        std::function<void(const Row& row, const std::string& error)> on_failure;
    };

    EventWriter(std::shared_ptr<storage::BotDatabase> database, Options options);
    // Closes: what is queued is stored first.
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Queues a row; false when it was dropped (queue full) or the writer is closed.
    bool add(Row row);
    // Waits until every row added before the call is stored (or has failed), at most `limit`; true when
    // it got there.
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Stores what is queued, then ends the writer thread; rows added later are ignored. Repeatable.
    void close();

private:
    struct Shared;

    std::shared_ptr<Shared> shared_;  // also held by the writer thread
    std::mutex close_mutex_;          // guards writer_ against concurrent close calls
    std::jthread writer_;
};

}  // namespace velmora::profiles
