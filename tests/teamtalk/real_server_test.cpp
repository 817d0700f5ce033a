// The adapter against the vendor's library and a real TeamTalk server. Skipped unless the environment names
// them: VELMORA_TEST_TEAMTALK_HOST, _PORT, _USER, _PASSWORD, _USER2, _PASSWORD2 and _LIBRARY (the path of
// libTeamTalk5.so). The tests create nothing they do not remove. The library's picture of the server follows
// its event stream, so a test reads another client's record only after its own instance heard of it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/platform_runtime.h"
#include "support/local_teamtalk.h"
#include "support/real_teamtalk.h"
#include "support/temp_dir.h"
#include "teamtalk/sdk/sdk_loader.h"

namespace {

using namespace velmora::teamtalk;
using sdk::ClientEvent;
using sdk::Message;
using velmora::testing::collect_until;
using velmora::testing::command_result;
using velmora::testing::is_event;

// Upper limit for one wait, not for a whole test: each `collect_until` or `command_result` call
// gets the full ten seconds again.
constexpr auto WAIT = std::chrono::seconds(10);

using velmora::testing::RealServer;

// GoogleTest builds a new fixture for each test, so every test that runs loads the library through
// `SetUp` and opens its own clients. Clients are locals of the test body and are destroyed before
// the fixture's `library` member.
class RealServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `GTEST_SKIP` returns from `SetUp` and keeps the test body from running, so no body ever
        // sees an empty `library`.
        auto found = velmora::testing::real_server();
        if (!found) GTEST_SKIP() << "no TeamTalk server named by VELMORA_TEST_TEAMTALK_*";
        server = *found;
        library = sdk::load_sdk(velmora::testing::real_server_runtime(server));
    }

    // A logged-in client of the given account.
    std::unique_ptr<sdk::Instance> client(const std::string& user, const std::string& password) {
        auto instance = library->create_instance();
        // The ASSERT macros need a function returning void, so this helper uses EXPECT: a failure
        // is recorded, but the instance is still returned and the test goes on.
        EXPECT_TRUE(instance->connect(server.host, server.port, server.port, 0, 0, false));
        // A true result from `connect` is not yet a connection. The success event has to be
        // awaited before the login command is sent.
        EXPECT_FALSE(collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::con_success); }, WAIT).empty());
        EXPECT_EQ(command_result(*instance, instance->do_login("Velmora teste", user, password, "Velmora-bot"), WAIT), 0);
        return instance;
    }

    RealServer server;
    std::shared_ptr<sdk::Library> library;
};

TEST_F(RealServerTest, logs_in_and_joins_the_root_by_id_and_by_path) {
    auto bot = client(server.user, server.password);
    EXPECT_GT(bot->my_user_id(), 0);
    const int root = bot->channel_id_from_path("/");
    ASSERT_GT(root, 0);
    EXPECT_EQ(bot->channel_path(root), "/");
    // Joining is asynchronous too: `my_channel_id` is read after `command_result` has given 0 for
    // the join.
    ASSERT_EQ(command_result(*bot, bot->do_join_channel_by_id(root, ""), WAIT), 0);
    EXPECT_EQ(bot->my_channel_id(), root);
    const auto channels = bot->server_channels();
    ASSERT_TRUE(channels);
    EXPECT_FALSE(channels->empty());

    // The second client logs in once the bot is already in the root, so its join reaches the bot
    // as an event. It turns the bot's channel id into a path and back, which must give the same
    // id.
    auto other = client(server.user2, server.password2);
    const auto root_path = other->channel_path(root);
    ASSERT_TRUE(root_path);
    const int by_path = other->channel_id_from_path(*root_path);
    EXPECT_EQ(by_path, root);
    ASSERT_EQ(command_result(*other, other->do_join_channel_by_id(by_path, ""), WAIT), 0);
    const int other_id = other->my_user_id();
    ASSERT_GT(other_id, 0);

    // The bot knows of the other client's join once its own instance has received the event.
    const auto joined = collect_until(*bot, [&](const Message& m) {
        // `get_if` gives null when the payload holds another type, so the pointer is tested before
        // `id` is read. Matching the id keeps another user's join from ending the wait.
        const auto* user = std::get_if<sdk::User>(&m.payload);
        return is_event(m, ClientEvent::cmd_user_joined) && user && user->id == other_id;
    }, WAIT);
    // Two checks are needed: `back()` requires a non-empty list, and the last message may be
    // something else if the wait ran out. `std::get` below would throw on a payload of another
    // type.
    ASSERT_FALSE(joined.empty());
    ASSERT_TRUE(is_event(joined.back(), ClientEvent::cmd_user_joined)) << "the bot never heard of the join";
    EXPECT_EQ(std::get<sdk::User>(joined.back().payload).channel_id, root);
    const auto seen = bot->user(other_id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->channel_id, root);
}

TEST_F(RealServerTest, texts_travel_both_ways_with_a_second_client) {
    auto bot = client(server.user, server.password);
    auto other = client(server.user2, server.password2);
    const int root = bot->channel_id_from_path("/");
    ASSERT_EQ(command_result(*bot, bot->do_join_channel_by_id(root, ""), WAIT), 0);
    ASSERT_EQ(command_result(*other, other->do_join_channel_by_id(root, ""), WAIT), 0);

    const std::string note = "Velmora teste: canção ✓";
    // A private text names the receiving user and leaves the channel at 0; the channel text
    // further down does the reverse.
    ASSERT_GT(bot->do_text_message({sdk::TextMsgType::user, bot->my_user_id(), "", other->my_user_id(), 0, note, false}), 0);
    auto got = collect_until(*other, [](const Message& m) { return is_event(m, ClientEvent::cmd_user_textmsg); }, WAIT);
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(is_event(got.back(), ClientEvent::cmd_user_textmsg)) << "the private text never arrived";
    auto text = std::get<sdk::TextMessage>(got.back().payload);
    EXPECT_EQ(text.message, note);
    EXPECT_EQ(text.type, sdk::TextMsgType::user);
    EXPECT_EQ(text.from_user_id, bot->my_user_id());
    // The receiver sees 0 here although the text was sent with its id, so this field can't be used
    // to recognise the addressee.
    EXPECT_EQ(text.to_user_id, 0);

    ASSERT_GT(other->do_text_message({sdk::TextMsgType::channel, other->my_user_id(), "", 0, root, "no canal", false}), 0);
    for (auto* receiver : {bot.get(), other.get()}) {  // the sender hears its own channel text too
        got = collect_until(*receiver, [](const Message& m) { return is_event(m, ClientEvent::cmd_user_textmsg); }, WAIT);
        ASSERT_FALSE(got.empty());
        ASSERT_TRUE(is_event(got.back(), ClientEvent::cmd_user_textmsg)) << "the channel text never arrived";
        text = std::get<sdk::TextMessage>(got.back().payload);
        EXPECT_EQ(text.message, "no canal");
        EXPECT_EQ(text.type, sdk::TextMsgType::channel);
    }
}

TEST_F(RealServerTest, audio_is_inserted_only_with_voice_transmission_off) {
    auto bot = client(server.user, server.password);
    // 960 samples for each of 2 channels make 1920 values. At 48000 Hz one block lasts 960 / 48000
    // s = 20 ms. The blocks point into this vector, so it must outlive them.
    std::vector<std::int16_t> silence(1920, 0);
    auto block = [&](int stream, std::uint32_t index) {
        return sdk::AudioBlock{stream, 48000, 2, silence.data(), 960, index, sdk::STREAMTYPE_VOICE};
    };
    const auto first = block(1, 0);
    EXPECT_FALSE(bot->insert_audio_block(&first));  // in no channel
    // The block refused above is accepted once the join has succeeded, so the channel is the only
    // thing that changed between the two inserts.
    ASSERT_EQ(command_result(*bot, bot->do_join_channel_by_id(bot->channel_id_from_path("/"), ""), WAIT), 0);
    ASSERT_TRUE(bot->insert_audio_block(&first));

    // While the inserted stream is active the library refuses voice transmission and changes nothing.
    EXPECT_FALSE(bot->enable_voice_transmission(true));
    // The index counts samples per channel: the first block covers 0 to 959, so the next one of
    // the same stream starts at 960.
    const auto second = block(1, 960);
    EXPECT_TRUE(bot->insert_audio_block(&second));
    // A null block ends the stream. Without it, the stream would still count as active and the
    // loop below could not switch transmission on.
    EXPECT_TRUE(bot->insert_audio_block(nullptr));

    // With no stream active (the ended one plays out its last 40 ms in real time) it switches on, and then
    // every insert is refused until it is off again.
    bool on = false;
    // The deadline is computed once, before the first try, and a failed attempt sleeps 20 ms so
    // that the loop doesn't spin.
    for (auto until = std::chrono::steady_clock::now() + WAIT; !on && std::chrono::steady_clock::now() < until;) {
        on = bot->enable_voice_transmission(true);
        if (!on) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(on) << "voice transmission never switched on after the stream ended";
    // A new stream number starts again at index 0. The same block is refused while transmission is
    // on and accepted after it is off, which ties the refusal to that switch.
    const auto refused = block(2, 0);
    EXPECT_FALSE(bot->insert_audio_block(&refused));
    EXPECT_TRUE(bot->enable_voice_transmission(false));
    EXPECT_TRUE(bot->insert_audio_block(&refused));
    EXPECT_TRUE(bot->insert_audio_block(nullptr));
}

TEST_F(RealServerTest, channel_files_are_uploaded_listed_and_removed) {
    auto bot = client(server.user, server.password);
    const int root = bot->channel_id_from_path("/");
    ASSERT_EQ(command_result(*bot, bot->do_join_channel_by_id(root, ""), WAIT), 0);
    const auto root_channel = bot->channel(root);
    ASSERT_TRUE(root_channel);
    // A root channel without a disk quota can't take the upload, so the test is skipped rather
    // than failed.
    if (root_channel->disk_quota <= 0) GTEST_SKIP() << "the root channel stores no files";

    velmora::testing::TempDir dir;
    const auto path = dir / "velmora-teste-áudio.txt";
    velmora::testing::write_file(path, "Velmora-bot\n");
    // A positive result means just that the command was issued. The upload is known to be finished
    // when the new-file event arrives, and that event also supplies the file id used below.
    ASSERT_GT(bot->do_send_file(root, path.string()), 0);
    const auto events = collect_until(*bot, [](const Message& m) { return is_event(m, ClientEvent::cmd_file_new); }, WAIT);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(is_event(events.back(), ClientEvent::cmd_file_new)) << "no new-file event";
    const auto file = std::get<sdk::RemoteFile>(events.back().payload);
    EXPECT_EQ(file.file_name, "velmora-teste-áudio.txt");
    // "Velmora-bot" is 11 bytes and the line feed makes 12.
    EXPECT_EQ(file.file_size, 12);
    EXPECT_EQ(file.upload_time.size(), 16u);
    const auto listed = bot->channel_files(root);
    ASSERT_TRUE(listed);
    // The channel may hold other files, so the list is searched for the id from the event instead
    // of being compared as a whole.
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const sdk::RemoteFile& f) { return f.file_id == file.file_id; }));
    EXPECT_EQ(command_result(*bot, bot->do_delete_file(root, file.file_id), WAIT), 0);
}

}  // namespace
