#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "logging/logger.h"

namespace velmora::logging {

// Log file that rolls over before a record would push it past `max_bytes`: the current file becomes
// `name.1`, `name.1` becomes `name.2`, and so on up to `name.{backups}`, the oldest being dropped.
// Every record is written through at once, so a crash loses nothing already logged.
//
// When the file cannot be opened again after a rollover (its folder gone or not writable, no descriptors
// left), every later record tries again; the first failure is told once on standard error (this destination
// cannot log into itself), and once the file opens, a warning record in it counts the records lost meanwhile.
class RotatingFileSink final : public Sink {
public:
    static constexpr std::uintmax_t DEFAULT_MAX_BYTES = 20971520;
    static constexpr int DEFAULT_BACKUPS = 10;

    explicit RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes = DEFAULT_MAX_BYTES,
                              int backups = DEFAULT_BACKUPS);
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    void write(const Record& record, const std::string& formatted) override;
    const std::filesystem::path& path() const { return path_; }

private:
    void open_locked();
    void rotate_locked();
    // Opens the file again after a failure; false, with the record counted as lost, while it cannot.
    bool reopen_locked(const Record& record);

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backups_;
    mutable std::mutex mutex_;  // guards file_ and size_
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
    std::uintmax_t lost_ = 0;  // records not written since the file could not be opened
    bool failure_told_ = false;
};

}  // namespace velmora::logging
