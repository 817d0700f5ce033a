#pragma once
// The extractor's update at program start: the activated copy goes to the extractor workers, and one
// background run of the updater follows on its own thread; a copy it activates goes to the running
// workers at once.
#include <filesystem>
#include <memory>
#include <thread>

#include "extractor_update/component_updater.h"
#include "media/worker_pool.h"

namespace velmora::extractor_update {

// The thread "VelmoraExtractorComponentUpdater" running one `ComponentUpdater::run`. Its owner stops it:
// the destructor asks the transfers to end (they check within a second) and joins.
class BackgroundUpdate {
public:
    // None when VELMORA_DISABLE_EXTRACTOR_UPDATE is "1".
    static std::unique_ptr<BackgroundUpdate> start(UpdateSettings settings);
    ~BackgroundUpdate();
    BackgroundUpdate(const BackgroundUpdate&) = delete;
    BackgroundUpdate& operator=(const BackgroundUpdate&) = delete;

    void join();

private:
    explicit BackgroundUpdate(UpdateSettings settings);
    std::jthread thread_;
};

// The workers' settings with the activated copy first on their import path; a worker that cannot import
// it makes the pool drop it and the copy is rejected for later starts.
media::WorkerPoolSettings with_activated_copy(media::WorkerPoolSettings base, const Activation& activation,
                                              const std::filesystem::path& data_root);

// Moves a running pool to the activated copy (same rejection rule as `with_activated_copy`).
void use_activated_copy(media::WorkerPool& pool, const Activation& activation, const std::filesystem::path& data_root);

// The entry point's step: activation, the process-wide worker pool's settings, the background update.
// Failures are logged and the start goes on.
void start_extractor_component(const std::filesystem::path& data_root);
// Ends the background update of the process, if any (at exit).
void stop_extractor_component();

}  // namespace velmora::extractor_update
