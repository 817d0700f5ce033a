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

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backups_;
    mutable std::mutex mutex_;  // guards file_ and size_
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

}  // namespace velmora::logging
