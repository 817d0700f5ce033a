/*
 * Collects log records in memory so that a test can search them afterwards. The constructor
 * registers a sink with the logger and the destructor takes it out again. The search methods go
 * through records(), which flushes the logger and returns a copy, so they work on a snapshot while
 * other threads keep logging.
 */
#include "support/log_capture.h"
#include "logging/realtime.h"

namespace velmora::testing {

class LogCapture::Sink : public logging::Sink {
public:
    void write(const logging::Record& record, const std::string&) override {
        std::lock_guard lock(mutex);
        records.push_back(record);
    }
    mutable std::mutex mutex;
    std::vector<logging::Record> records;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    logging::set_level(logging::Level::debug);
    logging::add_sink(sink_);
}

LogCapture::~LogCapture() { logging::remove_sink(sink_); }

std::vector<logging::Record> LogCapture::records() const {
    // Records of real-time threads reach the destinations through the asynchronous writer.
    logging::flush();
    // Locked only after the flush, since delivering a record runs write(), which takes the same
    // mutex.
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
}

std::vector<std::string> LogCapture::matching(const std::string& fragment) const {
    std::vector<std::string> found;
    for (const auto& record : records()) {
        if (record.message.find(fragment) != std::string::npos) found.push_back(record.message);
    }
    return found;
}

std::optional<logging::Record> LogCapture::find(const std::string& prefix) const {
    // Searching backwards from position 0 can match only at the very start of the message.
    for (const auto& record : records())
        if (record.message.rfind(prefix, 0) == 0) return record;
    return std::nullopt;
}

std::string LogCapture::text() const {
    std::string all;
    for (const auto& record : records()) all += logging::format_record(record) + "\n";
    return all;
}

}  // namespace velmora::testing
