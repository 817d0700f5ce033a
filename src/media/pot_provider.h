#pragma once
// The local proof-of-origin token provider: an executable that may ship among the program's assets
// (assets/bgutil/{system}/{architecture}/bgutil-pot) and serves YouTube tokens over HTTP on the loopback
// address. One per process, shared by every bot; the extractor's plug-in reaches it at its base URL.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"

namespace velmora::platform {
struct PlatformRuntime;
}

namespace velmora::util {
class Process;
}

namespace velmora::media {

struct PotProviderSettings {
    std::filesystem::path base_dir = {};
    std::string system = {};   // "linux", "windows", ...
    std::string architecture = {};  // "x86_64", "arm64", ...
    std::string host = "127.0.0.1";
    int port = 4416;
    // The running program's folder (links resolved), for the packaged layouts; empty: the executable's.
    std::filesystem::path program_folder = {};
    util::ClockPtr clock = util::steady_clock();
};

// True when VELMORA_BOT_DISABLE_BGUTIL_POT says so ("1", "sim", "yes", "true", any case).
bool pot_provider_disabled();

// States: not started, running (our child), external (another provider answered), unavailable.
// Threads: `start` and `close` may be called from any thread; `mutex_` guards `process_` and is held
// during a start, so a close waits for a start in progress.
class YouTubePotProvider {
public:
    explicit YouTubePotProvider(PotProviderSettings settings);
    ~YouTubePotProvider();
    YouTubePotProvider(const YouTubePotProvider&) = delete;
    YouTubePotProvider& operator=(const YouTubePotProvider&) = delete;

    // True when a provider answers at the base URL afterwards. Never throws.
    bool start();
    // Stops the child this object started, if any.
    void close();

    std::string base_url() const;
    const std::optional<std::filesystem::path>& binary_path() const { return binary_path_; }
    // The child we started, while it runs.
    bool running() const;

private:
    bool ping() const;

    PotProviderSettings settings_;
    std::optional<std::filesystem::path> binary_path_;
    mutable std::mutex mutex_;
    std::shared_ptr<util::Process> process_;
};

// The process's provider: created and started by the first call (under a lock, so bots created at once
// start one provider), returned unchanged afterwards even when that start failed.
std::shared_ptr<YouTubePotProvider> start_shared_pot_provider(const std::filesystem::path& base_dir,
                                                             const platform::PlatformRuntime& runtime);
// For tests: the same with full settings.
std::shared_ptr<YouTubePotProvider> start_shared_pot_provider(PotProviderSettings settings);
// Forgets the shared provider and closes it.
void close_shared_pot_provider();

}  // namespace velmora::media
