#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "teamtalk/types.h"

namespace velmora::teamtalk {

// What the loop learns about uploads: new files announced by the server and refused commands. Upload
// waiters look for their own outcome here.
//
// Records form one journal with increasing positions. Waiters read it in place and take out only the
// record that answers them, so a long wait never hides records from other waiters. Both kinds are
// bounded: the oldest records go first, and a waiter only looks at records newer than its upload's
// command, which arrive while it waits.
class UploadRecords {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 1024;

    explicit UploadRecords(std::size_t capacity = DEFAULT_CAPACITY);

    // The position of the latest record; later records have greater positions.
    std::uint64_t mark() const;
    void add_file(TeamTalkRemoteFile file);
    // A refused command of the library instance numbered `session`.
    void add_error(std::uint64_t session, TeamTalkCommandError error);

    // Waits for the outcome of `upload`: the new file named `file_name` (last path component, compared
    // case-folded) in the upload's channel, or the refusal of the upload's own command. Throws
    // TeamTalkUploadError for a refusal; nothing when the deadline (on `clock`) passed or a stop was
    // requested.
    std::optional<TeamTalkRemoteFile> wait_upload(const TeamTalkUploadTicket& upload, std::string_view file_name,
                                                  const util::Clock& clock, util::Clock::time_point deadline,
                                                  std::stop_token stop);

    std::size_t file_count() const;
    std::size_t error_count() const;

private:
    struct FileRecord {
        std::uint64_t position;
        TeamTalkRemoteFile file;
        std::string folded_name;
    };
    struct ErrorRecord {
        std::uint64_t position;
        std::uint64_t session;
        TeamTalkCommandError error;
    };

    std::size_t capacity_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable_any changed_;
    std::uint64_t last_position_ = 0;
    std::deque<FileRecord> files_;
    std::deque<ErrorRecord> errors_;
};

// The last component of a file name or path.
std::string_view file_name_component(std::string_view name);

}  // namespace velmora::teamtalk
