#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "logging/logger.h"
#include "profiles/event_writer.h"

namespace velmora::profiles {

// Copies the log records of one profile's threads (those whose name contains "-{profile id}") into
// the database's journal as `technical_log` rows, formatted like the main log.
//
// A thread that logs only queues the line on the process's journal writer (event_writer.h), whose one
// thread stores the rows of every profile, so no profile thread ever waits on the database. The
// writer's own name carries no profile id, so its records never come back here; what it reports about
// these rows (a full queue, a failed insert) goes to standard error (journal_writer in
// profile_monitor.h), as this destination cannot log into the log it serves.
// Register with logging::add_sink; before dropping it, remove_sink and close (close waits until what
// was queued is stored).
class SQLiteProfileLogHandler : public logging::Sink {
public:
    static constexpr const char* EVENT_KIND = "technical_log";

    SQLiteProfileLogHandler(std::shared_ptr<EventWriter> writer, std::string profile_id);
    ~SQLiteProfileLogHandler() override;
    SQLiteProfileLogHandler(const SQLiteProfileLogHandler&) = delete;
    SQLiteProfileLogHandler& operator=(const SQLiteProfileLogHandler&) = delete;

    const std::string& profile_id() const { return profile_id_; }
    bool accepts(const logging::Record& record) const;
    void write(const logging::Record& record, const std::string& formatted) override;
    // Waits (at most `limit`) until what was queued is stored; later records are ignored. Safe to call
    // repeatedly and while other threads still log. The writer goes on serving the other profiles.
    void close(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    const std::string profile_id_;
    const std::string marker_;  // "-{profile id}"
    const std::shared_ptr<EventWriter> writer_;
    // Held around the look at `closed_` and the add, so that no row of this profile is queued after
    // a close has begun waiting.
    std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace velmora::profiles
