/*
 * Links the updater to the pool of extractor workers. At start, the copy recorded in the state
 * goes into the shared pool's settings, then one updater run begins on its own thread. When that
 * run activates a newer copy, a callback moves the shared pool to it; a worker's import failure
 * travels back through reject_copy. The running update sits in component_update, guarded by
 * component_mutex, until stop_extractor_component takes it out and destroys it.
 */
#include "extractor_update/background_update.h"

#include <cstdlib>
#include <mutex>

#include "logging/logger.h"
#include "util/thread.h"

namespace velmora::extractor_update {

namespace fs = std::filesystem;

std::unique_ptr<BackgroundUpdate> BackgroundUpdate::start(UpdateSettings settings) {
    const char* off = std::getenv("VELMORA_DISABLE_EXTRACTOR_UPDATE");
    // Only the exact text "1" turns the update off; "true" or "0" leaves it on.
    if (off && std::string(off) == "1") {
        vlog::info("Atualização dinâmica do extrator de mídia desativada por variável de ambiente.");
        return nullptr;
    }
    return std::unique_ptr<BackgroundUpdate>(new BackgroundUpdate(std::move(settings)));
}

BackgroundUpdate::BackgroundUpdate(UpdateSettings settings)
    // Named, with its alternate signal stack, and whatever escapes the run is logged with its trace.
    : thread_(util::start_thread("VelmoraExtractorComponentUpdater",
                                 [settings = std::move(settings)](std::stop_token stop) mutable {
                                     // The thread's lambda owns the settings, and it is mutable so
                                     // they can be moved on into the updater.
                                     ComponentUpdater(std::move(settings)).run(stop);
                                 })) {}

BackgroundUpdate::~BackgroundUpdate() {
    // The stop request has to come before the join, or the destructor would wait for the whole
    // run.
    thread_.request_stop();
    join();
}

void BackgroundUpdate::join() {
    if (thread_.joinable()) thread_.join();
}

media::WorkerPoolSettings with_activated_copy(media::WorkerPoolSettings base, const Activation& activation,
                                              const fs::path& data_root) {
    if (!activation.active) return base;
    // The front of the list wins: a base of [a] becomes [copy, a].
    base.import_paths.insert(base.import_paths.begin(), activation.path);
    // Both paths are captured by value, because the pool may call this after the references passed
    // in are gone.
    base.import_paths_failed = [data_root, copy = activation.path](const std::string& detail) {
        reject_copy(data_root, copy, detail);
    };
    return base;
}

namespace {

std::string copy_description(const Activation& activation) {
    return "a versão " + activation.version + " do extrator (" + activation.path.string() + ")";
}

}  // namespace

void use_activated_copy(media::WorkerPool& pool, const Activation& activation, const fs::path& data_root) {
    auto settings = with_activated_copy({}, activation, data_root);
    pool.use_import_paths(std::move(settings.import_paths), std::move(settings.import_paths_failed),
                          copy_description(activation));
}

namespace {
std::mutex component_mutex;
std::unique_ptr<BackgroundUpdate> component_update;
}  // namespace

void start_extractor_component(const fs::path& data_root) {
    try {
        const Activation activation = activate_at_start(data_root);
        // The shared pool is configured before the update thread exists, so this older copy cannot
        // overwrite a newer one the callback brings.
        media::WorkerPool::configure_shared(with_activated_copy(media::default_worker_settings(), activation, data_root));
        UpdateSettings settings{.data_root = data_root};
        settings.activated = [data_root](const Activation& copy) {
            auto paths = with_activated_copy({}, copy, data_root);
            media::WorkerPool::use_import_paths_shared(std::move(paths.import_paths),
                                                       std::move(paths.import_paths_failed), copy_description(copy));
        };
        auto update = BackgroundUpdate::start(std::move(settings));
        std::lock_guard lock(component_mutex);
        component_update = std::move(update);
    } catch (const std::exception& error) {
        vlog::exception(vlog::Level::error, "Falha ao iniciar a atualização do extrator de mídia: %s", error.what());
    }
}

void stop_extractor_component() {
    std::unique_ptr<BackgroundUpdate> update;
    {
        std::lock_guard lock(component_mutex);
        // The update is moved out under the lock but destroyed after it is released, so joining
        // the thread does not hold the mutex.
        update = std::move(component_update);
    }
}

}  // namespace velmora::extractor_update
