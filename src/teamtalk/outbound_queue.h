#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "config/bot_config.h"
#include "teamtalk/reply_slot.h"
#include "teamtalk/types.h"

namespace velmora::teamtalk {

// What other threads ask of the session; the loop carries each out on its own thread.
namespace outbound {

struct PrivateText {
    int user_id = 0;
    std::string text;
};

struct ChannelText {
    std::string text;
};

// The playback status: player state ("playing", "paused", "stopped", "preparing") and a copy of the
// playing media item, if any.
struct PlaybackStatus {
    std::string state;
    std::optional<config::Json> item;
};

// Any of `nickname`, `status_message`, `gender`.
struct IdentityChange {
    config::Json values;
};

struct JoinChannel {
    int channel_id = 0;
    std::string password;
    std::function<void()> on_refused;  // optional; called on the loop thread
};

struct SendFile {
    int channel_id = 0;
    std::string local_path;
    std::shared_ptr<ReplySlot<TeamTalkUploadTicket>> reply;
};

struct DeleteFile {
    int channel_id = 0;
    int file_id = 0;
    std::shared_ptr<ReplySlot<int>> reply;  // may be null
};

// Answers nothing when the listing is not available.
struct ListFiles {
    int channel_id = 0;
    std::shared_ptr<ReplySlot<std::optional<std::vector<TeamTalkRemoteFile>>>> reply;
};

struct ChannelInfoQuery {
    int channel_id = 0;
    std::shared_ptr<ReplySlot<std::optional<TeamTalkChannelInfo>>> reply;
};

using Action = std::variant<PrivateText, ChannelText, PlaybackStatus, IdentityChange, JoinChannel, SendFile,
                            DeleteFile, ListFiles, ChannelInfoQuery>;

}  // namespace outbound

// First-in first-out queue of outbound actions, filled by any thread and emptied by the loop. Producers
// are not paced: worker replies, player notices and status updates keep coming while the session is
// logged out (reconnecting for hours, say), when nothing is carried out. So it is bounded: past
// MAX_ACTIONS the oldest action goes, with a log line (a waiter of a dropped request times out as usual).
class OutboundQueue {
public:
    static constexpr std::size_t MAX_ACTIONS = 1000;

    void push(outbound::Action action);
    // Actions dropped because the queue was full.
    std::size_t dropped() const;
    std::optional<outbound::Action> pop();
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;  // guards actions_ and dropped_
    std::deque<outbound::Action> actions_;
    std::size_t dropped_ = 0;
};

}  // namespace velmora::teamtalk
