/*
 * Gives tests a real bot and supervisor that talk to a TeamTalk server inside the test process.
 * SetUp prepares the server, accounts, channels and an empty profile store; a test then creates a
 * profile, starts the supervisor and starts the profile, in that order. From there it logs in
 * other users, sends private texts and waits for the answers. The factory given to the supervisor
 * records each bot it makes, so tests can also reach the bot objects directly.
 */
#pragma once
// A profile on the in-process TeamTalk server, run by the real supervisor and bot with the system's FFmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "playback/stream_spec.h"

#include "bot/velmora_bot.h"
#include "commands/command_controller.h"
#include "commands/help_text.h"
#include "menus/menu_coordinator.h"
#include "platform/app_paths.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "support/gate.h"
#include "support/system_ffmpeg.h"
#include "support/local_teamtalk.h"
#include "support/process_probe.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"
#include "teamtalk/local/local_library.h"
#include "support/local_teamtalk_driver.h"
#include "util/clock.h"
#include "util/process.h"
#include "util/text.h"

namespace velmora::testing {


using velmora::bot::BotParams;
using velmora::bot::VelmoraBot;
using velmora::config::BotConfig;
using velmora::config::Json;
using velmora::profiles::ProfileStore;
using velmora::profiles::ProfileSupervisor;
using velmora::teamtalk::TeamTalkClient;
using velmora::teamtalk::local::LocalLibrary;
using LocalServer = velmora::testing::LocalServerDriver;

// A generated tone file (48 kHz stereo) of `seconds`; its path.
inline std::string bot_tone(const std::filesystem::path& path, double seconds) {
    // The file is overwritten when it exists. A failed run is reported as a test failure but does
    // not stop the test, and the path is returned either way.
    auto result = velmora::util::run_process(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds), "-ac", "2", "-y",
                  path.string()},
         .output = velmora::util::StreamMode::null});
    EXPECT_TRUE(result.ok()) << result.error;
    return path.string();
}

// A profile on the in-process TeamTalk server, run by the real supervisor and bot.
class BotEndToEnd : public ::testing::Test {
protected:
    // The bot account and the Sala channel must match the user name, password and channel that
    // create_profile writes, or the bot could not log in.
    void SetUp() override {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        port = velmora::testing::unique_local_port();
        server = LocalServer::start({"127.0.0.1", port, "Servidor de teste", false});
        server->add_account("bot", "segredo");
        server->add_account("ana", "a");
        server->add_account("bruno", "b");
        server->add_account("chefe", "c");
        sala = server->add_channel(server->root_channel_id(), "Sala");
        outra = server->add_channel(server->root_channel_id(), "Outra");
        store = std::make_shared<ProfileStore>(dir.path());
    }
    // The supervisor is null in tests that never started one. It is closed and destroyed before
    // the server stops, so the bots still have a server to leave. The bots list keeps its own
    // references until the fixture is destroyed.
    void TearDown() override {
        if (supervisor) supervisor->close();
        supervisor.reset();
        server->shutdown();
    }

    // Keys in teamtalk replace or extend the connection defaults before the profile is created;
    // keys in interaction go into that section of the saved document afterwards. Passing a
    // nickname in teamtalk therefore wins over the first argument.
    std::string create_profile(const std::string& nickname, Json interaction = Json::object(),
                               Json teamtalk = Json::object()) {
        Json values = {{"host", "127.0.0.1"}, {"tcp_port", port},      {"udp_port", port},
                       {"username", "bot"},  {"password", "segredo"}, {"nickname", nickname},
                       {"channel", "/Sala/"}, {"reconnect_seconds", 1}, {"teamtalk_command_interval_seconds", 0.12}};
        for (auto& [key, value] : teamtalk.items()) values[key] = value;
        auto row = store->create(values);
        BotConfig doc = store->config(row.id);
        // The name differs from the server account chefe in its capital and the spaces around it,
        // so tests that use chefe as administrator rely on both being ignored.
        doc.section("administration").set("users", Json::array({" Chefe "}));
        for (auto& [key, value] : interaction.items()) doc.section("interaction").set(key, value);
        doc.save();
        return row.id;
    }

    // A profile that accepts links to this machine: the tests' media is served on loopback.
    std::string create_local_media_profile(const std::string& nickname) {
        const std::string id = create_profile(nickname);
        auto document = store->config(id);
        document.section("services").set("allow_private_media_links", true);
        document.save();
        return id;
    }

    // User ids on the local server; bot stays 0 when no such user was found.
    struct MediaBot {
        std::string id;
        int listener = 0;  // Ana, in the bot's channel
        int bot = 0;
    };
    // The profile that accepts loopback media, started and connected, with Ana logged in beside it.
    MediaBot start_media_bot() {
        const std::string id = create_local_media_profile("Velmora");
        start_supervisor();
        supervisor->start(id);
        // Waits for the connection before looking up the bot's user. A timeout is recorded as a
        // failure, yet the method goes on, so the returned bot id may be 0.
        EXPECT_TRUE(wait_state(id, "Ligado")) << state(id);
        const int listener = user("Ana", "ana", "a", sala);
        const auto bot = server->find_user("bot");
        return {id, listener, bot ? bot->id : 0};
    }

    // Sends `text` privately from `from` to `to`; the texts `from` got back once `count` new ones arrived.
    std::vector<std::string> say_as(int from, int to, const std::string& text, std::size_t count = 1,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Counted before sending, so a reply that arrives at once is still seen as new.
        const std::size_t before = received(from).size();
        server->send_private(from, to, text);
        // The result of the wait is not checked: after a timeout the caller gets fewer texts than
        // asked for, perhaps none, and has to assert on them.
        server->wait_until([&] { return received(from).size() >= before + count; }, limit);
        auto all = received(from);
        // With 3 texts before and 5 now, the last two are returned; replies beyond count are
        // included when they have already arrived.
        return {all.begin() + static_cast<long>(std::min(before, all.size())), all.end()};
    }

    // Set extraction before this call, since it is handed to the factory here; bot_clock is read
    // each time a bot is made. The factory lambda captures the fixture, so the supervisor must not
    // outlive it.
    void start_supervisor(velmora::profiles::SupervisorOptions options = {}) {
        TeamTalkClient::Options client;
        auto library = std::make_shared<LocalLibrary>();
        // Every client gets the same library object, so all bots of one supervisor share it.
        client.library = [library](const velmora::platform::PlatformRuntime&) { return library; };
        auto base = VelmoraBot::factory(client, system_ffmpeg(), extraction);
        supervisor = std::make_unique<ProfileSupervisor>(
            store, velmora::platform::PlatformRuntime{"linux", "x86_64", {}, {}}, dir.path(),
            [this, base](BotParams params) {
                if (bot_clock) params.clock = bot_clock;
                auto bot = base(std::move(params));
                // The list is guarded because bot() reads it while the supervisor may be creating
                // bots on another thread.
                std::lock_guard lock(bots_mutex);
                bots.push_back(std::dynamic_pointer_cast<VelmoraBot>(bot));
                return bot;
            },
            options);
    }

    // An unknown id gives an empty string, so waiting for a state of a profile that does not exist
    // runs into the time limit.
    std::string state(const std::string& id) {
        for (const auto& p : supervisor->snapshot().profiles)
            if (p.id == id) return p.state;
        return {};
    }
    bool wait_state(const std::string& id, const std::string& wanted,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return server->wait_until([&] { return state(id) == wanted; }, limit);
    }

    // Channel 0 leaves the user logged in without joining a channel.
    int user(const std::string& nickname, const std::string& username, const std::string& password, int channel) {
        int id = server->login_user(nickname, username, password);
        if (channel) server->join(id, channel);
        return id;
    }

    // The texts `user_id` received from the bot so far.
    std::vector<std::string> received(int user_id) {
        std::vector<std::string> out;
        for (const auto& t : server->texts_received_by(user_id)) out.push_back(t.message);
        return out;
    }
    // Here count is the total since the user logged in, unlike in say_as, where it means new
    // texts. After a timeout it returns whatever has arrived.
    std::vector<std::string> wait_received(int user_id, size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        server->wait_until([&] { return received(user_id).size() >= count; }, limit);
        return received(user_id);
    }
    // Joins the lines of a reply sent as several messages, in order. Each piece is split on its
    // own, so a line cut between two messages comes out as two.
    static std::vector<std::string> non_empty_lines(const std::vector<std::string>& pieces) {
        std::vector<std::string> lines;
        for (const auto& piece : pieces)
            for (auto& line : velmora::util::split_lines(piece))
                if (!line.empty()) lines.push_back(line);
        return lines;
    }

    // The index follows the order of creation. The lock is taken anew for each look at the list
    // and not held while waiting, since the factory needs it to add a bot. When none appears in
    // time, at() throws.
    std::shared_ptr<VelmoraBot> bot(size_t index = 0) {
        server->wait_until([&] {
            std::lock_guard lock(bots_mutex);
            return bots.size() > index;
        });
        std::lock_guard lock(bots_mutex);
        return bots.at(index);
    }

    // Declared first and so destroyed last, after the store and supervisor that work inside this
    // folder.
    TempDir dir;
    int port = 0, sala = 0, outra = 0;
    std::shared_ptr<LocalServer> server;
    std::shared_ptr<ProfileStore> store;
    std::unique_ptr<ProfileSupervisor> supervisor;
    std::mutex bots_mutex;
    std::vector<std::shared_ptr<VelmoraBot>> bots;
    // The bots' own clock (menu deadlines, retry waits, the bounded close of their workers), when set.
    std::shared_ptr<velmora::util::ManualClock> bot_clock;
    // What the bots' media search extracts with (the process-wide extractor workers when left empty).
    velmora::media::ExtractionService::Parts extraction;
};

}  // namespace velmora::testing

