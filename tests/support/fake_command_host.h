/*
 * Plays the bot behind the dispatcher's host interface and keeps what the commands produce in
 * three lists: replies, events and saved configuration documents. One mutex guards these lists,
 * and the accessors hand out copies, so a test can look at them while other threads still add
 * entries. The configuration, runtime and menus are set up in the constructor and read without
 * that mutex.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_host.h"
#include "config/bot_config.h"
#include "menus/menu_coordinator.h"
#include "platform/app_paths.h"

namespace velmora::testing {

// A bot as the command dispatcher sees it: records replies, events and configuration saves.
class FakeCommandHost : public commands::CommandHost {
public:
    struct Reply {
        int user_id;
        std::string text;
        bool operator==(const Reply&) const = default;
    };
    struct Event {
        std::string kind;
        config::Json payload;
    };

    explicit FakeCommandHost(const config::Json& stored = config::Json::object(), std::string system = "linux") {
        platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        // The callback captures this, so the host must stay at its address; the mutex member
        // already rules out copying or moving it.
        config_ = config::BotConfig::from_data(stored, [this](const config::ConfigChanges& changes) {
            std::lock_guard lock(mutex_);  // each save: the stored document as a store keeps it
            // Each entry starts as a copy of the one before, and the first starts from an empty
            // object rather than from `stored`. After two saves the list holds two documents, the
            // second with both sets of changes applied.
            saved_.push_back(saved_.empty() ? config::Json::object() : saved_.back());
            config::apply_changes(saved_.back(), changes);
        });
        runtime_.system = std::move(system);
        menus_ = std::make_unique<menus::MenuCoordinator>(60, [](int, const std::string&) {}, "fake");
    }

    void reply(const teamtalk::TeamTalkUser& user, std::string message) override {
        // Empty messages leave no entry, so a test sees no reply at all for them.
        if (message.empty()) return;
        std::lock_guard lock(mutex_);
        replies_.push_back({user.id, std::move(message)});
    }
    void emit(std::string_view kind, config::Json payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(kind), std::move(payload)});
    }
    config::BotConfig config() const override { return *config_; }
    platform::PlatformRuntime runtime() const override { return runtime_; }
    std::string instance_name() const override { return "fake"; }
    menus::MenuCoordinator& menus() override { return *menus_; }

    std::vector<Reply> replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::vector<Reply> take_replies() {
        std::lock_guard lock(mutex_);
        // The exchange empties the list under the lock, so the next call returns just the replies
        // that came after this one.
        return std::exchange(replies_, {});
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<config::Json> saved() {
        std::lock_guard lock(mutex_);
        return saved_;
    }

private:
    std::mutex mutex_;
    std::vector<Reply> replies_;
    std::vector<Event> events_;
    std::vector<config::Json> saved_;
    std::optional<config::BotConfig> config_;  // built once the resource folder is set
    platform::PlatformRuntime runtime_;
    std::unique_ptr<menus::MenuCoordinator> menus_;
};

}  // namespace velmora::testing
