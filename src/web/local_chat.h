#pragma once

// The chat box of the local try-it mode: per profile, one guest of the local server who follows the bot
// into its channel, sends what the page types (privately to the bot or in the channel) and collects the
// answers as a short transcript for the page.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/bot_config.h"

namespace velmora::teamtalk::local {
class LocalPlayground;
}

namespace velmora::web {

// A chat request that cannot be carried out; the text is meant for the page.
class ChatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LocalChat {
public:
    static constexpr std::size_t MAX_LINES = 200;
    static constexpr std::size_t MAX_TEXT_BYTES = 1000;

    explicit LocalChat(std::shared_ptr<teamtalk::local::LocalPlayground> server);
    ~LocalChat();
    LocalChat(const LocalChat&) = delete;
    LocalChat& operator=(const LocalChat&) = delete;

    // Sends `text` as the profile's guest to the bot `bot_nickname` in the channel at `channel_path`.
    void send(const std::string& profile_id, const std::string& bot_nickname, const std::string& channel_path,
              const std::string& text, bool private_text);
    // The transcript: a list of {`from`, `kind` ("private" or "channel"), `mine`, `text`}, oldest first.
    config::Json transcript(const std::string& profile_id);
    void forget(const std::string& profile_id);

private:
    struct Conversation {
        int guest = 0;
        std::deque<config::Json> lines;
    };

    // Under mutex_.
    Conversation& conversation(const std::string& profile_id);
    void collect(Conversation& conversation);
    static void add(Conversation& conversation, config::Json line);

    std::shared_ptr<teamtalk::local::LocalPlayground> server_;
    std::mutex mutex_;  // guards conversations_; held around the server's calls (which take the server's lock)
    std::map<std::string, Conversation> conversations_;
};

}  // namespace velmora::web
