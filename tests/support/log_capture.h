#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace velmora::testing {

// Records every log line emitted while it lives (from any thread), on top of the other destinations.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<logging::Record> records() const;
    // Messages that contain `fragment`.
    std::vector<std::string> matching(const std::string& fragment) const;
    std::size_t count(const std::string& fragment) const { return matching(fragment).size(); }
    // The first record whose message starts with `prefix`.
    std::optional<logging::Record> find(const std::string& prefix) const;
    // Every record as the log file shows it, to explain a failed wait.
    std::string text() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace velmora::testing
