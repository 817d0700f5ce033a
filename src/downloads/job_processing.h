#pragma once
// Working off one download job: fetch the item (or every item of the list), bring it to the profile's
// format (a list becomes one ZIP), and put it into the channel. Everything runs on the download worker and
// ends early, killing its child programs, when the stop token is requested.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/bot_config.h"
#include "downloads/channel_uploads.h"
#include "downloads/direct_fetch.h"
#include "downloads/download_job.h"
#include "downloads/media_finishing.h"
#include "teamtalk/types.h"

namespace velmora::media {
class MediaSearch;
}

namespace velmora::downloads {

// Largest file a download may give (an item, or a list's ZIP), unless the channel's file space is smaller:
// `downloads.max_file_size_mb`, 1024 when unset.
inline constexpr long long DEFAULT_MAX_FILE_SIZE_MB = 1024;
inline constexpr const char* TEMPORARY_FOLDER_PREFIX = "velmora-bot-download-";

struct JobLimits {
    FinishingLimits finishing;
    // The stall limit and clock of plain HTTP fetches; the size cap is set per job.
    DirectFetchLimits direct;
    // An extractor fetch without a progress record for this long is ended.
    std::chrono::milliseconds extractor_stall{60000};
    // Where the jobs' temporary folders go; the system's temporary folder when empty.
    std::filesystem::path temporary_root;
};

struct JobEnvironment {
    config::ConfigSection downloads;  // the profile's live `downloads` section
    std::shared_ptr<media::MediaSearch> search = {};
    std::function<FfmpegSetup()> ffmpeg = {};  // the player's FFmpeg (may run child programs)
    std::shared_ptr<ChannelFileSession> session = {};
    ChannelUploads* uploads = nullptr;
    // A status change with its progress text (sends the bot's status event).
    std::function<void(std::string_view status, std::string_view progress)> set_status = {};
    // A new progress text alone (no event).
    std::function<void(std::string progress)> set_progress = {};
    JobLimits limits = {};
};

// The size cap for a download into `channel`: the configured cap, or the channel's file quota when that is
// known and smaller.
std::uint64_t download_size_cap(const JobEnvironment& environment, int channel);

// Runs the job: the file it put into the channel (uploaded with quota recovery, its removal scheduled).
// Throws ChannelUploadDisabledError, FileAlreadyInChannelError, teamtalk::TeamTalkUploadError and other
// failures (DownloadError, media errors) as the replies tell them apart. The job's temporary folder is
// gone when it returns, whatever the outcome.
teamtalk::TeamTalkRemoteFile process_download_job(const DownloadJob& job, const JobEnvironment& environment,
                                                  std::stop_token stop);

// A folder of its own under `root` ("velmora-bot-download-XXXXXX"), removed with everything in it when the
// object goes.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::filesystem::path& root);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace velmora::downloads
