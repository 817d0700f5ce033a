#pragma once
// The downloads of one bot: users' requests queue as jobs, worked off one at a time on the manager's own
// worker ("VelmoraBotDownload-{profile id}"), which fetches, converts, packs a list into one ZIP and puts
// the file into the channel; the user who asked gets one reply when the job ends.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/bot_config.h"
#include "downloads/channel_uploads.h"
#include "downloads/download_job.h"
#include "downloads/job_processing.h"
#include "teamtalk/types.h"
#include "util/clock.h"

namespace velmora::media {
class MediaSearch;
}
namespace velmora::storage {
class BotDatabase;
}
namespace velmora::util {
class ThreadPool;
}

namespace velmora::downloads {

inline constexpr const char* NOTHING_PLAYING_TEXT = "Nada está tocando.";
inline constexpr const char* LIVE_DOWNLOAD_TEXT = "Não é possível baixar uma transmissão ao vivo.";
inline constexpr const char* DOWNLOAD_FAILED_TEXT = "Não foi possível concluir o download.";

struct DownloadManagerParts {
    std::string profile_id;
    config::BotConfig config;  // live: `downloads` is read at each use
    std::shared_ptr<media::MediaSearch> search;
    std::function<Json()> snapshot;       // the player's playback snapshot
    std::function<FfmpegSetup()> ffmpeg;  // the player's FFmpeg (may run child programs)
    std::shared_ptr<ChannelFileSession> session;
    std::shared_ptr<storage::BotDatabase> database;  // the upload records; none: nothing is ever removed
    std::function<void(const teamtalk::TeamTalkUser& user, std::string text)> reply;
    std::function<void(std::string text)> on_status;  // the bot's status events
};

struct DownloadManagerOptions {
    JobLimits limits;
    ChannelUploadsOptions uploads;
    // Time of the bounded wait in `close`.
    util::ClockPtr clock = util::steady_clock();
    // How long `close` waits for the job in hand to end after cancelling it; every wait of a job ends at a
    // cancel, so this is only a bound.
    util::Clock::duration close_grace = std::chrono::seconds(2);
    std::function<double()> wall_seconds;  // jobs' creation time; the system clock when empty
};

// Threads: `enqueue`, `enqueue_current`, `is_busy` and `info_status` answer at once (they never wait on the
// job) and may be called from any thread, the session loop included; `enqueue_current` reads the player's
// snapshot. One lock guards the queue, the job in hand and the texts, so a reply's position is the queue's.
// `close` (any thread, repeatable) drops the waiting jobs, cancels the job in hand (its child programs are
// killed and its temporary folder removed) and waits for it at most the close grace; the session must be
// closed before it, so that no upload wait is left to end.
class BotDownloadManager {
public:
    BotDownloadManager(DownloadManagerParts parts, DownloadManagerOptions options = {});
    ~BotDownloadManager();  // close()
    BotDownloadManager(const BotDownloadManager&) = delete;
    BotDownloadManager& operator=(const BotDownloadManager&) = delete;

    // Queues what plays now: the current item, or with `whole_collection` the list it came from. `mode` is
    // "video" (any case) or audio. Answers the reply text.
    std::string enqueue_current(const teamtalk::TeamTalkUser& user, bool whole_collection = false,
                                std::string_view mode = "audio");
    // Queues what a menu showed (the selection of an earlier snapshot).
    std::string enqueue(const teamtalk::TeamTalkUser& user, const DownloadSelection& selection, MediaMode mode);

    bool is_busy() const;
    std::string info_status() const;
    void close();

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::unique_ptr<util::ThreadPool> worker_;
};

}  // namespace velmora::downloads
