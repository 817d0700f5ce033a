#pragma once
// A dispatcher with the media commands over scripted search and player stand-ins, for the chat tests
// of searches, links, item menus and playback.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_controller.h"
#include "commands/media_commands.h"
#include "support/fake_command_host.h"
#include "support/fake_media.h"
#include "support/gate.h"
#include "util/clock.h"

namespace velmora::testing {

// A manual clock that also records how long each wait on it was meant to last.
class RecordingClock final : public util::Clock {
public:
    time_point now() const override { return manual.now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, time_point deadline,
                    std::stop_token stop, const Predicate& done) const override {
        {
            std::lock_guard guard(mutex_);
            waits_.push_back(deadline - manual.now());
        }
        return manual.wait_until(lock, cv, deadline, std::move(stop), done);
    }
    std::vector<duration> waits() const {
        std::lock_guard guard(mutex_);
        return waits_;
    }

    util::ManualClock manual;

private:
    mutable std::mutex mutex_;
    mutable std::vector<duration> waits_;
};

inline teamtalk::TeamTalkUser chat_user(int id, std::string username = "", std::string nickname = "") {
    teamtalk::TeamTalkUser u;
    u.id = id;
    u.username = std::move(username);
    u.nickname = std::move(nickname);
    return u;
}

// `count` single items titled prefix + number, from `first` on.
inline commands::Items media_rows(int first, int count, const std::string& prefix = "v") {
    commands::Items rows;
    for (int i = first; i < first + count; ++i) rows.push_back(media_item(prefix + std::to_string(i)));
    return rows;
}

// A menu as the coordinator renders an unpaged one.
inline std::string menu_text(const std::string& title, const std::vector<std::string>& labels) {
    std::string text = title;
    for (std::size_t i = 0; i < labels.size(); ++i) text += "\n" + std::to_string(i + 1) + ". " + labels[i];
    return text + "\nEnvie o número desejado ou s para cancelar.";
}

inline std::vector<std::string> titles(const commands::Items& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.value("title", std::string()));
    return out;
}

struct MediaFixture {
    explicit MediaFixture(const config::Json& stored = config::Json::object(), util::ThreadPoolOptions pool = {})
        : host(stored), commands(host, std::move(pool)) {
        media.emplace(commands, provider, player, clock);
    }

    // Sends `text` as `u` and waits for `answers` new replies (to anyone); returns their texts.
    std::vector<std::string> say(const teamtalk::TeamTalkUser& u, const std::string& text, std::size_t answers) {
        const std::size_t before = host.replies().size();
        commands.handle(u, text);
        return wait_replies(before, answers);
    }
    std::vector<std::string> wait_replies(std::size_t before, std::size_t answers) {
        EXPECT_TRUE(eventually([&] { return host.replies().size() >= before + answers; }))
            << "waiting for " << answers << " replies after " << before;
        std::vector<std::string> texts;
        const auto all = host.replies();
        for (std::size_t i = before; i < all.size(); ++i) texts.push_back(all[i].text);
        return texts;
    }
    // Hooks that answer with what they were given, for the letter actions and the item menus.
    void connect_lists(bool favorite = false) {
        commands::ListActions actions;
        actions.favorite_state = [favorite](const teamtalk::TeamTalkUser&, const config::Json&) {
            return std::optional<bool>(favorite);
        };
        actions.toggle_favorite = [](const teamtalk::TeamTalkUser& u, const config::Json& item) {
            return "favorito de " + std::to_string(u.id) + ": " + item.value("title", std::string());
        };
        actions.add_to_queue = [](const teamtalk::TeamTalkUser& u, const config::Json& item) {
            return "fila de " + std::to_string(u.id) + ": " + item.value("title", std::string());
        };
        actions.queue_identity = [](const teamtalk::TeamTalkUser& u) { return "fila-" + u.username; };
        media->set_list_actions(std::move(actions));
    }

    FakeCommandHost host;
    FakeMediaProvider provider;
    FakePlayerControls player;
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
    commands::CommandController commands;
    std::optional<commands::MediaCommands> media;
};

}  // namespace velmora::testing
