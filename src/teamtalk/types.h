#pragma once

// Records the TeamTalk session hands to the rest of the program.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::teamtalk {

struct TeamTalkUser {
    int id = 0;
    std::string nickname;
    std::string username;
    std::uint32_t user_type = 0;
    int channel_id = 0;
};

// A user's voice going on or off, as the bot hears it (only while it listens for talkers).
struct TeamTalkVoice {
    TeamTalkUser user;
    bool talking = false;
    bool own = false;  // the bot's own voice
};

struct TeamTalkRemoteFile {
    int channel_id = 0;
    int file_id = 0;
    std::string name;
    std::string username;  // the uploader
    std::int64_t size = 0;
    std::string upload_time;
};

struct TeamTalkChannelInfo {
    int channel_id = 0;
    std::int64_t disk_quota = 0;  // 0: the channel stores no files
};

struct TeamTalkCommandError {
    int command_id = 0;
    int code = 0;
    std::string message;
};

// An upload the server accepted to start: what `wait_uploaded_file` needs to match its outcome. Command ids
// restart with every library instance and wrap at 65535, so a refusal counts only when it comes from the
// same instance (`session`) after the command left (`after`, a position in the session's record journal).
struct TeamTalkUploadTicket {
    int command_id = 0;
    int channel_id = 0;
    std::uint64_t session = 0;
    std::uint64_t after = 0;
};

// One entry of the server's channel tree.
struct ChannelEntry {
    int id = 0;
    int parent_id = 0;
    std::string name;  // "/" for the root
    bool has_password = false;  // the channel asks for a password to join
};

// A session failure whose text is the complete sentence for the user.
class TeamTalkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TeamTalkUploadError : public TeamTalkError {
public:
    TeamTalkUploadError(int command_id, int code, std::string message)
        : TeamTalkError("O TeamTalk recusou o upload: " + message),
          command_id_(command_id), code_(code), message_(std::move(message)) {}
    int command_id() const { return command_id_; }
    int code() const { return code_; }
    const std::string& server_message() const { return message_; }

private:
    int command_id_;
    int code_;
    std::string message_;
};

// Session events handed to the bot: (kind, payload) with kinds status, error, joined,
// connection_lost and channels. Payloads: text, {channel_id, path}, null, {server_name, items}.
struct SessionEvent {
    std::string kind;
    nlohmann::ordered_json payload;
};

}  // namespace velmora::teamtalk
