#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "logging/logger.h"
#include "profiles/event_writer.h"

namespace velmora::storage {
class BotDatabase;
}

namespace velmora::profiles {

// Copies the log records of one profile's threads (those whose name contains "-{profile id}") into
// the database's journal as `technical_log` rows, formatted like the main log.
//
// A thread that logs only queues the line on an EventWriter: its writer thread stores them, so no
// profile thread ever waits on the database. When the queue is full the record is dropped and a note
// goes to standard error, as does a failed insert (this destination cannot log into the log it serves).
// The writer's own name carries no profile id, so its records never come back here.
// Register with logging::add_sink; before dropping it, remove_sink and close (close drains the queue).
class SQLiteProfileLogHandler : public logging::Sink {
public:
    static constexpr std::size_t DEFAULT_QUEUE_CAPACITY = 10000;
    static constexpr const char* WRITER_THREAD_NAME = "VelmoraBotProfileLog";
    static constexpr const char* EVENT_KIND = "technical_log";

    SQLiteProfileLogHandler(std::shared_ptr<storage::BotDatabase> database, std::string profile_id,
                            std::size_t queue_capacity = DEFAULT_QUEUE_CAPACITY);
    ~SQLiteProfileLogHandler() override;
    SQLiteProfileLogHandler(const SQLiteProfileLogHandler&) = delete;
    SQLiteProfileLogHandler& operator=(const SQLiteProfileLogHandler&) = delete;

    const std::string& profile_id() const { return profile_id_; }
    bool accepts(const logging::Record& record) const;
    void write(const logging::Record& record, const std::string& formatted) override;
    // Stores what is queued, then stops the writer; later records are ignored. Safe to call repeatedly
    // and while other threads still log.
    void close();

private:
    const std::string profile_id_;
    const std::string marker_;  // "-{profile id}"
    EventWriter writer_;
};

}  // namespace velmora::profiles
