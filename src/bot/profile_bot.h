#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/bot_config.h"
#include "platform/platform_runtime.h"
#include "util/clock.h"

namespace velmora::storage {
class BotDatabase;
}
namespace velmora::updates {
class ServerMonitor;
}
namespace velmora::listen {
class ListenStream;
}

namespace velmora::bot {

// A bot event: kind (status, error, message, joined, connection_lost, channels) and its payload.
using BotEventCallback = std::function<void(const std::string& kind, const config::Json& payload)>;

// Everything a bot is built from.
struct BotParams {
    config::BotConfig config;
    platform::PlatformRuntime runtime = {};
    std::filesystem::path resource_folder = {};
    std::filesystem::path data_folder = {};
    std::filesystem::path cache_folder = {};  // the data folder when empty
    std::shared_ptr<updates::ServerMonitor> server_monitor = {};  // the bot makes its own when absent
    BotEventCallback on_event = {};
    std::function<void()> shutdown = {};
    std::string instance_name = "default";
    std::shared_ptr<storage::BotDatabase> database = {};
    // Time of the bot's own waits (initial connection retries, menu deadlines, the bounded close of its
    // command workers).
    util::ClockPtr clock = util::steady_clock();
};

// What the profile supervisor needs of a running bot. `run` blocks on the profile's thread until the
// session ends; every other call may come from any thread.
class ProfileBot {
public:
    virtual ~ProfileBot() = default;

    virtual void run() = 0;
    virtual void close() = 0;
    // The bot's own document: values written into it are seen by the bot's parts at their next use.
    virtual config::BotConfig config() const = 0;
    // Moves the bot; success shows as a `joined` event, a refusal calls `on_refused` (on the bot's thread).
    virtual void join_channel(int channel_id, const std::string& password, std::function<void()> on_refused) = 0;
    // Asks the session to apply changed identity values (nickname, status_message, gender).
    virtual void change_identity(const config::Json& values) = 0;
    // Live effect of a setting already written into the bot's document (volume limits, menu time-out…).
    virtual void apply_setting(const std::string& section, const std::string& key, const config::Json& value) = 0;
    // What the bot sends, for the page's listeners; null when the bot has no audio to share. Closed with the bot.
    virtual std::shared_ptr<listen::ListenStream> listen_stream() { return nullptr; }
};

using BotFactory = std::function<std::shared_ptr<ProfileBot>(BotParams)>;

}  // namespace velmora::bot
