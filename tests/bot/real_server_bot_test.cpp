// The bot's start-up and help against a real TeamTalk server; skipped unless VELMORA_TEST_TEAMTALK_* name one.

#include <gtest/gtest.h>

#include "bot/velmora_bot.h"
#include "commands/help_text.h"
#include "platform/app_paths.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "support/local_teamtalk.h"
#include "support/real_teamtalk.h"
#include "support/system_ffmpeg.h"
#include "support/temp_dir.h"
#include "teamtalk/sdk/sdk_loader.h"
#include "util/text.h"

namespace {

using velmora::testing::system_ffmpeg;
using namespace std::chrono_literals;
using velmora::config::Json;
using velmora::teamtalk::sdk::ClientEvent;
using velmora::teamtalk::sdk::Message;

// Lets two texts be compared by content alone: the help arrives split over several messages, and
// dropping blank lines makes it irrelevant where one message ends and the next begins. Order and
// duplicates are kept.
std::vector<std::string> non_empty_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (auto& line : velmora::util::split_lines(text))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The bot runs the system's FFmpeg (Debian's package).
TEST(RealServerBot, StartsThroughTheSupervisorAndAnswersHelp) {
    auto server = velmora::testing::real_server();
    if (!server) GTEST_SKIP() << "no TeamTalk server named by VELMORA_TEST_TEAMTALK_*";
    velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
    velmora::testing::TempDir dir;
    auto store = std::make_shared<velmora::profiles::ProfileStore>(dir.path());
    auto row = store->create({{"host", server->host}, {"tcp_port", server->port}, {"udp_port", server->port},
                              {"username", server->user}, {"password", server->password},
                              {"nickname", "Velmora teste"}, {"channel", "/"}, {"reconnect_seconds", 2}});
    const auto runtime = velmora::testing::real_server_runtime(*server);
    velmora::profiles::ProfileSupervisor supervisor(store, runtime, VELMORA_SOURCE_DIR,
                                                    velmora::bot::VelmoraBot::factory({}, system_ffmpeg()));
    supervisor.start_enabled();
    ASSERT_EQ(supervisor.snapshot().profiles.size(), 1u);
    // Takes a fresh snapshot at each call. `front()` relies on the assertion above that exactly
    // one profile exists.
    auto state = [&] { return supervisor.snapshot().profiles.front().state; };
    // Polls for about 30 seconds at most (300 sleeps of 100 ms). The loop also ends when time runs
    // out, so the assertion after it decides.
    for (int i = 0; i < 300 && state() != "Ligado"; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(state(), "Ligado") << supervisor.snapshot(row.id).detail;

    // A second account finds the bot among the users the server announces, joins it and asks for help.
    auto library = velmora::teamtalk::sdk::load_sdk(runtime);
    auto other = library->create_instance();
    ASSERT_TRUE(other->connect(server->host, server->port, server->port, 0, 0, false));
    ASSERT_FALSE(velmora::testing::collect_until(*other, [](const Message& m) {
                     return velmora::testing::is_event(m, ClientEvent::con_success);
                 }, 10s).empty());
    int bot_id = 0;
    other->do_login("Velmora usuário", server->user2, server->password2, "Velmora-bot");
    // Matches on the payload, whatever the event, so any message carrying a user can reveal the
    // bot. A channel id above 0 is required: a bot that has logged in but not yet entered a
    // channel is passed over until a later message shows it inside one.
    velmora::testing::collect_until(*other, [&](const Message& m) {
        if (const auto* user = std::get_if<velmora::teamtalk::sdk::User>(&m.payload))
            if (velmora::util::equals_folded(user->username, server->user) && user->channel_id > 0) bot_id = user->id;
        return bot_id != 0;
    }, 10s);
    ASSERT_NE(bot_id, 0);
    const int root = other->channel_id_from_path("/");
    // The bot's profile names "/" as its channel. The asker has to be there too, because the bot
    // leaves private texts from ordinary users outside its channel unanswered.
    other->do_join_channel_by_id(root, "");
    velmora::testing::collect_until(*other, [&](const Message& m) {
        // Other people's joins raise the same event; comparing ids waits for this account's own.
        return m.event == ClientEvent::cmd_user_joined && std::get_if<velmora::teamtalk::sdk::User>(&m.payload) &&
               std::get<velmora::teamtalk::sdk::User>(m.payload).id == other->my_user_id();
    }, 10s);
    velmora::teamtalk::sdk::TextMessage ask;
    ask.type = velmora::teamtalk::sdk::TextMsgType::user;
    ask.from_user_id = other->my_user_id();
    ask.to_user_id = bot_id;
    ask.message = "h";
    other->do_text_message(ask);

    const auto expected = non_empty_lines(velmora::commands::help_text(store->config(row.id), false));
    std::vector<std::string> received;
    // The predicate also gathers the answer, returning true once enough lines are in. With 40
    // lines expected and messages of 25 and 15, the first leaves it waiting and the second ends
    // it.
    velmora::testing::collect_until(*other, [&](const Message& m) {
        if (const auto* text = std::get_if<velmora::teamtalk::sdk::TextMessage>(&m.payload);
            text && m.event == ClientEvent::cmd_user_textmsg && text->from_user_id == bot_id) {
            // `size()` counts bytes, so an accented letter in UTF-8 takes two of the 480.
            EXPECT_LE(text->message.size(), 480u);
            for (auto& line : non_empty_lines(text->message)) received.push_back(line);
        }
        return received.size() >= expected.size();
    }, 20s);
    // Checks order as well as content; a surplus line in the last message fails here too, since
    // the wait accepts more lines than expected.
    EXPECT_EQ(received, expected);
    other->disconnect();
    other->close();
    supervisor.close();
}

}  // namespace
