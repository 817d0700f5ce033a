/*
 * Registers a sink with the logger for as long as the object lives and keeps a copy of each record
 * the sink is handed, so a test can look a message up by how it begins. Writing and searching take
 * the sink's one mutex, since records may arrive on other threads.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace velmora::testing {

// Collects the log records emitted while it lives.
class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<Sink>()) { logging::add_sink(sink_); }
    ~CapturedLog() { logging::remove_sink(sink_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The first record whose message starts with `prefix`.
    std::optional<logging::Record> find(const std::string& prefix) const {
        std::lock_guard lock(sink_->mutex);
        // rfind with position 0 can only match at the very start of the message; an empty prefix
        // therefore matches the oldest record.
        for (const auto& record : sink_->records)
            if (record.message.rfind(prefix, 0) == 0) return record;
        return std::nullopt;
    }

private:
    struct Sink : logging::Sink {
        void write(const logging::Record& record, const std::string&) override {
            std::lock_guard lock(mutex);
            records.push_back(record);
        }
        std::mutex mutex;
        std::vector<logging::Record> records;
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace velmora::testing
