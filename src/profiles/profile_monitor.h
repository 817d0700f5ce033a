#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "config/bot_config.h"
#include "profiles/event_writer.h"

namespace velmora::storage {
class BotDatabase;
}

namespace velmora::profiles {

class ProfileRegistry;

// "[hh:mm:ss]" in local time: the start of every monitor line.
std::string monitor_time_prefix();
// The text of an event's payload: a text as it is, nothing for null, anything else as compact JSON.
std::string event_text(const config::Json& payload);
// A non-message text about the maker's remote service that never reaches the monitor rings.
bool is_private_server_notice(const std::string& text);

// The process's one journal writer for `database`: the profiles' monitor lines and their log records
// (profile_log_sink.h). A full queue or a failed insert is logged for monitor lines; for log records it
// is a note on standard error, as the log framework reports a failing destination.
std::shared_ptr<EventWriter> journal_writer(std::shared_ptr<storage::BotDatabase> database,
                                            std::size_t capacity = 20000);

// The monitor lines of the profiles: each goes to the registry's rings (profile_registry.h) and, as a
// `ui_events` row of kind "detail" or "message", to the database through the journal writer, so the
// thread that reports it (a bot's event loop) never waits on the database. Rows are stored in the
// order they were added; lines of one thread reach the rings and the database in the same order.
//
// No lock of its own: the rings are the registry's, the queue the writer's.
class ProfileMonitor {
public:
    ProfileMonitor(ProfileRegistry& registry, std::shared_ptr<EventWriter> writer);

    // kind "message" or "detail". A private server notice (detail only) is logged and stored, not shown.
    void add(const std::string& id, const std::string& kind, const std::string& text);
    // Waits (at most `limit`) until the lines added so far are stored.
    bool flush(std::chrono::milliseconds limit);
    // Stores what is queued and ends the writer; later lines reach the rings only.
    void close();

    const std::shared_ptr<EventWriter>& writer() const { return writer_; }

private:
    ProfileRegistry& registry_;
    const std::shared_ptr<EventWriter> writer_;
};

}  // namespace velmora::profiles
