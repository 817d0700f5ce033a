#pragma once
// The media extractor runs as a few long-lived worker processes (our driver script under the system
// Python) that answer JSON lines: starting the extractor costs about a second, one extraction inside a
// warm worker a few milliseconds.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace velmora::util {
class Process;
}

namespace velmora::media {

using Json = nlohmann::ordered_json;

// How many workers this machine carries: an extraction mostly waits on the network, so a few per
// processor, but each warm worker holds about 60 MB, so never more than a small share of the memory.
std::size_t machine_worker_bound();

struct WorkerPoolSettings {
    // The worker's command line: interpreter, driver script and its arguments.
    std::vector<std::string> command;
    // Changes to the inherited environment (the start-up's home and XDG folders are inherited).
    std::map<std::string, std::optional<std::string>> environment;
    // Folders put first on the worker's import path (a self-updated extractor goes there).
    std::vector<std::filesystem::path> import_paths;
    // Called once when a worker cannot import the extractor through `import_paths`; the pool then drops
    // those folders and goes on with the system's copy.
    std::function<void(const std::string& detail)> import_paths_failed;
    // Most workers at once: the pool starts one more only when every started one is busy.
    std::size_t workers = machine_worker_bound();
    // A worker left idle this long is ended, except the last `warm_workers` (measured on `clock`).
    std::chrono::milliseconds idle_timeout{120000};
    std::size_t warm_workers = 1;
    // Time for a worker to start and import the extractor.
    std::chrono::milliseconds start_timeout{30000};
    // Largest answer line accepted; a worker that sends more is replaced.
    std::size_t max_answer_bytes = 32u << 20;
    util::ClockPtr clock = util::steady_clock();
};

// The driver script beside the executable, run by the system Python.
WorkerPoolSettings default_worker_settings();

struct ExtractRequest {
    std::string url;
    Json options = Json::object();  // the extractor's own option names
    bool process = true;            // false: a probe, the extractor's format processing off
    std::chrono::milliseconds timeout{90000};
};

// A fetch of the media itself through the extractor: the worker downloads into the folder that
// `options.outtmpl` names, sending the extractor's progress records as they happen.
struct DownloadRequest {
    std::string url;
    Json options = Json::object();  // the extractor's own option names (outtmpl, format, max_filesize...)
    // The fetch fails (and the worker with everything it started is ended) when no progress record came
    // for `stall_timeout`, and in any case after `timeout`.
    std::chrono::milliseconds stall_timeout{60000};
    std::chrono::milliseconds timeout{std::chrono::hours(3)};
    // Each progress record (`status`, `_percent_str`, `_speed_str`, byte counts), on the caller's thread.
    std::function<void(const Json& record)> on_progress;
};

struct DownloadResult {
    Json info;  // what was fetched: id, title, ext, duration, extractor
    // The files the extractor finally wrote (after merging and conversion), all existing.
    std::vector<std::filesystem::path> files;
};

// A pool of warm workers shared by every caller.
//
// Workers start lazily, one per slot up to `workers`, when a request finds no started free worker, and
// a worker idle for `idle_timeout` is ended by the pool's reaper thread (which runs only while there
// are more workers than `warm_workers`). Each request holds one worker for its duration and has a
// deadline on the pool's clock that covers the wait for a free worker, a start if needed, and the
// answer. The last lines a worker wrote to its standard error (tracebacks) are logged when one of its
// requests fails or it dies.
//
// `use_import_paths` moves the pool to another extractor copy while it runs: idle workers are ended at
// once, a worker in use finishes its request and is ended then, and every later start uses the new
// folders. A worker that overruns, dies, or answers garbage or too
// much is ended (its whole process group) and its slot starts a fresh worker at the next request; the
// caller gets an ExtractorError with a Portuguese sentence. Extractor failures come back as
// ExtractorError of the kind the worker reported.
//
// Threads: `extract` may be called from any number of threads. `mutex_` guards the slots, the settings'
// import paths, the generation, the queue figures, the reaper's state and `closed_`;
// it is never held while talking to a worker. A worker in use belongs to the request that took it;
// `shutdown` ends every worker (ending a worker in use makes its request fail at once) and later
// requests fail.
class WorkerPool {
public:
    explicit WorkerPool(WorkerPoolSettings settings);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The info record for the request; ExtractorError on any failure.
    Json extract(const ExtractRequest& request, std::stop_token stop = {});
    // ExtractorError on any failure, `timed_out` for a stalled or overlong fetch.
    DownloadResult download(const DownloadRequest& request, std::stop_token stop = {});
    void shutdown();

    // Later starts put `import_paths` first (with `failed` called if they do not import); see above.
    // `description` names the copy in the log.
    void use_import_paths(std::vector<std::filesystem::path> import_paths,
                          std::function<void(const std::string& detail)> failed, const std::string& description);

    // Time requests spent waiting for a free worker (the start of a new one not included), since the
    // previous call.
    struct QueueFigures {
        std::size_t requests = 0;
        util::Clock::duration total_wait{};
        util::Clock::duration longest_wait{};
    };
    QueueFigures take_queue_figures();

    // Pids of the started workers (for tests and diagnostics).
    std::vector<int> worker_pids() const;
    std::size_t starts() const;
    // The extractor version the latest started worker reported.
    std::string extractor_version() const;

    // The process-wide pool, created with `default_worker_settings` on first use unless configured.
    static std::shared_ptr<WorkerPool> shared();
    // The process-wide pool of downloads, apart from the searches' so that a long fetch never holds a
    // search back: the same settings with two workers and none kept warm.
    static std::shared_ptr<WorkerPool> shared_downloads();
    // Replaces the settings of the process-wide pool (the entry point, before the first extraction).
    static void configure_shared(WorkerPoolSettings settings);
    static void shutdown_shared();
    // `use_import_paths` on the process-wide pool, and on the one created later.
    static void use_import_paths_shared(std::vector<std::filesystem::path> import_paths,
                                        std::function<void(const std::string& detail)> failed,
                                        const std::string& description);

private:
    using Clock = util::Clock;
    struct Slot {
        std::shared_ptr<util::Process> process;
        bool busy = false;
        std::size_t generation = 0;   // of the import paths the worker started with
        Clock::time_point idle_since{};
    };
    struct Started {
        std::shared_ptr<util::Process> process;
        std::size_t generation = 0;
    };

    // One request to a worker: its answer object ({"ok": ...}). Progress records go to `on_progress`, and
    // each pushes the read deadline to `stall` from then (within `deadline_at`).
    struct Exchange {
        Json request;  // without its id
        Clock::time_point deadline_at;
        std::optional<std::chrono::milliseconds> stall;
        std::function<void(const Json&)> on_progress;
    };
    Json exchange(Exchange asked, const std::stop_token& stop);
    Started start_worker(const Clock::time_point& deadline);
    Started launch_worker(const Clock::time_point& deadline, std::optional<std::string>& import_failure);
    void release(std::size_t index, bool keep);
    std::size_t started_count() const;  // mutex_ held
    void wake_reaper();                 // mutex_ held
    void reap(std::stop_token stop);

    WorkerPoolSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable_any slot_freed_;
    std::vector<Slot> slots_;
    bool closed_ = false;
    std::size_t starts_ = 0;
    std::string version_;  // guarded by mutex_, as are settings_.import_paths and import_paths_failed
    long long next_id_ = 0;
    std::size_t generation_ = 0;
    QueueFigures queue_;
    std::condition_variable_any reaper_wake_;
    std::size_t reaper_changes_ = 0;
    bool reaper_running_ = false;
    std::jthread reaper_;  // last member: stopped and joined before the rest goes
};

}  // namespace velmora::media
