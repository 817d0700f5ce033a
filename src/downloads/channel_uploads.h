#pragma once

// The channel side of downloads: refusing channels without file space and names the channel already
// holds, uploading with one recovery when the channel's file space is used up, and removing the bot's
// own uploads again after the configured time.
//
// Ownership comes from our own records, never from the uploader's login name alone: two bots, or a person
// and the bot, may share one login. Every upload of this profile is recorded in the local database
// (profile, server, channel, file id, name, size, time of upload by our clock), and only a recorded file
// whose id, name and size still match a fresh listing of the channel, uploaded under the bot's login, is
// ever removed. A record goes once its file is removed or no longer in the listing of the channel the bot
// is in (a restarted server numbers its files anew, so an id alone proves nothing).
//
// Ages come from our records: the server's file time has no zone and is shifted by both the server's and
// the client's zones. A file without a record is never removed by age.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/bot_config.h"
#include "downloads/channel_file_session.h"
#include "downloads/upload_errors.h"
#include "teamtalk/types.h"
#include "util/clock.h"

namespace velmora::storage {
class BotDatabase;
}
namespace velmora::util {
class Timer;
class ThreadPool;
}  // namespace velmora::util

namespace velmora::downloads {

struct ChannelUploadsOptions {
    // Time of scheduled removals and of the wait for removed files to leave the listing.
    util::ClockPtr clock = util::steady_clock();
    // Seconds since the Unix epoch, the time recorded for uploads; the system clock when empty.
    std::function<double()> wall_seconds = {};
    // Where scheduled removals wait; empty: the process's timer for `clock` (a timer of its own for any
    // other clock, stopped by `close`).
    std::shared_ptr<util::Timer> timer = {};
    // How long `close` waits for a removal in progress: longer than one session call's own time-out, so
    // a removal is never abandoned inside a call of the session.
    util::Clock::duration close_grace = std::chrono::seconds(7);
};

// One per bot profile, owned by its download manager.
//
// Threads: the download worker calls the operations (each waits for the session: never on its loop
// thread). Scheduled removals wait on the timer, whose task only hands the removal to this object's own
// worker ("VelmoraBotDeleteUpload-{profile id}"), which does the listing and the removal. Listing and
// removing, on either thread, run under one lock, so the two never remove the same file.
// `close` (any thread, repeatable) cancels the scheduled removals, ends the wait for files to leave the
// listing and stops the worker; the session's own close ends its waits at once. A removal that did not
// happen because the bot stopped is caught up by `cleanup_expired_uploads` from the records.
class ChannelUploads {
public:
    using Options = ChannelUploadsOptions;
    // A status change and its progress text (may be empty) for the bot's status events.
    using StatusCallback = std::function<void(const std::string& status, const std::string& progress)>;

    static constexpr int DISK_QUOTA_EXCEEDED = 2008;
    static constexpr int FILE_ALREADY_EXISTS = 3012;
    static constexpr double LEAVE_TIMEOUT_SECONDS = 5.0;

    // `downloads` is the profile's live `downloads` section (`uploaded_file_ttl_seconds`). Without a
    // database nothing is recorded, so nothing is ever removed.
    ChannelUploads(std::string profile_id, std::shared_ptr<ChannelFileSession> session,
                   config::ConfigSection downloads, std::shared_ptr<storage::BotDatabase> database,
                   StatusCallback on_status = {}, Options options = {});
    ~ChannelUploads();  // close()
    ChannelUploads(const ChannelUploads&) = delete;
    ChannelUploads& operator=(const ChannelUploads&) = delete;

    // Channel ids: 0 or less means no channel (the session's current channel for the upload).

    // True only when the channel's file quota is exactly 0; unknown counts as usable.
    bool channel_upload_disabled(int channel);
    // The name of a file of the channel (anyone's) that is `expected_zip_name` (its last path component)
    // or whose name without its extension is `expected_stem`, compared case-folded; empty when none.
    // `expected_stem` is a file stem as the download names make it; either may be empty.
    std::string existing_channel_file(int channel, std::string_view expected_stem, std::string_view expected_zip_name);
    // Uploads and records the file. On a full file space (2008) the bot's own files in that channel are
    // removed, oldest first, and the upload is tried once more, unless removing them could not make room
    // (the file alone is larger than the quota, or it does not fit beside the files of others).
    // Throws FileAlreadyInChannelError (3012), teamtalk::TeamTalkUploadError (other refusals, a second
    // 2008, or nothing to remove) and teamtalk::TeamTalkError (not started or not confirmed in time).
    teamtalk::TeamTalkRemoteFile upload_with_quota_recovery(const std::filesystem::path& local_file, int channel);
    // Removes the bot's own files whose recorded age reached the TTL; answers how many.
    int cleanup_expired_uploads(int channel);
    // Removes all the bot's own files of the channel, oldest first, then waits until they left the
    // listing; answers how many were removed.
    int cleanup_own_uploads(int channel, const std::string& reason);
    // Waits until none of `file_ids` is in the channel's listing, looking every 0.25 s for at most the
    // time-out (at least 0.5 s); false when some are still listed or `close` came first.
    bool wait_until_files_leave_channel(int channel, const std::vector<int>& file_ids,
                                        double timeout_seconds = LEAVE_TIMEOUT_SECONDS);
    // Removes the uploaded file once the TTL has passed (nothing when the TTL is 0 or less).
    void schedule_delete(const teamtalk::TeamTalkRemoteFile& file);

    void close();

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::downloads
