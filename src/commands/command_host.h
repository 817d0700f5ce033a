#pragma once

#include <string>
#include <string_view>

#include "config/bot_config.h"
#include "platform/platform_runtime.h"
#include "teamtalk/types.h"

namespace velmora::menus {
class MenuCoordinator;
}

namespace velmora::commands {

// What the command dispatcher needs of its bot. The bot instance implements it and outlives its
// dispatcher; every member may be called from the TeamTalk event thread and from the command workers.
class CommandHost {
public:
    virtual ~CommandHost() = default;

    // Answers a user (private message or channel, as the bot decides); an empty message sends nothing.
    virtual void reply(const teamtalk::TeamTalkUser& user, std::string message) = 0;
    // Hands a bot event (`status`, `error`, `message`, ...) to the bot's owner; never throws.
    virtual void emit(std::string_view kind, config::Json payload) = 0;
    // The profile's live configuration document (copies share it).
    virtual config::BotConfig config() const = 0;
    virtual platform::PlatformRuntime runtime() const = 0;
    // The profile id: the suffix of the bot's thread names.
    virtual std::string instance_name() const = 0;
    virtual menus::MenuCoordinator& menus() = 0;
};

}  // namespace velmora::commands
