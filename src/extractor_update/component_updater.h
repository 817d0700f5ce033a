#pragma once
// Keeps a newer copy of the media extractor in the data root. At start the activated copy (when it is
// still a valid copy) is handed to the extractor workers ahead of the system's copy; once per start a
// background run asks the package index for the latest release, downloads its pure-Python wheel and the
// companions it pins, checks every file against the index's SHA-256, unpacks them into a new versioned
// folder and records it as active. The running process's workers move to it as soon as it is active
// (`UpdateSettings::activated`), and later starts take it from the state.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "extractor_update/http_fetch.h"
#include "extractor_update/package_index.h"
#include "extractor_update/safe_unpack.h"
#include "extractor_update/update_state.h"

namespace velmora::extractor_update {

inline constexpr std::chrono::seconds DEFAULT_INTERVAL{21600};
inline constexpr std::chrono::seconds MIN_INTERVAL{900};

struct Activation {
    bool active = false;
    std::filesystem::path path = {};
    std::string version = {};
};

// Reads the state; the activated copy when it still is a valid copy, else inactive (the default copy).
Activation activate_at_start(const std::filesystem::path& data_root);

// A copy that workers could not import: it is deactivated and its version never activated again.
void reject_copy(const std::filesystem::path& data_root, const std::filesystem::path& copy, const std::string& detail);

// The version of the extractor the system's Python imports without any copy of ours; empty when unknown.
std::string installed_extractor_version(std::stop_token stop = {});

// The index address: the program setting when the database has one, else the public index.
std::string configured_index_url(const std::filesystem::path& data_root);

struct UpdateSettings {
    std::filesystem::path data_root = {};
    std::string index_url = {};  // empty: configured_index_url(data_root)
    std::chrono::seconds interval = DEFAULT_INTERVAL;
    bool force = false;
    TransferLimits transfer = {};
    UnpackLimits unpack = {};
    WallClock wall_clock = media::system_wall_clock();
    std::function<std::string(std::stop_token)> installed_version = installed_extractor_version;
    // Called with each copy once it is recorded as active (on the updater's thread).
    std::function<void(const Activation&)> activated = {};
};

class ComponentUpdater {
public:
    explicit ComponentUpdater(UpdateSettings settings);

    // One whole run: the lock, the interval check, then one update; never throws.
    void run(std::stop_token stop = {});
    // Asks the index and prepares a newer release; UpdateError (or another error) on failure.
    void update_once(std::stop_token stop = {});

    const std::filesystem::path& root() const { return root_; }

private:
    void fetch_package(const std::string& project, const std::string& version, const Json& metadata,
                       const std::filesystem::path& work, const std::filesystem::path& extract,
                       std::stop_token stop);
    void activate(const std::filesystem::path& folder, const std::string& version);

    UpdateSettings settings_;
    std::filesystem::path root_;
    StateFile state_;
};

}  // namespace velmora::extractor_update
