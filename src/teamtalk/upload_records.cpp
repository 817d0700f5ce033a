/*
 * Pairs waiting uploads with the file announcement or refusal that answers them. The add functions
 * stamp records from one shared counter under the mutex and then wake the waiters; wait_upload
 * scans both queues under the same mutex and removes its match. A position from mark() separates
 * older records from later ones.
 */
#include "teamtalk/upload_records.h"

#include "util/text.h"

namespace velmora::teamtalk {

// The view points into the argument's characters and must not outlive them; a name ending in a
// separator gives an empty view.
std::string_view file_name_component(std::string_view name) {
#ifdef _WIN32
    std::size_t slash = name.find_last_of("/\\");
#else
    std::size_t slash = name.find_last_of('/');
#endif
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// With a capacity of zero, an add would drop its own record before a waiter could see it.
UploadRecords::UploadRecords(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

std::uint64_t UploadRecords::mark() const {
    std::lock_guard lock(mutex_);
    return last_position_;
}

void UploadRecords::add_file(TeamTalkRemoteFile file) {
    std::string folded = util::casefold(file_name_component(file.name));
    {
        std::lock_guard lock(mutex_);
        files_.push_back({++last_position_, std::move(file), std::move(folded)});
        if (files_.size() > capacity_) files_.pop_front();
    }
    // Waiters for different uploads share this condition variable, so waking just one could pick a
    // thread the record does not answer.
    changed_.notify_all();
}

void UploadRecords::add_error(std::uint64_t session, TeamTalkCommandError error) {
    {
        std::lock_guard lock(mutex_);
        errors_.push_back({++last_position_, session, std::move(error)});
        if (errors_.size() > capacity_) errors_.pop_front();
    }
    changed_.notify_all();
}

std::optional<TeamTalkRemoteFile> UploadRecords::wait_upload(const TeamTalkUploadTicket& upload,
                                                             std::string_view file_name, const util::Clock& clock,
                                                             util::Clock::time_point deadline, std::stop_token stop) {
    const std::string expected = util::casefold(file_name_component(file_name));
    std::optional<TeamTalkRemoteFile> confirmed;
    std::optional<TeamTalkCommandError> refused;
    // Takes the answering record out; may be asked again after it answered (a clock's wait can look twice).
    auto settled = [&] {
        // The answer has already left its queue, so a second scan would miss it or take another
        // matching record.
        if (refused || confirmed) return true;
        for (auto it = errors_.begin(); it != errors_.end(); ++it) {
            // Strictly greater: with `after` at 7, record 7 is ignored and 8 is the first that can
            // match.
            if (it->position > upload.after && it->session == upload.session &&
                it->error.command_id == upload.command_id) {
                refused = std::move(it->error);
                errors_.erase(it);
                return true;
            }
        }
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            if (it->position > upload.after && it->file.channel_id == upload.channel_id &&
                it->folded_name == expected) {
                confirmed = std::move(it->file);
                files_.erase(it);
                return true;
            }
        }
        return false;
    };
    {
        std::unique_lock lock(mutex_);
        clock.wait_until(lock, changed_, deadline, stop, settled);
    }
    if (refused) throw TeamTalkUploadError(refused->command_id, refused->code, refused->message);
    return confirmed;
}

std::size_t UploadRecords::file_count() const {
    std::lock_guard lock(mutex_);
    return files_.size();
}

std::size_t UploadRecords::error_count() const {
    std::lock_guard lock(mutex_);
    return errors_.size();
}

}  // namespace velmora::teamtalk
