#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace velmora::testing {

// Collects every log record emitted while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { logging::add_sink(sink_); }
    ~LogCapture() { logging::remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<logging::Record> records() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->records;
    }
    // Whether a record with exactly this message was seen; copies the first one into `out`.
    bool find(const std::string& message, logging::Record* out = nullptr) const {
        std::lock_guard lock(sink_->mutex);
        for (const auto& r : sink_->records)
            if (r.message == message) {
                if (out) *out = r;
                return true;
            }
        return false;
    }

private:
    struct Sink : logging::Sink {
        void write(const logging::Record& record, const std::string&) override {
            std::lock_guard lock(mutex);
            records.push_back(record);
        }
        mutable std::mutex mutex;
        std::vector<logging::Record> records;
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace velmora::testing
