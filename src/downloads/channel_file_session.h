#pragma once

// What the channel side of downloads needs of a TeamTalk session: the channel file operations, the bot's
// login name and the server it is on. `TeamTalkChannelFiles` is the real one over a TeamTalkClient.

#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/bot_config.h"
#include "teamtalk/types.h"

namespace velmora::teamtalk {
class TeamTalkClient;
}

namespace velmora::downloads {

// A TeamTalk server as the bot's records name it: host trimmed and in lower case, and TCP port.
struct ServerAddress {
    std::string host;
    int port = 0;

    bool operator==(const ServerAddress&) const = default;
};

// Every call but `login_name` and `server` waits for the session: never call them on its loop thread.
// A channel id of 0 means the bot's current channel.
class ChannelFileSession {
public:
    virtual ~ChannelFileSession() = default;

    // The configured login user name, as configured (read at each call).
    virtual std::string login_name() const = 0;
    virtual ServerAddress server() const = 0;
    // 0 when in no channel.
    virtual int current_channel_id() = 0;
    // Nothing when the channel is unknown or the query failed.
    virtual std::optional<teamtalk::TeamTalkChannelInfo> channel_info(int channel_id) = 0;
    // Nothing when the listing failed or did not come in time; an empty channel is an empty sequence.
    virtual std::optional<std::vector<teamtalk::TeamTalkRemoteFile>> list_files(int channel_id) = 0;
    // Throws teamtalk::TeamTalkError when the upload cannot start.
    virtual teamtalk::TeamTalkUploadTicket upload_file(const std::string& local_path, int channel_id) = 0;
    // Throws teamtalk::TeamTalkUploadError for a refusal, teamtalk::TeamTalkError when not confirmed in time.
    virtual teamtalk::TeamTalkRemoteFile wait_uploaded_file(const teamtalk::TeamTalkUploadTicket& upload,
                                                            const std::string& file_name) = 0;
    // The command id, or 0 when the removal could not be sent (a refusal shows only in the session's log).
    virtual int delete_file(int channel_id, int file_id) = 0;
};

// The session of a TeamTalkClient, with the login and server of its live `teamtalk` settings. The client
// must outlive this object, or `detach` must be called before it goes: afterwards every call finds no
// channel, lists nothing, removes nothing and fails an upload, so that a worker that outlives its bot never
// reaches the client. `detach` waits for the calls in progress (close the session first: they then end at
// once).
class TeamTalkChannelFiles final : public ChannelFileSession {
public:
    TeamTalkChannelFiles(teamtalk::TeamTalkClient& client, config::ConfigSection settings);
    void detach();

    std::string login_name() const override;
    ServerAddress server() const override;
    int current_channel_id() override;
    std::optional<teamtalk::TeamTalkChannelInfo> channel_info(int channel_id) override;
    std::optional<std::vector<teamtalk::TeamTalkRemoteFile>> list_files(int channel_id) override;
    teamtalk::TeamTalkUploadTicket upload_file(const std::string& local_path, int channel_id) override;
    teamtalk::TeamTalkRemoteFile wait_uploaded_file(const teamtalk::TeamTalkUploadTicket& upload,
                                                    const std::string& file_name) override;
    int delete_file(int channel_id, int file_id) override;

private:
    mutable std::shared_mutex mutex_;  // shared by the calls, exclusive for detach
    teamtalk::TeamTalkClient* client_;  // guarded by mutex_; null once detached
    config::ConfigSection settings_;
};

}  // namespace velmora::downloads
