/*
 * Hands JSON requests to long-lived worker processes over pipes and turns their replies into
 * results or ExtractorError. `extract` and `download` build a request for `exchange`, which waits
 * for a slot, marks it busy, starts a worker through `start_worker` and `launch_worker` if the
 * slot has no live one, then writes one line and reads lines until the final answer. Whatever the
 * outcome, `release` frees the slot and either keeps the worker or ends it. Slots are changed
 * under `mutex_`, while processes are taken out of them under the lock and ended after it is
 * dropped. The reaper thread trims idle workers, and a generation number tells workers started
 * with earlier import paths from current ones. The static functions at the end keep two
 * process-wide pools behind a mutex of their own.
 */
#include "media/worker_pool.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "logging/logger.h"
#include "media/errors.h"
#include "platform/app_paths.h"
#include "util/process.h"
#include "util/text.h"
#include "util/thread.h"

namespace velmora::media {

namespace fs = std::filesystem;
using util::IoStatus;

namespace {

constexpr const char* SCRIPT_NAME = "extractor_worker.py";

[[noreturn]] void fail(ExtractorErrorKind kind, const std::string& message) { throw ExtractorError(kind, message); }

// Builds the value of PYTHONPATH. Empty entries are skipped before the separator is added, so
// {"/a", "", "/b"} gives "/a:/b", and a list with nothing usable gives an empty string, which
// `launch_worker` reads as "no extra folders".
std::string join_paths(const std::vector<fs::path>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        if (path.empty()) continue;
        if (!joined.empty()) joined += ':';
        joined += path.string();
    }
    return joined;
}

// Both limits apply, and the shorter result is logged: at most 20 lines, taken from at most the
// last 8192 bytes.
constexpr std::size_t ERROR_TAIL_LINES = 20;
constexpr std::size_t ERROR_TAIL_BYTES = 8192;

// Logs the last lines the worker wrote to its standard error. An ended worker's stream is read to its end
// (its whole group is gone, so the end comes at once); a live one's only for what is already there.
void log_error_tail(util::Process& process, bool ended) {
    // An ended worker gets up to 500 ms for its stream to be drained; a live one keeps the stream
    // open, so a long wait would only delay the failing request.
    const auto wait = ended ? std::chrono::milliseconds(500) : std::chrono::milliseconds(1);
    const auto deadline = util::Deadline::after(wait);
    std::string tail;
    std::array<char, 4096> buffer{};
    while (true) {
        const auto read = process.read(util::Stream::error, buffer, deadline);
        if (read.status != IoStatus::ok) break;
        tail.append(buffer.data(), read.size);
        // Trimming waits until the text passes twice the limit, so the front is not erased after
        // each read. Memory stays bounded however much the worker wrote; the exact cut to 8192
        // bytes follows the loop.
        if (tail.size() > 2 * ERROR_TAIL_BYTES) tail.erase(0, tail.size() - ERROR_TAIL_BYTES);
    }
    if (tail.size() > ERROR_TAIL_BYTES) tail.erase(0, tail.size() - ERROR_TAIL_BYTES);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    if (tail.empty()) return;
    std::size_t start = 0, end = tail.size();
    // Walks back one line feed per turn, leaving `start` just after the last one found. For "a\nb"
    // the first turn finds the feed at 1 and sets `start` to 2; the second finds none and goes
    // back to 0, so both lines are logged.
    for (std::size_t lines = 0; lines < ERROR_TAIL_LINES; ++lines) {
        // When the text begins with a line feed, `end` reaches 0, and `end - 1` would wrap round
        // to the largest value and search the whole text again.
        const auto feed = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
        if (feed == std::string::npos) {
            start = 0;
            break;
        }
        start = feed + 1;
        end = feed;
    }
    // The cut by bytes may fall inside a multi-byte character, hence the UTF-8 clean-up before
    // logging.
    vlog::warning("Últimas linhas do erro padrão do extrator de mídia (pid %s):\n%s", process.pid(),
                  util::sanitize_utf8(std::string_view(tail).substr(start)));
}

}  // namespace

// Maps the kind a worker names in its answer to the enum. A name not in the table, the empty one
// included, becomes the general `extractor` kind, so a driver that reports a new kind still gives
// a usable error.
ExtractorErrorKind extractor_error_kind(const std::string& name) {
    static const std::map<std::string, ExtractorErrorKind> kinds = {
        {"bot_challenge", ExtractorErrorKind::bot_challenge},
        {"page_reload", ExtractorErrorKind::page_reload},
        {"format_unavailable", ExtractorErrorKind::format_unavailable},
        {"unsupported", ExtractorErrorKind::unsupported},
        {"unavailable", ExtractorErrorKind::unavailable},
        {"network", ExtractorErrorKind::network},
    };
    auto found = kinds.find(name);
    return found == kinds.end() ? ExtractorErrorKind::extractor : found->second;
}

// Takes the smaller of a processor bound and a memory bound, then clamps it to 2..32. With 8
// processors and 4 GiB, the processors allow 32, but an eighth of the memory is 512 MiB, which
// holds 8 workers of 60 MiB, so the result is 8. With 512 MiB the memory allows 1, and the clamp
// raises it to 2.
std::size_t machine_worker_bound() {
    constexpr std::size_t PER_PROCESSOR = 4, MOST = 32, FEWEST = 2;
    constexpr long long WORKER_BYTES = 60ll << 20, MEMORY_SHARE = 8;  // at most an eighth of the memory
    // hardware_concurrency may return 0 when the count is unknown; it then counts as one
    // processor.
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    std::size_t bound = processors * PER_PROCESSOR;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell, and the processor bound then stands alone.
    if (pages > 0 && page > 0)
        bound = std::min<std::size_t>(bound, static_cast<std::size_t>(static_cast<long long>(pages) * page /
                                                                      MEMORY_SHARE / WORKER_BYTES));
    return std::clamp(bound, FEWEST, MOST);
}

WorkerPoolSettings default_worker_settings() {
    const auto& paths = platform::app_paths();
    fs::path script = paths.resource_folder / SCRIPT_NAME;
    std::error_code ec;
    // The error_code overload makes an unreadable or absent path count as "not there" instead of
    // throwing. The fallback path is not checked here; if it is absent too, the failure shows when
    // a worker is started.
    if (!fs::is_regular_file(script, ec)) script = paths.program_folder / SCRIPT_NAME;
    // The system Python: the extractor is its package, whatever interpreter PATH names first.
    const std::string python = fs::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
    WorkerPoolSettings settings;
    // "-u" keeps Python from buffering its output, so an answer line reaches the pipe as soon as
    // it is written; "-X utf8" turns on UTF-8 mode whatever the locale.
    settings.command = {python, "-u", "-X", "utf8", script.string()};
    return settings;
}

WorkerPool::WorkerPool(WorkerPoolSettings settings) : settings_(std::move(settings)) {
    // At least one slot, or no request could ever be served. The vector is not resized after this,
    // so an index taken by a request stays valid while the lock is released.
    slots_.resize(std::max<std::size_t>(1, settings_.workers));
    if (!settings_.clock) settings_.clock = util::steady_clock();
}

WorkerPool::~WorkerPool() { shutdown(); }

// Closes the pool for good. A second call, such as the destructor's after an explicit shutdown,
// finds no process and no reaper left to take.
void WorkerPool::shutdown() {
    std::vector<std::shared_ptr<util::Process>> ending;
    std::jthread reaper;
    {
        std::lock_guard lock(mutex_);
        // Set before `wake_reaper` below, which then only wakes the running reaper and starts no
        // new one. A request still starting a worker finds this flag when it stores the process in
        // its slot.
        closed_ = true;
        for (auto& slot : slots_)
            if (slot.process) ending.push_back(std::exchange(slot.process, nullptr));
        reaper = std::move(reaper_);
        wake_reaper();
    }
    slot_freed_.notify_all();
    // A worker in use is ended too: its request sees the end of the stream and fails; the request's
    // own reference keeps the object alive until it lets go.
    for (auto& process : ending) process->terminate();
    // `reaper` is stopped and joined as it goes out of scope, without the lock it needs.
}

std::vector<int> WorkerPool::worker_pids() const {
    std::lock_guard lock(mutex_);
    std::vector<int> pids;
    for (const auto& slot : slots_)
        if (slot.process) pids.push_back(slot.process->pid());
    return pids;
}

std::size_t WorkerPool::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

WorkerPool::QueueFigures WorkerPool::take_queue_figures() {
    std::lock_guard lock(mutex_);
    // Reading also resets the figures under the same lock, so no request is counted in two
    // readings or lost between them.
    return std::exchange(queue_, {});
}

// Counts busy and idle workers alike. A slot whose first worker is still starting is not counted,
// because its process is stored only once it has said it is ready.
std::size_t WorkerPool::started_count() const {
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.process != nullptr; }));
}

// Called after each change to the slots that the reaper should see. The counter matters as much as
// the notification: the reaper compares it with the value it saw, so a change made while it was
// not waiting is not missed. A thread is started only when there is something above `warm_workers`
// to trim; with one kept warm, the second worker starts it.
void WorkerPool::wake_reaper() {
    ++reaper_changes_;
    reaper_wake_.notify_all();
    if (closed_ || reaper_running_ || started_count() <= settings_.warm_workers) return;
    // The previous reaper (if any) has left its loop for good: assigning joins it at once.
    reaper_running_ = true;
    reaper_ = util::start_thread("VelmoraExtractorReaper", [this](std::stop_token stop) { reap(stop); });
}

// Ends the workers idle for `idle_timeout`, oldest first, down to `warm_workers`; leaves when no more
// than those are left.
void WorkerPool::reap(std::stop_token stop) {
    // The lock is held except while waiting and while ending processes. With a timeout of 120 s,
    // one warm worker and three workers idle since 0, 50 and 100 s, the first is ended at 120 s
    // and the second at 170 s; the third stays and the thread leaves.
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested() && !closed_) {
        std::vector<std::size_t> idle;
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].process && !slots_[i].busy) idle.push_back(i);
        std::sort(idle.begin(), idle.end(),
                  [&](std::size_t a, std::size_t b) { return slots_[a].idle_since < slots_[b].idle_since; });
        std::size_t started = started_count();
        if (started <= settings_.warm_workers) break;
        const auto now = settings_.clock->now();
        std::vector<std::shared_ptr<util::Process>> ending;
        auto next = now + std::chrono::hours(24);  // nothing idle: woken by the next change
        for (const std::size_t i : idle) {
            if (started <= settings_.warm_workers) break;
            const auto expires = slots_[i].idle_since + settings_.idle_timeout;
            if (expires > now) {
                // The list is sorted by idle time, so the first worker not yet expired is also the
                // next to expire, and the later ones need no look.
                next = expires;
                break;
            }
            ending.push_back(std::exchange(slots_[i].process, nullptr));
            --started;
        }
        if (!ending.empty()) {
            lock.unlock();
            vlog::debug("%s processo(s) ocioso(s) do extrator de mídia encerrado(s).", ending.size());
            for (auto& process : ending) process->terminate();
            lock.lock();
            // Requests may have taken, freed or started workers while the lock was released, so
            // the slots are read afresh before any wait.
            continue;
        }
        const std::size_t seen = reaper_changes_;
        settings_.clock->wait_until(lock, reaper_wake_, next, stop, [&] { return closed_ || reaper_changes_ != seen; });
    }
    // Cleared with the lock still held. `wake_reaper` therefore sees either a reaper that will
    // notice the new counter or none at all, and starts another in the second case.
    reaper_running_ = false;
}

void WorkerPool::use_import_paths(std::vector<fs::path> import_paths, std::function<void(const std::string&)> failed,
                                  const std::string& description) {
    std::vector<std::shared_ptr<util::Process>> ending;
    std::size_t busy = 0;
    {
        std::lock_guard lock(mutex_);
        settings_.import_paths = std::move(import_paths);
        settings_.import_paths_failed = std::move(failed);
        // Marks the workers in use as outdated without touching them: `release` compares their
        // slot's generation with this one and ends them when their request is over.
        ++generation_;
        for (auto& slot : slots_) {
            if (!slot.process) continue;
            if (slot.busy)
                ++busy;
            else
                ending.push_back(std::exchange(slot.process, nullptr));
        }
        wake_reaper();
    }
    slot_freed_.notify_all();
    vlog::info("O extrator de mídia passa a usar %s: %s processo(s) ocioso(s) encerrado(s), %s em uso "
               "termina(m) a requisição atual com a cópia anterior.",
               description, ending.size(), busy);
    for (auto& process : ending) process->terminate();
}

// Returns a running worker or throws. `launch_worker` gives back an empty process only together
// with `import_failure`, and that is the one case tried a second time, under the same request
// deadline.
WorkerPool::Started WorkerPool::start_worker(const Clock::time_point& deadline) {
    std::optional<std::string> import_failure;
    auto started = launch_worker(deadline, import_failure);
    if (started.process || !import_failure) return started;
    // The folders put first on the import path broke the import: drop them for good and take the system's
    // copy (unless the pool moved to other folders meanwhile).
    std::function<void(const std::string&)> failed;
    {
        std::lock_guard lock(mutex_);
        // Several requests may fail on the same folders at once. If two started with generation 0,
        // the first raises it to 1 and takes the callback; the second sees 1 and only launches
        // again, so the report is made once and newer folders are not cleared.
        if (generation_ == started.generation) {
            settings_.import_paths.clear();
            failed = std::exchange(settings_.import_paths_failed, nullptr);
            ++generation_;
        }
    }
    // Called without the lock, so the callback may itself call into the pool.
    if (failed) failed(*import_failure);
    started = launch_worker(deadline, import_failure);
    // Reached when the pool moved to other folders meanwhile and those failed to import as well;
    // there is no third try.
    if (!started.process) fail(ExtractorErrorKind::worker_failed, "O extrator de mídia não pôde ser iniciado.");
    return started;
}

// Starts one process and waits for its first output line, a JSON object whose `ready` must be
// true. Failures throw, except those that the extra import folders may explain, which are returned
// through `import_failure`.
WorkerPool::Started WorkerPool::launch_worker(const Clock::time_point& deadline,
                                              std::optional<std::string>& import_failure) {
    import_failure.reset();
    util::ProcessSpec launch;
    launch.argv = settings_.command;
    launch.environment = settings_.environment;
    launch.environment["PYTHONIOENCODING"] = "utf-8";
    launch.environment["PYTHONDONTWRITEBYTECODE"] = "1";
    launch.environment["PYTHONHOME"] = std::nullopt;
    std::string import_path;
    Started started;
    {
        // Paths and generation are read under one lock so that they match. If the paths change
        // while the worker starts, it carries the old generation and is ended at its first
        // release.
        std::lock_guard lock(mutex_);
        import_path = join_paths(settings_.import_paths);
        started.generation = generation_;
    }
    launch.environment["PYTHONPATH"] = import_path.empty() ? std::nullopt : std::optional(import_path);
    launch.input = util::StreamMode::pipe;
    launch.output = util::StreamMode::pipe;
    // Read only when a request fails or the worker dies (see `log_error_tail`); the driver writes there
    // nothing but the tracebacks of failures.
    launch.error = util::StreamMode::pipe;

    // Counted from before the spawn, so that a slow start is inside the limit too.
    const auto start_deadline = std::min(deadline, settings_.clock->now() + settings_.start_timeout);
    std::shared_ptr<util::Process> process;
    try {
        process = std::make_shared<util::Process>(launch);
    } catch (const util::ProcessError& error) {
        vlog::error("Não foi possível iniciar o extrator de mídia: %s", error.what());
        fail(ExtractorErrorKind::worker_failed, "O extrator de mídia não pôde ser iniciado.");
    }
    {
        std::lock_guard lock(mutex_);
        // Counts spawned processes, including those that never become ready, so one request can
        // add two when the import folders fail.
        ++starts_;
    }
    std::string line;
    const IoStatus status = process->read_line(util::Stream::output, line, util::Deadline(settings_.clock, start_deadline),
                                               {}, settings_.max_answer_bytes);
    Json hello;
    // Parsing without exceptions turns bad text into a discarded value, which is not an object and
    // so fails the check below like a missing line does.
    if (status == IoStatus::ok) hello = Json::parse(line, nullptr, false);
    if (status != IoStatus::ok || !hello.is_object() || !hello.value("ready", false)) {
        const auto exit = process->terminate();
        std::string detail = hello.is_object() ? hello.value("error", std::string()) : std::string();
        vlog::error("O extrator de mídia não iniciou (%s): %s", exit.describe(), detail);
        log_error_tail(*process, true);
        // A slow start is not blamed on the import folders: it throws at once, and the folders
        // stay in use.
        if (status == IoStatus::timed_out)
            fail(ExtractorErrorKind::timed_out, "O extrator de mídia demorou demais para iniciar.");
        // A worker that said it cannot import, or died while importing, may owe it to the extra folders.
        if (!import_path.empty()) {
            import_failure = detail.empty() ? exit.describe() : detail;
            return started;
        }
        fail(ExtractorErrorKind::worker_failed, "O extrator de mídia não pôde ser iniciado.");
    }
    const std::string version = hello.value("version", "");
    vlog::debug("Extrator de mídia iniciado (pid %s, versão %s).", process->pid(), version);
    {
        std::lock_guard lock(mutex_);
        version_ = version;
    }
    started.process = std::move(process);
    return started;
}

std::string WorkerPool::extractor_version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

// Gives back a slot that the caller had marked busy. The worker survives only if `keep` is set,
// the pool is open and its generation is current; one started under generation 2 is ended here
// once the pool is at 3. After a shutdown the slot is already empty and nothing is left to end.
void WorkerPool::release(std::size_t index, bool keep) {
    std::shared_ptr<util::Process> ending;
    {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[index];
        slot.busy = false;
        slot.idle_since = settings_.clock->now();
        // A worker of an earlier extractor copy finished its last request.
        if (!keep || closed_ || slot.generation != generation_) ending = std::exchange(slot.process, nullptr);
        wake_reaper();
    }
    // One freed slot can serve one waiting request, so one is woken, and before the old process is
    // ended, which might take time.
    slot_freed_.notify_one();
    if (ending) ending->terminate();
}

Json WorkerPool::extract(const ExtractRequest& request, std::stop_token stop) {
    // No stall limit and no progress callback: only the overall timeout bounds the reads.
    Exchange asked{{{"url", request.url}, {"options", request.options}, {"process", request.process}},
                   settings_.clock->now() + request.timeout, std::nullopt, {}};
    Json answer = exchange(std::move(asked), stop);
    Json info = answer.contains("info") ? std::move(answer["info"]) : Json();
    if (!info.is_object()) fail(ExtractorErrorKind::extractor, "O extrator de mídia não retornou informações.");
    return info;
}

DownloadResult WorkerPool::download(const DownloadRequest& request, std::stop_token stop) {
    Exchange asked{{{"url", request.url}, {"options", request.options}, {"download", true}},
                   settings_.clock->now() + request.timeout, request.stall_timeout, request.on_progress};
    Json answer = exchange(std::move(asked), stop);
    DownloadResult result;
    // Unlike in `extract`, a missing info record is not a failure here; the result then holds an
    // empty object.
    result.info = answer.contains("info") && answer["info"].is_object() ? std::move(answer["info"]) : Json::object();
    if (answer.contains("files") && answer["files"].is_array()) {
        for (const auto& file : answer["files"]) {
            std::error_code error;
            // Entries that are not text or do not name an existing regular file are left out, so
            // the list may be empty even after a successful answer.
            if (file.is_string() && fs::is_regular_file(file.get<std::string>(), error))
                result.files.emplace_back(file.get<std::string>());
        }
    }
    return result;
}

Json WorkerPool::exchange(Exchange asked, const std::stop_token& stop) {
    const auto clock = settings_.clock;
    const auto asked_at = clock->now();
    const auto deadline_at = asked.deadline_at;
    const util::Deadline deadline(clock, deadline_at);
    // Reads wait until the overall deadline, or, for a fetch, until the stall limit after the last progress.
    auto read_deadline = [&, last_progress = asked_at](bool progressed) mutable {
        if (!asked.stall) return deadline;
        if (progressed) last_progress = clock->now();
        return util::Deadline(clock, std::min(deadline_at, last_progress + *asked.stall));
    };

    std::size_t index = 0;
    std::shared_ptr<util::Process> process;
    long long id = 0;
    {
        std::unique_lock lock(mutex_);
        // Remembers the first empty slot but goes on looking for a started worker, so a new
        // process is started only when no idle one exists. It reads the slots and needs the lock.
        auto free_slot = [&]() -> std::optional<std::size_t> {
            std::optional<std::size_t> empty;
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                if (slots_[i].busy) continue;
                if (slots_[i].process) return i;  // a warm worker first
                if (!empty) empty = i;
            }
            return empty;
        };
        const bool ready = clock->wait_until(lock, slot_freed_, deadline_at, stop,
                                             [&] { return closed_ || free_slot().has_value(); });
        // Closing is checked first because it also satisfies the wait's condition. Otherwise a
        // failed wait means a stop request or the deadline, told apart by the token.
        if (closed_) fail(ExtractorErrorKind::worker_failed, "O extrator de mídia foi encerrado.");
        if (!ready) {
            if (stop.stop_requested()) fail(ExtractorErrorKind::worker_failed, "A extração de mídia foi cancelada.");
            fail(ExtractorErrorKind::timed_out, "A extração de mídia excedeu o tempo limite.");
        }
        // The lock has been held since the condition was met, so the second search finds a slot
        // again.
        index = *free_slot();
        // From here the slot belongs to this request, and each way out below passes through
        // `release`; without it the slot would stay busy and the pool would have one worker fewer.
        slots_[index].busy = true;
        process = slots_[index].process;
        id = ++next_id_;
        const auto waited = clock->now() - asked_at;
        ++queue_.requests;
        queue_.total_wait += waited;
        queue_.longest_wait = std::max(queue_.longest_wait, waited);
    }

    bool keep = false;
    try {
        // An idle worker may have died since its last request. The dead process stays in the slot
        // until the new one replaces it, or until `release` takes it out if the start fails.
        if (process && process->try_wait()) {
            vlog::warning("O extrator de mídia terminou sozinho; iniciando outro.");
            log_error_tail(*process, true);
            process.reset();
        }
        if (!process) {
            Started started = start_worker(deadline_at);
            process = started.process;
            std::lock_guard lock(mutex_);
            slots_[index].process = process;
            slots_[index].generation = started.generation;
            // `shutdown` could not see a worker that was still starting. It is stored first and
            // the failure raised after, so the handler below finds it and ends it.
            if (closed_) fail(ExtractorErrorKind::worker_failed, "O extrator de mídia foi encerrado.");
            wake_reaper();
        }
        Json line_out = std::move(asked.request);
        line_out["id"] = id;
        // The dump is compact, since the line feed marks the end of a request and none may occur
        // inside it. Invalid UTF-8 in a URL or option is replaced instead of making the dump
        // throw.
        std::string text = line_out.dump(-1, ' ', false, Json::error_handler_t::replace);
        text += '\n';
        const IoStatus written = process->write(text, deadline, stop);
        if (written == IoStatus::timed_out)
            fail(ExtractorErrorKind::timed_out, "A extração de mídia excedeu o tempo limite.");
        if (written == IoStatus::stopped) fail(ExtractorErrorKind::worker_failed, "A extração de mídia foi cancelada.");
        if (written != IoStatus::ok)
            fail(ExtractorErrorKind::worker_failed, "O extrator de mídia foi encerrado inesperadamente.");

        // Starts as true so that the first read counts the stall limit from now: time spent
        // queueing or starting a worker does not use it up.
        bool progressed = true;
        while (true) {
            std::string line;
            const IoStatus status = process->read_line(util::Stream::output, line, read_deadline(progressed), stop,
                                                       settings_.max_answer_bytes);
            progressed = false;
            switch (status) {
                case IoStatus::ok: break;
                case IoStatus::timed_out:
                    vlog::warning("O extrator de mídia excedeu o prazo da requisição; será substituído.");
                    fail(ExtractorErrorKind::timed_out, "A extração de mídia excedeu o tempo limite.");
                case IoStatus::stopped: fail(ExtractorErrorKind::worker_failed, "A extração de mídia foi cancelada.");
                case IoStatus::line_too_long:
                    vlog::warning("Resposta do extrator de mídia maior que %s bytes; será substituído.",
                                  settings_.max_answer_bytes);
                    fail(ExtractorErrorKind::worker_failed,
                         "A resposta do extrator de mídia excedeu o tamanho permitido.");
                default:
                    vlog::warning("O extrator de mídia terminou durante uma requisição (%s).",
                                  process->terminate().describe());
                    fail(ExtractorErrorKind::worker_failed, "O extrator de mídia foi encerrado inesperadamente.");
            }
            Json answer = Json::parse(line, nullptr, false);
            if (!answer.is_object()) {
                vlog::warning("O extrator de mídia respondeu algo ilegível; será substituído.");
                fail(ExtractorErrorKind::worker_failed, "O extrator de mídia respondeu de forma inválida.");
            }
            // Log records are taken before the id is compared, so they need not carry one.
            if (answer.contains("log")) {
                vlog::debug("Extrator (%s): %s", answer.value("log", ""), answer.value("message", ""));
                continue;
            }
            // A line without an id reads as -1, which matches no request because ids start at 1.
            if (answer.value("id", -1LL) != id) continue;  // never happens with one request per worker
            if (answer.contains("progress")) {
                progressed = true;
                if (asked.on_progress && answer["progress"].is_object()) asked.on_progress(answer["progress"]);
                continue;
            }
            if (answer.value("ok", false)) {
                // Only a final answer, good or bad, leaves the worker reusable. In the other exits
                // it may still be working or have half a line in the pipe, which the next request
                // would read as its own.
                keep = true;
                release(index, true);
                return answer;
            }
            const Json error = answer.value("error", Json::object());
            // The worker reported the failure itself and is ready for more, so the handler keeps
            // it and logs just what its error stream already holds.
            keep = true;
            std::string message = error.is_object() ? error.value("message", std::string()) : std::string();
            if (message.empty()) message = "Falha ao extrair informações da mídia.";
            throw ExtractorError(extractor_error_kind(error.value("kind", std::string())), message,
                                 error.value("download_error", false));
        }
    } catch (...) {
        // Empty when no worker could be started. Exceptions thrown by `on_progress` arrive here
        // too, with `keep` still false, so the worker is ended in the middle of its download.
        if (process) {
            // A worker about to be replaced is ended first, so that its error stream reaches its end.
            if (!keep) process->terminate();
            log_error_tail(*process, !keep);
        }
        release(index, keep);
        throw;
    }
}

namespace {
// Guards the two pools and the settings below. Callers get shared pointers, so a pool being
// replaced lives on until its last user lets go.
std::mutex shared_pool_mutex;
std::shared_ptr<WorkerPool> shared_pool;
std::shared_ptr<WorkerPool> shared_download_pool;
std::optional<WorkerPoolSettings> shared_settings;
}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::shared() {
    std::lock_guard lock(shared_pool_mutex);
    if (!shared_pool) shared_pool = std::make_shared<WorkerPool>(shared_settings ? *shared_settings : default_worker_settings());
    return shared_pool;
}

std::shared_ptr<WorkerPool> WorkerPool::shared_downloads() {
    std::lock_guard lock(shared_pool_mutex);
    if (!shared_download_pool) {
        WorkerPoolSettings settings = shared_settings ? *shared_settings : default_worker_settings();
        settings.workers = 2;
        // With none kept warm, the reaper runs as soon as one download worker has started, and an
        // unused pool shrinks to no processes.
        settings.warm_workers = 0;
        shared_download_pool = std::make_shared<WorkerPool>(std::move(settings));
    }
    return shared_download_pool;
}

// Both pools are detached under the lock and shut down outside it, so other callers are not held
// up while workers end. Requests still running on the old pools fail; the next call to `shared` or
// `shared_downloads` builds a pool from the new settings.
void WorkerPool::configure_shared(WorkerPoolSettings settings) {
    std::shared_ptr<WorkerPool> old, old_downloads;
    {
        std::lock_guard lock(shared_pool_mutex);
        shared_settings = std::move(settings);
        old = std::exchange(shared_pool, nullptr);
        old_downloads = std::exchange(shared_download_pool, nullptr);
    }
    if (old) old->shutdown();
    if (old_downloads) old_downloads->shutdown();
}

void WorkerPool::use_import_paths_shared(std::vector<fs::path> import_paths,
                                         std::function<void(const std::string&)> failed, const std::string& description) {
    std::shared_ptr<WorkerPool> pool, downloads;
    {
        std::lock_guard lock(shared_pool_mutex);
        // The defaults are fixed here if nothing was configured, so that there are settings to
        // hold the new folders for pools created later. Pools that already exist have their own
        // copy and are told separately below.
        if (!shared_settings) shared_settings = default_worker_settings();
        shared_settings->import_paths = import_paths;
        shared_settings->import_paths_failed = failed;
        pool = shared_pool;
        downloads = shared_download_pool;
    }
    // The download pool is given copies first, because the call after it moves the paths and the
    // callback away.
    if (downloads) downloads->use_import_paths(import_paths, failed, description);
    if (pool) pool->use_import_paths(std::move(import_paths), std::move(failed), description);
}

// The settings are kept, so a later call to `shared` creates a new pool with the same ones.
void WorkerPool::shutdown_shared() {
    std::shared_ptr<WorkerPool> old, old_downloads;
    {
        std::lock_guard lock(shared_pool_mutex);
        old = std::exchange(shared_pool, nullptr);
        old_downloads = std::exchange(shared_download_pool, nullptr);
    }
    if (old) old->shutdown();
    if (old_downloads) old_downloads->shutdown();
}

}  // namespace velmora::media
