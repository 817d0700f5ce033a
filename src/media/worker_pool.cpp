#include "media/worker_pool.h"

#include <algorithm>

#include "logging/logger.h"
#include "media/errors.h"
#include "platform/app_paths.h"
#include "util/process.h"

namespace velmora::media {

namespace fs = std::filesystem;
using util::IoStatus;

namespace {

constexpr const char* SCRIPT_NAME = "extractor_worker.py";

[[noreturn]] void fail(ExtractorErrorKind kind, const std::string& message) { throw ExtractorError(kind, message); }

std::string join_paths(const std::vector<fs::path>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        if (path.empty()) continue;
        if (!joined.empty()) joined += ':';
        joined += path.string();
    }
    return joined;
}

}  // namespace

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

WorkerPoolSettings default_worker_settings() {
    const auto& paths = platform::app_paths();
    fs::path script = paths.resource_folder / SCRIPT_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) script = paths.program_folder / SCRIPT_NAME;
    // The system Python: the extractor is its package, whatever interpreter PATH names first.
    const std::string python = fs::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
    WorkerPoolSettings settings;
    settings.command = {python, "-u", "-X", "utf8", script.string()};
    return settings;
}

WorkerPool::WorkerPool(WorkerPoolSettings settings) : settings_(std::move(settings)) {
    slots_.resize(std::max<std::size_t>(1, settings_.workers));
    if (!settings_.clock) settings_.clock = util::steady_clock();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::shutdown() {
    std::vector<std::shared_ptr<util::Process>> ending;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& slot : slots_)
            if (slot.process) ending.push_back(std::exchange(slot.process, nullptr));
    }
    slot_freed_.notify_all();
    // A worker in use is ended too: its request sees the end of the stream and fails; the request's
    // own reference keeps the object alive until it lets go.
    for (auto& process : ending) process->terminate();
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

std::shared_ptr<util::Process> WorkerPool::start_worker(const util::Clock::time_point& deadline) {
    std::optional<std::string> import_failure;
    auto process = launch_worker(deadline, import_failure);
    if (process || !import_failure) return process;
    // The folders put first on the import path broke the import: drop them for good and take the system's copy.
    std::function<void(const std::string&)> failed;
    {
        std::lock_guard lock(mutex_);
        settings_.import_paths.clear();
        failed = std::exchange(settings_.import_paths_failed, nullptr);
    }
    if (failed) failed(*import_failure);
    process = launch_worker(deadline, import_failure);
    if (!process) fail(ExtractorErrorKind::worker_failed, "O extrator de mídia não pôde ser iniciado.");
    return process;
}

std::shared_ptr<util::Process> WorkerPool::launch_worker(const util::Clock::time_point& deadline,
                                                         std::optional<std::string>& import_failure) {
    import_failure.reset();
    util::ProcessSpec launch;
    launch.argv = settings_.command;
    launch.environment = settings_.environment;
    launch.environment["PYTHONIOENCODING"] = "utf-8";
    launch.environment["PYTHONDONTWRITEBYTECODE"] = "1";
    launch.environment["PYTHONHOME"] = std::nullopt;
    std::string import_path;
    {
        std::lock_guard lock(mutex_);
        import_path = join_paths(settings_.import_paths);
    }
    launch.environment["PYTHONPATH"] = import_path.empty() ? std::nullopt : std::optional(import_path);
    launch.input = util::StreamMode::pipe;
    launch.output = util::StreamMode::pipe;
    launch.error = util::StreamMode::null;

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
        ++starts_;
    }
    std::string line;
    const IoStatus status = process->read_line(util::Stream::output, line, util::Deadline(settings_.clock, start_deadline),
                                               {}, settings_.max_answer_bytes);
    Json hello;
    if (status == IoStatus::ok) hello = Json::parse(line, nullptr, false);
    if (status != IoStatus::ok || !hello.is_object() || !hello.value("ready", false)) {
        const auto exit = process->terminate();
        std::string detail = hello.is_object() ? hello.value("error", std::string()) : std::string();
        vlog::error("O extrator de mídia não iniciou (%s): %s", exit.describe(), detail);
        if (status == IoStatus::timed_out)
            fail(ExtractorErrorKind::timed_out, "O extrator de mídia demorou demais para iniciar.");
        // A worker that said it cannot import, or died while importing, may owe it to the extra folders.
        if (!import_path.empty()) {
            import_failure = detail.empty() ? exit.describe() : detail;
            return nullptr;
        }
        fail(ExtractorErrorKind::worker_failed, "O extrator de mídia não pôde ser iniciado.");
    }
    const std::string version = hello.value("version", "");
    vlog::debug("Extrator de mídia iniciado (pid %s, versão %s).", process->pid(), version);
    {
        std::lock_guard lock(mutex_);
        version_ = version;
    }
    return process;
}

std::string WorkerPool::extractor_version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void WorkerPool::release(std::size_t index, bool keep) {
    std::shared_ptr<util::Process> ending;
    {
        std::lock_guard lock(mutex_);
        slots_[index].busy = false;
        if (!keep || closed_) ending = std::exchange(slots_[index].process, nullptr);
    }
    slot_freed_.notify_one();
    if (ending) ending->terminate();
}

Json WorkerPool::extract(const ExtractRequest& request, std::stop_token stop) {
    const auto clock = settings_.clock;
    const auto deadline_at = clock->now() + request.timeout;
    const util::Deadline deadline(clock, deadline_at);

    std::size_t index = 0;
    std::shared_ptr<util::Process> process;
    long long id = 0;
    {
        std::unique_lock lock(mutex_);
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
        if (closed_) fail(ExtractorErrorKind::worker_failed, "O extrator de mídia foi encerrado.");
        if (!ready) {
            if (stop.stop_requested()) fail(ExtractorErrorKind::worker_failed, "A extração de mídia foi cancelada.");
            fail(ExtractorErrorKind::timed_out, "A extração de mídia excedeu o tempo limite.");
        }
        index = *free_slot();
        slots_[index].busy = true;
        process = slots_[index].process;
        id = ++next_id_;
    }

    bool keep = false;
    try {
        if (process && process->try_wait()) {
            vlog::warning("O extrator de mídia terminou sozinho; iniciando outro.");
            process.reset();
        }
        if (!process) {
            process = start_worker(deadline_at);
            std::lock_guard lock(mutex_);
            slots_[index].process = process;
            if (closed_) fail(ExtractorErrorKind::worker_failed, "O extrator de mídia foi encerrado.");
        }

        Json line_out = {{"id", id}, {"url", request.url}, {"options", request.options}, {"process", request.process}};
        std::string text = line_out.dump(-1, ' ', false, Json::error_handler_t::replace);
        text += '\n';
        const IoStatus written = process->write(text, deadline, stop);
        if (written == IoStatus::timed_out)
            fail(ExtractorErrorKind::timed_out, "A extração de mídia excedeu o tempo limite.");
        if (written == IoStatus::stopped) fail(ExtractorErrorKind::worker_failed, "A extração de mídia foi cancelada.");
        if (written != IoStatus::ok)
            fail(ExtractorErrorKind::worker_failed, "O extrator de mídia foi encerrado inesperadamente.");

        while (true) {
            std::string line;
            const IoStatus status = process->read_line(util::Stream::output, line, deadline, stop,
                                                       settings_.max_answer_bytes);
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
            if (answer.contains("log")) {
                vlog::debug("Extrator (%s): %s", answer.value("log", ""), answer.value("message", ""));
                continue;
            }
            if (answer.value("id", -1LL) != id) continue;  // never happens with one request per worker
            if (answer.value("ok", false)) {
                Json info = answer.contains("info") ? std::move(answer["info"]) : Json();
                keep = true;
                if (!info.is_object()) fail(ExtractorErrorKind::extractor, "O extrator de mídia não retornou informações.");
                release(index, true);
                return info;
            }
            const Json error = answer.value("error", Json::object());
            keep = true;
            std::string message = error.is_object() ? error.value("message", std::string()) : std::string();
            if (message.empty()) message = "Falha ao extrair informações da mídia.";
            throw ExtractorError(extractor_error_kind(error.value("kind", std::string())), message,
                                 error.value("download_error", false));
        }
    } catch (...) {
        release(index, keep);
        throw;
    }
}

namespace {
std::mutex shared_pool_mutex;
std::shared_ptr<WorkerPool> shared_pool;
std::optional<WorkerPoolSettings> shared_settings;
}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::shared() {
    std::lock_guard lock(shared_pool_mutex);
    if (!shared_pool) shared_pool = std::make_shared<WorkerPool>(shared_settings ? *shared_settings : default_worker_settings());
    return shared_pool;
}

void WorkerPool::configure_shared(WorkerPoolSettings settings) {
    std::shared_ptr<WorkerPool> old;
    {
        std::lock_guard lock(shared_pool_mutex);
        shared_settings = std::move(settings);
        old = std::exchange(shared_pool, nullptr);
    }
    if (old) old->shutdown();
}

void WorkerPool::shutdown_shared() {
    std::shared_ptr<WorkerPool> old;
    {
        std::lock_guard lock(shared_pool_mutex);
        old = std::exchange(shared_pool, nullptr);
    }
    if (old) old->shutdown();
}

}  // namespace velmora::media
