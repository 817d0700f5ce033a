#pragma once

// Records the TeamTalk session hands to the rest of the program.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::teamtalk {

struct TeamTalkUser {
    int id = 0;
    std::string nickname;
    std::string username;
    std::uint32_t user_type = 0;
    int channel_id = 0;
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

// One entry of the server's channel tree.
struct ChannelEntry {
    int id = 0;
    int parent_id = 0;
    std::string name;  // "/" for the root
    bool password = false;
};

class TeamTalkUploadError : public std::runtime_error {
public:
    TeamTalkUploadError(int command_id, int code, std::string message)
        : std::runtime_error("O TeamTalk recusou o upload: " + message),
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
