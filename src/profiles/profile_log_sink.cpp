/*
 * Picks out log records by a marker in the thread's name and passes their formatted lines to the
 * shared writer until closed.
 */
#include "profiles/profile_log_sink.h"

namespace velmora::profiles {

// marker_ reads the member, not the parameter, which has already been moved from; this relies on
// profile_id_ being declared first.
SQLiteProfileLogHandler::SQLiteProfileLogHandler(std::shared_ptr<EventWriter> writer, std::string profile_id)
    : profile_id_(std::move(profile_id)), marker_("-" + profile_id_), writer_(std::move(writer)) {}

SQLiteProfileLogHandler::~SQLiteProfileLogHandler() { close(); }

bool SQLiteProfileLogHandler::accepts(const logging::Record& record) const {
    return record.thread.find(marker_) != std::string::npos;
}

void SQLiteProfileLogHandler::write(const logging::Record& record, const std::string& formatted) {
    if (!accepts(record)) return;
    std::lock_guard lock(mutex_);
    if (!closed_) writer_->add({profile_id_, EVENT_KIND, formatted});
}

void SQLiteProfileLogHandler::close(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    // Waits with the lock released, so a thread that logs meanwhile returns at once.
    writer_->flush(limit);
}

}  // namespace velmora::profiles
