/*
 * Puts finished downloads into a TeamTalk channel and takes the bot's own files out again when the
 * channel is full or their time is up. A confirmed upload is recorded in the database; each
 * removal starts from those records, matches them against a fresh listing and leaves other files
 * alone. Expired files go in two ways: a timer hands one removal to a single worker, and a cleanup
 * catches up on whatever is overdue in a channel. Removals run under one mutex and the timer
 * bookkeeping under another, and `close` cancels what is still scheduled.
 */
#include "downloads/channel_uploads.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <utility>

#include "logging/logger.h"
#include "storage/bot_database.h"
#include "teamtalk/upload_records.h"
#include "util/text.h"
#include "util/thread_pool.h"
#include "util/timer.h"

namespace velmora::downloads {

namespace {

using teamtalk::TeamTalkRemoteFile;
using teamtalk::TeamTalkUploadError;

constexpr double LEAVE_LOOK_INTERVAL_SECONDS = 0.25;
constexpr double LEAVE_MINIMUM_TIMEOUT_SECONDS = 0.5;
// A longer TTL is not scheduled: the removal before a later upload catches it up from the records.
constexpr long long LONGEST_SCHEDULED_TTL_SECONDS = 30LL * 86400;
constexpr const char* QUOTA_RECOVERY_REASON = "limite de arquivos do canal";

// Wall time rather than the steady clock, because the value is stored with the upload record and
// may be compared in a later run of the program.
double system_wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Used on both sides of the ownership check, so " Bot" in the settings matches "bot" in a listing.
std::string folded_login(const std::string& name) { return util::casefold(util::trim(name)); }

// The file name without its last extension (a leading dot starts no extension).
std::string_view channel_name_stem(std::string_view name) {
    // "mix.tar.gz" gives "mix.tar", while ".cover" and "mix" come back whole.
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string joined_file_ids(const std::set<int>& ids) {
    std::string text;
    for (int id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

}  // namespace

// A recorded upload of this profile and the channel's current entry for it.
struct OwnChannelFile {
    storage::ChannelUploadRow row;
    TeamTalkRemoteFile file;
};

// Everything the operations and the scheduled removals share. Scheduled removals hold it weakly until
// they run, and strongly while they run.
struct ChannelUploads::Core {
    std::string profile_id;
    std::shared_ptr<ChannelFileSession> session;
    config::ConfigSection downloads;
    std::shared_ptr<storage::BotDatabase> database;
    StatusCallback on_status;
    util::ClockPtr clock;
    std::function<double()> wall_seconds;
    std::shared_ptr<util::Timer> timer;
    // Stays false when the options brought a timer: `close` then cancels its own tasks on it but
    // leaves the timer running.
    bool owns_timer = false;
    std::shared_ptr<util::ThreadPool> worker;  // the removals the timer hands over
    util::Clock::duration close_grace{};
    std::stop_source stop;  // requested by close: ends the wait for files to leave the listing

    // Can stay held for seconds, since listings and the wait for files to vanish happen under it.
    // It and `mutex` are never held together, so there is no lock order to keep, and `close` can
    // mark the object closed without waiting for a removal.
    std::mutex work_mutex;  // held while listing and removing, by the download worker and ours alike

    std::mutex mutex;  // guards the members below
    bool closed = false;
    std::uint64_t next_task = 1;
    std::map<std::uint64_t, util::Timer::Id> scheduled;  // our number → the timer's id, until it runs

    explicit Core(config::ConfigSection section) : downloads(std::move(section)) {}

    // Not cached, so each operation decides on the value in force at that moment. Zero or less
    // turns expiry off.
    long long ttl_seconds() const { return downloads.integer("uploaded_file_ttl_seconds", 0); }

    // An exception from the callback ends here; otherwise a failing status display would abort the
    // upload retry that reports through it.
    void set_status(const std::string& status, const std::string& progress) {
        if (!on_status) return;
        try {
            on_status(status, progress);
        } catch (...) {
            vlog::exception(vlog::Level::error, "Falha ao publicar estado do download");
        }
    }

    // An exception gives the same empty optional as a failed listing. Callers must keep that apart
    // from an empty channel, which would mean that the recorded files are gone.
    std::optional<std::vector<TeamTalkRemoteFile>> list(int channel) {
        try {
            return session->list_files(channel);
        } catch (...) {
            vlog::exception(vlog::Level::warning, "Falha ao listar arquivos do canal %d", channel);
            return std::nullopt;
        }
    }

    // An exception counts as 0, the value for a removal that could not be sent, so one failing
    // file does not stop a loop over several.
    int delete_file(int channel, int file_id) {
        try {
            return session->delete_file(channel, file_id);
        } catch (...) {
            vlog::exception(vlog::Level::warning, "Falha ao remover arquivo %d do canal %d", file_id, channel);
            return 0;
        }
    }

    // A record that could not be erased does little harm: a later pass that lists the bot's own
    // channel finds no file for it and tries again.
    void forget(const storage::ChannelUploadRow& row) {
        try {
            database->channel_upload_remove(row);
        } catch (...) {
            vlog::exception(vlog::Level::error, "Não foi possível apagar o registro do arquivo enviado pelo bot: %s",
                            row.file_name);
        }
    }

    // The recorded files of this profile that the channel's listing still shows as uploaded under the
    // bot's login, oldest upload first. Records whose file is gone go too, but only on a listing of the
    // bot's own channel: elsewhere an empty listing may only mean the server shows us nothing there.
    // `listing`, when given, receives the whole listing. Under work_mutex.
    std::vector<OwnChannelFile> own_channel_files(int channel, std::vector<TeamTalkRemoteFile>* listing = nullptr) {
        // An empty login would equal the empty user name of an entry that has none, and that file
        // would pass for the bot's.
        const std::string login = folded_login(session->login_name());
        if (login.empty()) {
            vlog::warning("Limpeza de arquivos TeamTalk ignorada porque o usuário de login do bot está vazio");
            return {};
        }
        if (!database || channel <= 0) return {};
        const ServerAddress server = session->server();
        std::vector<storage::ChannelUploadRow> rows;
        try {
            rows = database->channel_uploads(profile_id, server.host, server.port, channel);
        } catch (...) {
            vlog::exception(vlog::Level::error, "Não foi possível ler os registros de arquivos enviados pelo bot");
            return {};
        }
        // With no records nothing can be ours, which saves asking the server for a listing.
        if (rows.empty()) return {};
        std::optional<std::vector<TeamTalkRemoteFile>> files = list(channel);
        if (!files) {
            vlog::warning("Não foi possível listar arquivos do canal para limpeza segura");
            return {};
        }
        const bool own_channel = session->current_channel_id() == channel;
        std::vector<OwnChannelFile> own;
        for (const auto& row : rows) {
            // Id, name and size must all agree. An entry with the recorded id but another size is
            // a different file, so the row counts as having no file.
            const auto entry = std::find_if(files->begin(), files->end(), [&](const TeamTalkRemoteFile& f) {
                return f.file_id == row.file_id && f.name == row.file_name && f.size == row.file_size;
            });
            if (entry == files->end()) {
                if (own_channel) {
                    vlog::debug("Registro de arquivo enviado descartado porque o arquivo não está mais no canal: %s",
                                row.file_name);
                    forget(row);
                }
                continue;
            }
            // Same file, another uploader: the login changed since; it may become ours again.
            if (folded_login(entry->username) != login) continue;
            own.push_back({row, *entry});
        }
        // Moved out last, once `own` holds copies of the entries it needs. The early returns above
        // leave `listing` untouched, so it means something only when the result is not empty.
        if (listing) *listing = std::move(*files);
        return own;
    }

    // Removes the bot's own files of the channel, oldest first. With `room_for` (the size of a file the
    // server refused for want of space) nothing is removed when that would not make room for it.
    // Under work_mutex.
    int remove_own_files(int channel, const std::string& reason, std::optional<std::int64_t> room_for) {
        // Returns how many removals were sent, not how many files have vanished. A file whose
        // removal fails keeps its record and the loop goes on, so a later pass can try it again.
        if (channel <= 0) return 0;
        std::vector<TeamTalkRemoteFile> listing;
        std::vector<OwnChannelFile> own = own_channel_files(channel, &listing);
        if (own.empty()) return 0;
        if (room_for && !removal_makes_room(channel, *room_for, listing, own)) return 0;
        std::set<int> removed;
        for (const auto& entry : own) {
            if (delete_file(channel, entry.file.file_id) > 0) {
                removed.insert(entry.file.file_id);
                forget(entry.row);
                vlog::info("Arquivo do bot removido para recuperar upload (%s): %s", reason, entry.file.name);
            } else {
                vlog::warning("Falha ao remover arquivo do bot durante recuperação de upload: %s", entry.file.name);
            }
        }
        // A sent removal is not yet a finished one, and an upload retried too early could meet the
        // same full channel. The outcome of the wait is ignored: after a timeout the count still
        // lets the caller try.
        if (!removed.empty()) wait_until_gone(channel, removed, LEAVE_TIMEOUT_SECONDS);
        return static_cast<int>(removed.size());
    }

    // False when the channel's quota is known and the file would not fit even without the bot's files.
    bool removal_makes_room(int channel, std::int64_t size, const std::vector<TeamTalkRemoteFile>& listing,
                            const std::vector<OwnChannelFile>& own) {
        std::optional<teamtalk::TeamTalkChannelInfo> info;
        try {
            info = session->channel_info(channel);
        } catch (...) {
            vlog::exception(vlog::Level::warning, "Não foi possível verificar a quota de arquivos do canal TeamTalk");
        }
        // An unknown quota is no reason to give up: the removal goes ahead and the retried upload
        // shows whether it was enough.
        if (!info) return true;
        std::int64_t kept = 0;
        for (const auto& file : listing) kept += file.size;
        for (const auto& entry : own) kept -= entry.file.size;
        // With a listing of 100 bytes, 60 of them the bot's, 40 are kept; under a quota of 90 a
        // file of 50 fits and one of 51 does not. The lower bound of 0 keeps the room from
        // exceeding the quota should the bot's sizes add up to more than the listing.
        if (size <= info->disk_quota - std::max<std::int64_t>(kept, 0)) return true;
        vlog::warning("Arquivo de %s bytes não cabe no limite de %s bytes do canal %s mesmo sem os arquivos do bot "
                      "(%s bytes de outros arquivos); nenhum arquivo foi removido",
                      size, info->disk_quota, channel, kept);
        return false;
    }

    // Polls the listing until none of the ids appears in it. False means that time ran out or
    // `close` asked to stop, with some ids not yet seen to leave.
    bool wait_until_gone(int channel, std::set<int> pending, double timeout_seconds) {
        // Written as a negated comparison so that NaN, for which every ordering test is false,
        // also becomes the minimum.
        if (!(timeout_seconds >= LEAVE_MINIMUM_TIMEOUT_SECONDS)) timeout_seconds = LEAVE_MINIMUM_TIMEOUT_SECONDS;
        const auto deadline = clock->now() + util::Clock::seconds(timeout_seconds);
        const std::stop_token stopping = stop.get_token();
        while (!pending.empty()) {
            // A failed listing proves nothing about the files, so `pending` stays as it is and the
            // next round asks again.
            if (auto files = list(channel)) {
                std::set<int> listed;
                for (const auto& file : *files) listed.insert(file.file_id);
                std::erase_if(pending, [&](int id) { return !listed.contains(id); });
                if (pending.empty()) break;
            }
            // Tested after the look, so even the shortest wait lists at least once. At 0.5
            // seconds, with instant listings, the looks come at about 0, 0.25 and 0.5.
            if (clock->now() >= deadline) {
                vlog::warning("Alguns arquivos removidos ainda aparecem na listagem do TeamTalk: %s",
                              joined_file_ids(pending));
                break;
            }
            if (!clock->sleep_for(util::Clock::seconds(LEAVE_LOOK_INTERVAL_SECONDS), stopping)) break;
        }
        return pending.empty();
    }

    // The record is what makes a file removable later. If it cannot be written the upload still
    // counts as done, but the cleanups will not find the file and it stays in the channel.
    void record(const TeamTalkRemoteFile& file, int channel) {
        if (!database) {
            vlog::debug("Sem banco local: o arquivo enviado não será removido pelo bot: %s", file.name);
            return;
        }
        const ServerAddress server = session->server();
        // The channel named by the confirmed entry wins; the one the upload was sent to fills in
        // when the entry carries none.
        const int file_channel = file.channel_id > 0 ? file.channel_id : channel;
        storage::ChannelUploadRow row{profile_id,   server.host, server.port, file_channel,
                                      file.file_id, file.name,   file.size,   wall_seconds()};
        try {
            database->channel_upload_add(row);
        } catch (...) {
            vlog::exception(vlog::Level::error, "Não foi possível registrar o arquivo enviado pelo bot: %s",
                            file.name);
        }
    }

    // Runs on our worker once the TTL has passed.
    void remove_scheduled(const TeamTalkRemoteFile& file, const ServerAddress& server, std::stop_token stopping) {
        // Read again because the setting may have changed since the scheduling: 0 by now leaves
        // the file in place. Another positive value does not move this removal, which runs at the
        // time first set.
        const long long ttl = ttl_seconds();
        if (ttl <= 0 || stopping.stop_requested()) return;
        // On another server the channel and file ids mean other things; the record waits for the catch-up.
        if (session->server() != server) return;
        std::lock_guard lock(work_mutex);
        // Getting the mutex can take as long as a whole cleanup on the download worker, so a stop
        // may have arrived in the meantime.
        if (stopping.stop_requested()) return;
        // Goes through the records and a fresh listing instead of deleting by the remembered id,
        // so a file already removed, or an id now held by another file, is left alone.
        for (const auto& entry : own_channel_files(file.channel_id)) {
            if (entry.row.file_id != file.file_id || entry.row.file_name != file.name) continue;
            if (stopping.stop_requested()) return;
            if (delete_file(file.channel_id, file.file_id) > 0) {
                forget(entry.row);
                vlog::info("Arquivo enviado pelo bot removido do canal após %s segundo(s): %s", ttl, file.name);
            } else {
                vlog::warning("Não foi possível remover arquivo enviado pelo bot: %s", file.name);
            }
            return;
        }
    }
};

ChannelUploads::ChannelUploads(std::string profile_id, std::shared_ptr<ChannelFileSession> session,
                               config::ConfigSection downloads, std::shared_ptr<storage::BotDatabase> database,
                               StatusCallback on_status, Options options)
    : core_(std::make_shared<Core>(std::move(downloads))) {
    Core& core = *core_;
    core.profile_id = std::move(profile_id);
    core.session = std::move(session);
    core.database = std::move(database);
    core.on_status = std::move(on_status);
    core.clock = options.clock ? std::move(options.clock) : util::steady_clock();
    core.wall_seconds = options.wall_seconds ? std::move(options.wall_seconds) : system_wall_seconds;
    core.timer = options.timer ? std::move(options.timer) : util::Timer::for_clock(core.clock, core.owns_timer);
    core.close_grace = options.close_grace;
    // One thread, so scheduled removals run one after another and a slow session does not hold up
    // the timer.
    core.worker = std::make_shared<util::ThreadPool>("VelmoraBotDeleteUpload-" + core.profile_id, 1);
}

ChannelUploads::~ChannelUploads() { close(); }

// The flag and the swap share one lock, so `schedule_delete` cannot add a task that this misses.
// Tasks are cancelled after the lock is released, because their callbacks take it too; one already
// running erases its number from an emptied map, which is harmless. The stop request comes before
// the worker is closed, so that a removal in hand can end within the grace. A second call returns
// at once.
void ChannelUploads::close() {
    std::map<std::uint64_t, util::Timer::Id> scheduled;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) return;
        core_->closed = true;
        scheduled.swap(core_->scheduled);
    }
    core_->stop.request_stop();
    for (const auto& [number, id] : scheduled) core_->timer->cancel(id);
    if (core_->owns_timer) core_->timer->stop();
    core_->worker->close(core_->close_grace);
}

// True only for a known quota of exactly 0. An unknown channel or a failed query gives false, so
// the upload is still tried and the server decides.
bool ChannelUploads::channel_upload_disabled(int channel) {
    std::optional<teamtalk::TeamTalkChannelInfo> info;
    try {
        info = core_->session->channel_info(channel);
    } catch (...) {
        vlog::exception(vlog::Level::warning, "Não foi possível verificar a quota de arquivos do canal TeamTalk");
        return false;
    }
    return info && info->disk_quota == 0;
}

// Looks for a file that would make the download needless, and returns its name as the channel
// shows it. The stem matches whatever the extension, so "song" finds "Song.mp3" as well as
// "song.m4a", while the ZIP name must match whole, apart from case. The first match in listing
// order wins. An empty result also covers a failed listing, so it does not prove that the file is
// absent.
std::string ChannelUploads::existing_channel_file(int channel, std::string_view expected_stem,
                                                  std::string_view expected_zip_name) {
    if (channel <= 0) return {};
    const std::string stem = util::casefold(util::trim(expected_stem));
    const std::string zip_name = util::casefold(teamtalk::file_name_component(expected_zip_name));
    if (stem.empty() && zip_name.empty()) return {};
    std::optional<std::vector<TeamTalkRemoteFile>> files = core_->list(channel);
    if (!files) {
        vlog::warning("Não foi possível listar arquivos do canal para verificar download já existente");
        return {};
    }
    for (const auto& file : *files) {
        const std::string_view name = teamtalk::file_name_component(file.name);
        if (name.empty()) continue;
        if (!zip_name.empty() && util::casefold(name) == zip_name) return std::string(name);
        if (!stem.empty() && util::casefold(channel_name_stem(name)) == stem) return std::string(name);
    }
    return {};
}

// Makes at most two attempts, the second only after a quota refusal for which at least one of the
// bot's files was removed. Other refusals are thrown on, a name already in the channel as its own
// exception type.
TeamTalkRemoteFile ChannelUploads::upload_with_quota_recovery(const std::filesystem::path& local_file, int channel) {
    Core& core = *core_;
    const std::string name = local_file.filename().string();
    std::error_code size_error;
    // The error code keeps an unreadable size from throwing. `room_for` then stays empty, and the
    // removal goes ahead without first checking that it would make enough room.
    const auto local_size = std::filesystem::file_size(local_file, size_error);
    for (int attempt = 1;; ++attempt) {
        const teamtalk::TeamTalkUploadTicket upload = core.session->upload_file(local_file.string(), channel);
        std::optional<TeamTalkUploadError> refused;
        try {
            TeamTalkRemoteFile file = core.session->wait_uploaded_file(upload, name);
            // Takes the channel from the ticket, because `channel` may be 0 for the current one
            // and a record needs the real id.
            core.record(file, upload.channel_id);
            return file;
        } catch (const TeamTalkUploadError& error) {
            refused = error;
        }
        if (refused->code() == FILE_ALREADY_EXISTS) throw FileAlreadyInChannelError(name);
        if (refused->code() != DISK_QUOTA_EXCEEDED || attempt > 1) throw *refused;
        std::optional<std::int64_t> room_for;
        if (!size_error) room_for = static_cast<std::int64_t>(local_size);
        int removed = 0;
        {
            // Released before the next attempt, so scheduled removals need not wait for a whole
            // upload.
            std::lock_guard lock(core.work_mutex);
            removed = core.remove_own_files(upload.channel_id, QUOTA_RECOVERY_REASON, room_for);
        }
        if (removed == 0) throw *refused;
        core.set_status("Limite de arquivos do canal atingido; tentando liberar espaço do bot...",
                        std::to_string(removed) + " arquivo(s) removido(s)");
    }
}

// Does not wait for the files to leave the listing, unlike the quota recovery. Returns the number
// of removals sent.
int ChannelUploads::cleanup_expired_uploads(int channel) {
    Core& core = *core_;
    const long long ttl = core.ttl_seconds();
    if (ttl <= 0 || channel <= 0) return 0;
    std::lock_guard lock(core.work_mutex);
    const double now = core.wall_seconds();
    int removed = 0;
    for (const auto& entry : core.own_channel_files(channel)) {
        // With a TTL of 3600, a file uploaded at 1000 goes from 4600 on and stays at 4599. If the
        // system clock was set back, the age may be negative and the file stays.
        if (now - entry.row.uploaded_at < static_cast<double>(ttl)) continue;
        if (core.delete_file(channel, entry.file.file_id) > 0) {
            ++removed;
            core.forget(entry.row);
            vlog::info("Arquivo antigo do bot removido antes de novo upload: %s", entry.file.name);
        } else {
            vlog::warning("Falha ao remover arquivo antigo do bot: %s", entry.file.name);
        }
    }
    return removed;
}

// Passes no size, so the bot's recorded files go whether or not that makes room for anything in
// particular.
int ChannelUploads::cleanup_own_uploads(int channel, const std::string& reason) {
    std::lock_guard lock(core_->work_mutex);
    return core_->remove_own_files(channel, reason, std::nullopt);
}

bool ChannelUploads::wait_until_files_leave_channel(int channel, const std::vector<int>& file_ids,
                                                    double timeout_seconds) {
    // The set drops repeated ids, and an empty list is true at once without asking the server.
    // Runs without `work_mutex`, so removals may go on meanwhile.
    return core_->wait_until_gone(channel, std::set<int>(file_ids.begin(), file_ids.end()), timeout_seconds);
}

void ChannelUploads::schedule_delete(const TeamTalkRemoteFile& file) {
    const long long ttl = core_->ttl_seconds();
    // Without a database there would be no record, and the removal finds its file through the
    // records, so a timer would achieve nothing.
    if (ttl <= 0 || file.channel_id <= 0 || !core_->database) return;
    if (ttl > LONGEST_SCHEDULED_TTL_SECONDS) {
        vlog::debug("Remoção de %s fica para a limpeza antes de um próximo upload (%s segundo(s))", file.name, ttl);
        return;
    }
    // Held until the id is stored below. A task that fires at once waits here before erasing its
    // number; otherwise the erase could come first and leave a dead entry in the map.
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
    // The callback needs a key before the timer has handed out its id, hence a number of our own.
    const std::uint64_t number = core_->next_task++;
    // Core owns the timer and the worker, which own these callbacks. A strong pointer in them
    // would form a cycle and keep Core alive until the TTL ran out.
    const std::weak_ptr<Core> weak = core_;
    const ServerAddress server = core_->session->server();
    const util::Timer::Id id = core_->timer->schedule_after(
        util::Clock::seconds(static_cast<double>(ttl)), "VelmoraBotDeleteUpload-" + core_->profile_id,
        [weak, number, file, server] {
            // On the timer's thread: hands the removal, which waits for the session, to our worker.
            const auto core = weak.lock();
            if (!core) return;
            {
                std::lock_guard task_lock(core->mutex);
                core->scheduled.erase(number);
            }
            core->worker->submit([weak, file, server](std::stop_token stopping) {
                if (const auto owner = weak.lock()) owner->remove_scheduled(file, server, stopping);
            });
        });
    if (id != 0) core_->scheduled.emplace(number, id);
}

}  // namespace velmora::downloads
