#pragma once
// The extractor's update area under the data root: the state file, replaced whole on every write, and the
// lock file that keeps one update at a time among the processes sharing the data root.
#include <filesystem>
#include <optional>
#include <string>

#include "media/cache_file.h"

namespace velmora::extractor_update {

using WallClock = media::WallClock;

// data root / runtime / components / media-extractor
std::filesystem::path component_root(const std::filesystem::path& data_root);

struct UpdateState {
    std::string active_path = {};
    std::string active_version = {};
    std::string latest_version = {};
    std::optional<double> last_checked = {};  // seconds since the epoch
    std::optional<double> last_ok = {};
    // A version whose copy failed to import: never activated again.
    std::string rejected_version = {};

    bool operator==(const UpdateState&) const = default;
};

class StateFile {
public:
    explicit StateFile(std::filesystem::path root, WallClock wall_clock = media::system_wall_clock());

    // An empty state when the file is missing; an unreadable one is logged and also gives an empty state.
    UpdateState read() const;
    // Writes a temporary file beside it and renames it over the state, so readers see old or new, whole.
    void write(const UpdateState& state) const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path root_;
    std::filesystem::path path_;
    WallClock wall_clock_;
};

// The update lock: `update.lock` created exclusively; one older than `stale_after` seconds (left by a
// crashed update) is taken over. Released (closed and deleted) by the destructor.
class UpdateLock {
public:
    static constexpr double STALE_SECONDS = 3600;

    // Absent when another update holds a fresh lock or the file cannot be made.
    static std::optional<UpdateLock> acquire(const std::filesystem::path& root, const WallClock& wall_clock);
    UpdateLock(UpdateLock&& other) noexcept;
    UpdateLock& operator=(UpdateLock&&) = delete;
    ~UpdateLock();

private:
    UpdateLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace velmora::extractor_update
