/*
 * Queues download requests and runs them one at a time on a worker thread, replying to the
 * requester when a job ends. `enqueue` adds a job and submits one task for it; the task,
 * `run_next`, takes the oldest job, processes it through `outcome` and sends the reply. All state
 * lives in a shared Core, which the worker and its tasks keep alive even if a job outlasts the
 * manager. One mutex guards the queue and the status fields, and a second, shared one lets `close`
 * cut off the bot's callbacks. `close` ends things in a fixed order: queue, worker, uploads,
 * callbacks.
 */
#include "downloads/bot_download_manager.h"

#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "downloads/download_names.h"
#include "downloads/download_texts.h"
#include "logging/logger.h"
#include "media/media_search.h"
#include "util/text.h"
#include "util/thread_pool.h"

namespace velmora::downloads {

namespace {

double wall_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the first key whose trimmed text is not empty: a `title` of spaces with a `display_title`
// of "Song" gives "Song". Values that are not strings are passed over.
std::string title_or(const Json& item, std::string_view fallback) {
    for (const char* key : {"title", "display_title"}) {
        if (item.is_object() && item.contains(key) && item[key].is_string()) {
            std::string value = util::trim(item[key].get<std::string>());
            if (!value.empty()) return value;
        }
    }
    return std::string(fallback);
}

}  // namespace

std::optional<DownloadSelection> DownloadSelection::from_snapshot(const Json& snapshot) {
    // `contains` has to be tested before each `[]`, because reading a missing key from a const
    // Json is undefined. An empty `current` counts as nothing playing.
    if (!snapshot.is_object() || !snapshot.contains("current") || !snapshot["current"].is_object() ||
        snapshot["current"].empty())
        return std::nullopt;
    DownloadSelection selection;
    selection.item = snapshot["current"];
    // An item opened from a link learns that it is live only when its stream resolves: the stream tells.
    if (const auto stream = snapshot.find("stream");
        stream != snapshot.end() && stream->is_object() && stream->value("live", false))
        selection.item["live"] = true;
    // Entries that are not objects are dropped, so `items` may be shorter than the snapshot's
    // list.
    if (snapshot.contains("items") && snapshot["items"].is_array())
        for (const auto& entry : snapshot["items"])
            if (entry.is_object()) selection.items.push_back(entry);
    if (snapshot.contains("source_collection") && snapshot["source_collection"].is_object())
        selection.collection = snapshot["source_collection"];
    return selection;
}

struct BotDownloadManager::Core {
    explicit Core(DownloadManagerParts given)
        : parts(std::move(given)), environment{.downloads = parts.config.section("downloads")} {}

    // Must stay declared before `environment`: members are initialised in declaration order, and
    // the constructor builds `environment` from parts.config.
    DownloadManagerParts parts;
    std::unique_ptr<ChannelUploads> uploads;
    JobEnvironment environment;
    std::function<double()> wall_seconds;

    // The bot's callbacks (replies, status events) are cut off by close, waiting for one in progress: a job
    // abandoned by close never reaches the bot afterwards.
    std::shared_mutex callbacks_mutex;
    bool callbacks_live = true;  // guarded by callbacks_mutex

    void emit_status(const std::string& text) {
        // A shared lock lets several callbacks run at once while `close`, which takes the lock
        // exclusively, waits for them. A callback must therefore not call `close` itself, or it
        // would wait for its own lock.
        std::shared_lock lock(callbacks_mutex);
        if (callbacks_live && parts.on_status) parts.on_status(text);
    }
    void reply_to(const teamtalk::TeamTalkUser& user, std::string text) {
        std::shared_lock lock(callbacks_mutex);
        if (callbacks_live && parts.reply) parts.reply(user, std::move(text));
    }

    mutable std::mutex mutex;  // guards the members below
    std::deque<DownloadJob> waiting;
    // Set while a job runs; `enqueue` and `is_busy` read it to tell a running job from a waiting
    // one.
    std::optional<DownloadJob> active;
    std::string status{STATUS_IDLE};
    std::string progress;
    // Changes only after a successful upload, so it keeps the last good name through later
    // failures.
    std::string last_uploaded;
    bool closed = false;

    void set_status(std::string_view text, std::string_view progress_text) {
        {
            // Released before emit_status, so that an on_status callback may ask for info_status
            // without a deadlock on this mutex.
            std::lock_guard lock(mutex);
            status = text;
            progress = progress_text;
        }
        emit_status(status_event_text(text, progress_text));
    }
    // Updates only what info_status reports; no status event is sent.
    void set_progress(std::string text) {
        std::lock_guard lock(mutex);
        progress = std::move(text);
    }

    // The reply for how a job ended; failures are logged.
    std::string outcome(const DownloadJob& job, const std::stop_token& stop) {
        // Turns a job's result or exception into the reply text. The specific errors are caught
        // before std::exception, which would otherwise swallow their own messages.
        try {
            const teamtalk::TeamTalkRemoteFile uploaded = process_download_job(job, environment, stop);
            {
                std::lock_guard lock(mutex);
                last_uploaded = uploaded.name;
            }
            vlog::info("Download enviado ao canal: %s", uploaded.name);
            return "Download concluído e enviado ao canal: " + uploaded.name;
        } catch (const teamtalk::TeamTalkUploadError& error) {
            vlog::exception(vlog::Level::warning, "Falha ao enviar download ao canal (código %s)", error.code());
            if (error.code() == ChannelUploads::DISK_QUOTA_EXCEEDED)
                return "O TeamTalk recusou o envio porque o limite de arquivos do canal foi atingido. Remova "
                       "arquivos antigos do canal ou aumente o limite de arquivos do TeamTalk.";
            return "Não foi possível enviar o arquivo para o canal.";
        } catch (const ChannelUploadDisabledError& error) {
            vlog::warning("Download recusado: %s", error.what());
            return error.what();
        } catch (const FileAlreadyInChannelError& error) {
            vlog::info("Download recusado: %s", error.what());
            return error.what();
        } catch (const std::exception&) {
            // After a stop request a failure is expected, so it is logged as information and not
            // as an error.
            vlog::exception(stop.stop_requested() ? vlog::Level::info : vlog::Level::error,
                            "Falha no download de %s", job.label);
            return DOWNLOAD_FAILED_TEXT;
        }
    }

    // The worker's task for one queued job: takes the oldest.
    void run_next(const std::stop_token& stop) {
        DownloadJob job;
        {
            std::lock_guard lock(mutex);
            // After `close` has emptied the queue, a task that was already submitted finds nothing
            // to do and ends here.
            if (waiting.empty() || closed) return;
            job = std::move(waiting.front());
            waiting.pop_front();
            // Set under the same lock as the pop, so `enqueue` never sees the job as neither
            // waiting nor active.
            active = job;
            progress.clear();
        }
        // Runs without the mutex, because the job takes it for status and progress, and users must
        // be able to queue more meanwhile.
        const std::string reply = outcome(job, stop);
        {
            std::lock_guard lock(mutex);
            active.reset();
            // Written directly, without a status event. The last progress text stays until the
            // next job starts or reports.
            status = waiting.empty() ? STATUS_IDLE : STATUS_WAITING_FOR_NEXT;
        }
        // A job cancelled by close answers nobody: the bot is going.
        if (!stop.stop_requested()) reply_to(job.user, reply);
    }
};

// Connects the job environment to the core and creates the worker last, when everything a job uses
// is in place.
BotDownloadManager::BotDownloadManager(DownloadManagerParts parts, DownloadManagerOptions options)
    : core_(std::make_shared<Core>(std::move(parts))) {
    Core& core = *core_;
    core.wall_seconds = options.wall_seconds ? std::move(options.wall_seconds) : wall_seconds_now;
    const config::ConfigSection downloads = core.environment.downloads;
    // The core owns the uploads, so a strong reference in their callback would form a cycle and
    // the core would never be freed.
    std::weak_ptr<Core> weak = core_;
    core.uploads = std::make_unique<ChannelUploads>(
        core.parts.profile_id, core.parts.session, downloads, core.parts.database,
        [weak](const std::string& status, const std::string& progress) {
            if (auto held = weak.lock()) held->set_status(status, progress);
        },
        std::move(options.uploads));
    core.environment.search = core.parts.search;
    core.environment.ffmpeg = core.parts.ffmpeg;
    core.environment.session = core.parts.session;
    core.environment.uploads = core.uploads.get();
    Core* raw = core_.get();  // the environment lives in the core it points to
    core.environment.set_status = [raw](std::string_view status, std::string_view progress) {
        raw->set_status(status, progress);
    };
    core.environment.set_progress = [raw](std::string progress) { raw->set_progress(std::move(progress)); };
    core.environment.limits = std::move(options.limits);
    // A single worker keeps jobs in queue order and matches `active`, which holds one job.
    // keep_alive and the core captured by each task protect a job that runs past close_grace.
    worker_ = std::make_unique<util::ThreadPool>(
        "VelmoraBotDownload-" + core.parts.profile_id, 1,
        util::ThreadPoolOptions{.clock = std::move(options.clock), .close_grace = options.close_grace, .keep_alive = core_});
}

BotDownloadManager::~BotDownloadManager() { close(); }

// Without a snapshot callback, or with nothing playing, no job is created and the user gets the
// same answer for both.
std::string BotDownloadManager::enqueue_current(const teamtalk::TeamTalkUser& user, bool whole_collection,
                                                std::string_view mode) {
    std::optional<DownloadSelection> selection =
        core_->parts.snapshot ? DownloadSelection::from_snapshot(core_->parts.snapshot()) : std::nullopt;
    if (!selection) return NOTHING_PLAYING_TEXT;
    selection->whole_collection = whole_collection;
    return enqueue(user, *selection, parse_media_mode(mode));
}

std::string BotDownloadManager::enqueue(const teamtalk::TeamTalkUser& user, const DownloadSelection& selection,
                                        MediaMode mode) {
    if (!selection.item.is_object() || selection.item.empty()) return NOTHING_PLAYING_TEXT;
    DownloadJob job;
    job.user = user;
    job.item = selection.item;
    job.collection = selection.collection;
    job.mode = mode;
    job.created_at = core_->wall_seconds();
    // Asking for a whole collection when the selection has none falls back to the single item.
    if (selection.whole_collection && selection.collection) {
        job.whole_collection = true;
        job.items = selection.items;
        job.label = collection_label(*selection.collection);
    } else {
        job.items = {selection.item};
        job.label = title_or(selection.item, "item atual");
    }
    const std::string label = job.label;
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return DOWNLOAD_FAILED_TEXT;
    core_->waiting.push_back(std::move(job));
    // The position counts waiting jobs only. With one job running and none waiting, a new one gets
    // position 1 and is still reported as queued because `busy` is true; if the worker has not yet
    // picked up the first job, the second gets position 2.
    const std::size_t position = core_->waiting.size();
    const bool busy = core_->active.has_value();
    // Submitted under the lock: tasks run in the order of the queue they serve.
    if (!worker_->submit([core = core_](std::stop_token stop) { core->run_next(stop); })) {
        // The lock has been held since the push, so the last element is certain to be this job.
        core_->waiting.pop_back();
        return DOWNLOAD_FAILED_TEXT;
    }
    if (busy || position > 1)
        return "Download colocado na fila: " + label + ". Posição na fila: " + std::to_string(position) + ".";
    return "Download iniciado: " + label + ".";
}

// True only while a job is running; a queue whose first job has not been picked up yet does not
// count.
bool BotDownloadManager::is_busy() const {
    std::lock_guard lock(core_->mutex);
    return core_->active.has_value();
}

std::string BotDownloadManager::info_status() const {
    DownloadInfo info;
    {
        // Copies the fields together so that they belong to one moment; the configuration read and
        // the text formatting happen after the lock is released.
        std::lock_guard lock(core_->mutex);
        info.status = core_->status;
        info.progress = core_->progress;
        info.waiting_jobs = core_->waiting.size();
        info.last_uploaded = core_->last_uploaded;
    }
    info.uploaded_file_ttl_seconds = core_->environment.downloads.integer("uploaded_file_ttl_seconds", 0);
    return info_status_text(info);
}

// Safe to repeat: the destructor calls it too, and a later call returns at once.
void BotDownloadManager::close() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) return;
        // Set under the mutex that `enqueue` checks it with, so no job can slip in after the queue
        // is cleared.
        core_->closed = true;
        core_->waiting.clear();
    }
    // Called without the mutex, since the running job needs it to report and to finish. The worker
    // goes before the uploads because a job uses them through a raw pointer.
    if (!worker_->close()) vlog::warning("O download em andamento não terminou a tempo ao fechar o bot");
    core_->uploads->close();
    // Waits for callbacks in progress; afterwards a job that outlived the grace period can no
    // longer reach the bot.
    std::unique_lock lock(core_->callbacks_mutex);
    core_->callbacks_live = false;
}

}  // namespace velmora::downloads
