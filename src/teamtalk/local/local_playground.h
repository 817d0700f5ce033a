#pragma once

// The server of the local try-it mode: one in-process TeamTalk server that every profile reaches whatever
// host it names, open to any login, with a root channel and two sub-channels. People try the bot from the
// web page as guests of this server (the chat box): a guest is a user without a client instance whose
// received texts are collected here.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "teamtalk/local/local_server.h"

namespace velmora::teamtalk::local {

struct GuestText {
    bool private_text = false;
    int from_user_id = 0;
    std::string from_nickname;
    std::string text;
};

class LocalPlayground final : public LocalServer {
public:
    static constexpr const char* SERVER_NAME = "Servidor local do Velmora-bot";

    // A playground reachable at `host`:`tcp_port` as well (for tools that look servers up by address).
    static std::shared_ptr<LocalPlayground> start(const std::string& host = "127.0.0.1", int tcp_port = 10333);

    // Logs a guest in (no channel yet) and answers its user id.
    int add_guest(const std::string& nickname);
    void remove_guest(int user_id);
    // Moves the guest into the channel (nothing when it is there already); throws LocalServerError.
    void move_guest(int user_id, int channel_id);
    void guest_private(int from_user_id, int to_user_id, const std::string& text);
    void guest_channel(int from_user_id, const std::string& text);
    // Texts the guest received since the last call, oldest first; other events are dropped.
    std::vector<GuestText> take_texts(int user_id);

    // The channel at `path` ("/" is the root), if any.
    std::optional<int> channel_at(const std::string& path) const;
    // A client (not a guest) in the channel, preferring one whose nickname is `nickname`.
    std::optional<int> client_in_channel(int channel_id, const std::string& nickname) const;

private:
    explicit LocalPlayground(LocalServerOptions options);
    Connection& guest(int user_id);
};

}  // namespace velmora::teamtalk::local
