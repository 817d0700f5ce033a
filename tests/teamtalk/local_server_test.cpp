/*
 * Checks the in-process TeamTalk server and the library instances that talk to it: command ids,
 * event order, error numbers, channels, files, texts and audio. Each test gets its own server on
 * its own port, with two accounts and a Lobby channel. Commands go in through an instance and
 * return an id at once; their outcome arrives later as events, which the tests collect until the
 * one they wait for. The driver plays the other users and shows the server's side. The audio tests
 * also replace the server's clock, so playback time moves when a test says so.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/local_teamtalk.h"
#include "support/local_teamtalk_driver.h"
#include "support/temp_dir.h"
#include "teamtalk/local/local_library.h"

namespace {

using namespace velmora::teamtalk;
using velmora::testing::LocalServerDriver;
using sdk::ClientEvent;
using sdk::Message;
using velmora::testing::collect_until;
using velmora::testing::command_result;
using velmora::testing::finished;
using velmora::testing::is_event;

class LocalServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = velmora::testing::unique_local_port();
        server = LocalServerDriver::start({"127.0.0.1", port, "Servidor de teste", false});
        server->add_account("bot", "segredo");
        server->add_account("ana", "a");
        lobby = server->add_channel(server->root_channel_id(), "Lobby");
    }
    void TearDown() override { server->shutdown(); }

    // A connected and logged-in instance; its login events are consumed.
    std::unique_ptr<sdk::Instance> bot() {
        // Instances come from the shared library object, so a command id set on it before this
        // call applies here too. The checks are EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        auto instance = library.create_instance();
        EXPECT_TRUE(instance->connect("127.0.0.1", port, port, 0, 0, false));
        auto connected = collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::con_success); });
        EXPECT_FALSE(connected.empty());
        const int id = instance->do_login("Velmora", "bot", "segredo", "Velmora-bot");
        EXPECT_EQ(command_result(*instance, id), 0);
        return instance;
    }
    // Waits for the command to finish and gives its error number, 0 on success. It consumes the
    // events up to that point, so a test that wants the join's own events must collect them
    // itself.
    int join(sdk::Instance& instance, int channel_id, const std::string& password = {}) {
        return command_result(instance, instance.do_join_channel_by_id(channel_id, password));
    }

    int port = 0;
    std::shared_ptr<LocalServerDriver> server;
    local::LocalLibrary library;
    int lobby = 0;
};

TEST_F(LocalServerTest, login_answers_processing_results_success_and_finished_in_order) {
    // Ana is in the Lobby before the bot connects, so the login has an existing user to announce,
    // both as logged in and as joined to a channel.
    const int ana = server->login_user("Ana", "ana", "a");
    server->join(ana, lobby);

    auto instance = library.create_instance();
    ASSERT_TRUE(instance->connect("127.0.0.1", port, port, 0, 0, false));
    // Sent without waiting for con_success, which is therefore still unread and comes first in the
    // collected list.
    const int id = instance->do_login("Velmora", "bot", "segredo", "Velmora-bot");
    EXPECT_EQ(id, 1);
    const auto events = collect_until(*instance, [&](const Message& m) { return finished(m, id); });

    std::vector<ClientEvent> kinds;
    for (const auto& m : events) kinds.push_back(m.event);
    // The whole list is compared, so an extra or reordered event fails the test. The server's
    // state (channels, then users) arrives between the bot's own login and cmd_success, and a
    // second cmd_processing closes the command.
    EXPECT_EQ(kinds, (std::vector<ClientEvent>{ClientEvent::con_success, ClientEvent::cmd_processing,
                                               ClientEvent::cmd_myself_loggedin, ClientEvent::cmd_channel_new,
                                               ClientEvent::cmd_channel_new, ClientEvent::cmd_user_loggedin,
                                               ClientEvent::cmd_user_joined, ClientEvent::cmd_success,
                                               ClientEvent::cmd_processing}));
    // The opening cmd_processing is active; the closing one is what `finished` stopped at.
    EXPECT_TRUE(events[1].active);
    EXPECT_EQ(events[1].source, id);
    EXPECT_EQ(events[7].source, id);
    // The root channel, id 1, is announced before its child, so a client can attach each channel
    // to a known parent.
    EXPECT_EQ(std::get<sdk::Channel>(events[3].payload).channel_id, 1);
    EXPECT_EQ(std::get<sdk::Channel>(events[4].payload).name, "Lobby");
    const auto me = std::get<sdk::User>(events[2].payload);
    EXPECT_EQ(me.username, "bot");
    EXPECT_EQ(me.nickname, "Velmora");
    EXPECT_EQ(instance->my_user_id(), me.id);
    EXPECT_EQ(std::get<sdk::User>(events[6].payload).channel_id, lobby);

    // The next command gets the next id; a fresh instance starts again at 1.
    EXPECT_EQ(instance->do_join_channel_by_id(lobby, ""), 2);
    auto other = library.create_instance();
    ASSERT_TRUE(other->connect("127.0.0.1", port, port, 0, 0, false));
    EXPECT_EQ(other->do_login("X", "ana", "a", "c"), 1);
}

// Starting at 65534, three commands get 65534, 65535 and 1: the counter skips 0 when it wraps.
TEST_F(LocalServerTest, command_ids_are_16_bit_and_wrap_to_one) {
    library.set_first_command_id(0xFFFE);
    auto instance = library.create_instance();
    ASSERT_TRUE(instance->connect("127.0.0.1", port, port, 0, 0, false));
    EXPECT_EQ(instance->do_login("Velmora", "bot", "segredo", "Velmora-bot"), 0xFFFE);
    EXPECT_EQ(instance->do_change_nickname("a"), 0xFFFF);
    const int wrapped = instance->do_change_nickname("b");
    EXPECT_EQ(wrapped, 1);
    // The wrapped id has to work in the events too, not just as a return value: the command's
    // result is found by it.
    EXPECT_EQ(command_result(*instance, wrapped), 0);
    ASSERT_FALSE(server->commands().empty());
    EXPECT_EQ(server->commands().back().command_id, 1);
}

// Each case runs one command that must be sent (a positive id) and then be refused with the given
// number. The cases share one server and run in order, so what one leaves behind is there for the
// next.
TEST_F(LocalServerTest, refusals_carry_the_servers_error_numbers) {
    velmora::testing::TempDir dir;
    velmora::testing::write_file(dir / "a.mp3", std::string(100, 'x'));
    const int locked = server->add_channel(1, "Fechado", "chave", 1000);
    // With a quota of 150 bytes the 100-byte file fits, and 51 bytes more would make 151, one
    // over.
    const int small = server->add_channel(1, "Pequeno", "", 150);
    struct Case {
        const char* name;
        std::function<int(sdk::Instance&)> command;
        int error;
    };
    const std::vector<Case> cases = {
        {"login again", [](sdk::Instance& i) { return i.do_login("x", "bot", "segredo", "c"); }, 3001},
        {"unknown channel id", [](sdk::Instance& i) { return i.do_join_channel_by_id(999, ""); }, 2006},
        {"wrong channel password", [&](sdk::Instance& i) { return i.do_join_channel_by_id(locked, "x"); }, 2001},
        {"channel text in no channel",
         [&](sdk::Instance& i) {
             return i.do_text_message({sdk::TextMsgType::channel, 0, "", 0, lobby, "oi", false});
         },
         2006},
        {"private text to nobody",
         [](sdk::Instance& i) { return i.do_text_message({sdk::TextMsgType::user, 0, "", 4242, 0, "oi", false}); },
         3006},
        {"upload into a channel without quota",
         [&](sdk::Instance& i) {
             // The file is just 100 bytes, so the refusal comes from the root channel having no
             // quota at all.
             join(i, 1);
             return i.do_send_file(1, (dir / "a.mp3").string());
         },
         2008},
        {"upload beyond the quota",
         [&](sdk::Instance& i) {
             join(i, small);
             // This upload has to succeed: it fills the quota for the next file and also leaves
             // the a.mp3 that the following case collides with.
             EXPECT_EQ(command_result(i, i.do_send_file(small, (dir / "a.mp3").string())), 0);
             velmora::testing::write_file(dir / "b.mp3", std::string(51, 'x'));
             return i.do_send_file(small, (dir / "b.mp3").string());
         },
         2008},
        {"same file name twice",
         [&](sdk::Instance& i) {
             join(i, small);
             // Relies on the a.mp3 uploaded by the case before. Another 100 bytes would break the
             // quota as well, so 3012 instead of 2008 shows that the name is checked first.
             return i.do_send_file(small, (dir / "a.mp3").string());
         },
         3012},
        {"already in channel",
         [&](sdk::Instance& i) {
             // The first join is finished before the second is sent, so the error found in the
             // loop belongs to the second one.
             join(i, lobby);
             return i.do_join_channel_by_id(lobby, "");
         },
         3003},
        {"delete in an unknown channel", [](sdk::Instance& i) { return i.do_delete_file(777, 1); }, 3005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new login for every case, so the channel a case joined does not carry over; files on
        // the server do.
        auto instance = bot();
        const int id = c.command(*instance);
        // Stops here when the command was not sent at all (-1), since no event would ever finish
        // it.
        ASSERT_GT(id, 0);
        const auto events = collect_until(*instance, [&](const Message& m) { return finished(m, id); });
        const auto error = std::find_if(events.begin(), events.end(),
                                        [](const Message& m) { return is_event(m, ClientEvent::cmd_error); });
        ASSERT_NE(error, events.end());
        // The error names the command it answers, which is how a client with several commands
        // under way tells them apart.
        EXPECT_EQ(error->source, id);
        EXPECT_EQ(std::get<sdk::ClientErrorMsg>(error->payload).error_no, c.error);
        EXPECT_FALSE(std::get<sdk::ClientErrorMsg>(error->payload).message.empty());
    }

    // The wrong password needs an instance that has not logged in; on one from bot() the answer
    // would be 3001, as in the first case.
    auto refused = library.create_instance();
    ASSERT_TRUE(refused->connect("127.0.0.1", port, port, 0, 0, false));
    EXPECT_EQ(command_result(*refused, refused->do_login("x", "bot", "errada", "c")), 2002);
    EXPECT_EQ(refused->my_channel_id(), 0);
}

TEST_F(LocalServerTest, channel_text_is_echoed_and_private_text_arrives_without_recipient) {
    auto instance = bot();
    ASSERT_EQ(join(*instance, lobby), 0);
    const int ana = server->login_user("Ana", "ana", "a");
    server->join(ana, lobby);

    const int id = instance->do_text_message({sdk::TextMsgType::channel, 0, "", 0, lobby, "olá canal", false});
    // Collecting up to the command's end is enough to find the echo, so the echo arrives before
    // the command is reported finished.
    const auto events = collect_until(*instance, [&](const Message& m) { return finished(m, id); });
    const auto echo = std::find_if(events.begin(), events.end(),
                                   [](const Message& m) { return is_event(m, ClientEvent::cmd_user_textmsg); });
    ASSERT_NE(echo, events.end());
    // The sender gets its own channel text back, so a client has to compare this id with its own
    // to avoid answering itself.
    EXPECT_EQ(std::get<sdk::TextMessage>(echo->payload).from_user_id, instance->my_user_id());
    EXPECT_EQ(std::get<sdk::TextMessage>(echo->payload).message, "olá canal");
    ASSERT_EQ(server->texts_received_by(ana).size(), 1u);

    server->send_private(ana, instance->my_user_id(), "tocar algo");
    const auto got = collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::cmd_user_textmsg); });
    ASSERT_FALSE(got.empty());
    const auto text = std::get<sdk::TextMessage>(got.back().payload);
    EXPECT_EQ(text.type, sdk::TextMsgType::user);
    // The recipient is left at 0 even though the text was addressed to this instance, so code must
    // go by the type to know that a text is private.
    EXPECT_EQ(text.to_user_id, 0);
    EXPECT_EQ(text.from_user_id, ana);
    EXPECT_EQ(text.from_username, "ana");
    EXPECT_EQ(text.message, "tocar algo");

    const int reply = instance->do_text_message({sdk::TextMsgType::user, 0, "", ana, 0, "ok", false});
    ASSERT_EQ(command_result(*instance, reply), 0);
    // Ana has received the channel text and this private reply; the one she sent herself is not
    // counted.
    ASSERT_EQ(server->texts_received_by(ana).size(), 2u);
    EXPECT_EQ(server->texts_received_by(ana).back().message, "ok");
    const auto sent = server->sent_texts();
    // The channel text and the reply. Ana's text, sent through the driver, is not in this list.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back().command_id, reply);
    EXPECT_EQ(sent.back().username, "bot");
    EXPECT_LE(sent.front().time, sent.back().time);
}

TEST_F(LocalServerTest, paths_have_a_trailing_slash_and_lookups_accept_three_spellings) {
    // A channel below the Lobby, so that a path with two levels and a non-ASCII name is covered.
    const int music = server->add_channel(lobby, "Música");
    auto instance = bot();
    EXPECT_EQ(instance->channel_path(1), "/");
    EXPECT_EQ(instance->channel_path(music), "/Lobby/Música/");
    // With both slashes, without the last one and without the first one, the same channel is
    // found.
    for (const char* path : {"/Lobby", "/Lobby/", "Lobby"}) EXPECT_EQ(instance->channel_id_from_path(path), lobby) << path;
    EXPECT_EQ(instance->channel_id_from_path("/Lobby/Música/"), music);
    EXPECT_EQ(instance->channel_id_from_path("/"), 1);
    // The two lookups report failure differently: an unknown path gives 0, an unknown id gives no
    // value.
    EXPECT_EQ(instance->channel_id_from_path("/Nada/"), 0);
    EXPECT_EQ(instance->channel_path(999), std::nullopt);
}

TEST_F(LocalServerTest, flood_rule_refuses_with_2014_without_executing) {
    auto instance = bot();
    // Two commands are allowed in 60 s. The rule is set after bot() has logged in, so the two
    // nickname changes below are the first it sees.
    server->set_flood_rule(2, std::chrono::seconds(60));
    EXPECT_EQ(command_result(*instance, instance->do_change_nickname("um")), 0);
    EXPECT_EQ(command_result(*instance, instance->do_change_nickname("dois")), 0);
    EXPECT_EQ(command_result(*instance, instance->do_change_nickname("três")), 2014);
    const auto bot_user = server->find_user("bot");
    ASSERT_TRUE(bot_user);
    // The refused third change left no trace: the nickname is still that of the second.
    EXPECT_EQ(bot_user->nickname, "dois");
    server->clear_flood_rule();
    // Clearing the rule takes effect at once, without the 60 s having to pass.
    EXPECT_EQ(command_result(*instance, instance->do_change_nickname("quatro")), 0);
}

TEST_F(LocalServerTest, lost_connection_blocks_connect_until_disconnect) {
    auto instance = bot();
    const int ana = server->login_user("Ana", "ana", "a");
    // The server cuts the connection, so the instance learns of it through con_lost and not from a
    // call of its own.
    server->drop_connection(instance->my_user_id());
    EXPECT_FALSE(collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::con_lost); }).empty());
    // Without a connection a command is not sent, and -1 takes the place of an id. No event will
    // follow it.
    EXPECT_EQ(instance->do_change_nickname("x"), -1);
    EXPECT_EQ(instance->my_user_id(), 0);
    EXPECT_FALSE(server->find_user("bot"));
    const auto seen = server->events_of(ana);
    // The other users see the lost client as an ordinary logout.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Message& m) { return is_event(m, ClientEvent::cmd_user_loggedout); }));

    // A lost connection still occupies the instance. A reconnect has to call disconnect first, or
    // connect refuses without starting an attempt.
    EXPECT_FALSE(instance->connect("127.0.0.1", port, port, 0, 0, false));
    EXPECT_TRUE(instance->disconnect());
    EXPECT_TRUE(instance->connect("127.0.0.1", port, port, 0, 0, false));
    EXPECT_FALSE(collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::con_success); }).empty());
}

TEST_F(LocalServerTest, unreachable_server_starts_the_attempt_then_fails) {
    auto nowhere = library.create_instance();
    // connect returns true because the attempt started; the failure arrives as an event. Callers
    // must not take the return value for a connection.
    EXPECT_TRUE(nowhere->connect("127.0.0.1", port + 50000, 0, 0, 0, false));
    // The predicate accepts the first event, so this waits for whatever comes first and the checks
    // below name it.
    auto events = collect_until(*nowhere, [](const Message&) { return true; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, ClientEvent::con_failed);

    server->set_reachable(false);
    auto instance = library.create_instance();
    EXPECT_TRUE(instance->connect("127.0.0.1", port, port, 0, 0, false));
    events = collect_until(*instance, [](const Message&) { return true; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, ClientEvent::con_failed);
    // A failed attempt blocks the instance just like a lost connection, until disconnect is
    // called.
    EXPECT_FALSE(instance->connect("127.0.0.1", port, port, 0, 0, false));

    server->set_reachable(true);
    instance->disconnect();
    EXPECT_TRUE(instance->connect("127.0.0.1", port, port, 0, 0, false));
    EXPECT_FALSE(collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::con_success); }).empty());
}

TEST_F(LocalServerTest, encryption_mismatch_fails_or_hangs_as_the_real_library) {
    auto crypt = library.create_instance();
    // An encrypted client on a plain server gets an explicit error event, while the reverse case
    // below gets no event at all.
    ASSERT_TRUE(crypt->connect("127.0.0.1", port, port, 0, 0, true));
    auto events = collect_until(*crypt, [](const Message&) { return true; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, ClientEvent::con_crypt_error);

    const int secure_port = velmora::testing::unique_local_port();
    auto secure = local::LocalServer::start({"127.0.0.1", secure_port, "Seguro", true});
    auto plain = library.create_instance();
    ASSERT_TRUE(plain->connect("127.0.0.1", secure_port, secure_port, 0, 0, false));
    // Neither success nor failure is reported within 50 ms, so a client needs a time-out of its
    // own to get out of this state.
    EXPECT_FALSE(plain->get_message(50));
    // TearDown shuts down the fixture's server; this second one has to be ended here.
    secure->shutdown();
}

TEST_F(LocalServerTest, files_are_announced_listed_and_deleted_in_the_channel) {
    velmora::testing::TempDir dir;
    velmora::testing::write_file(dir / "Música.mp3", std::string(300, 'x'));
    const int files = server->add_channel(1, "Arquivos", "", 1000);
    auto instance = bot();
    ASSERT_EQ(join(*instance, files), 0);
    const int ana = server->login_user("Ana", "ana", "a");
    server->join(ana, files);

    const int id = instance->do_send_file(files, (dir / "Música.mp3").string());
    const auto events = collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::cmd_file_new); });
    ASSERT_FALSE(events.empty());
    // The command's end is already among the events before cmd_file_new, so the upload is
    // announced after the command has finished. Waiting for the end alone would miss the file.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const Message& m) { return finished(m, id); }));
    const auto file = std::get<sdk::RemoteFile>(events.back().payload);
    EXPECT_EQ(file.file_name, "Música.mp3");
    EXPECT_EQ(file.file_size, 300);
    EXPECT_EQ(file.username, "bot");
    EXPECT_EQ(file.channel_id, files);
    EXPECT_EQ(file.upload_time.size(), 16u);  // YYYY/MM/DD HH:MM
    const auto seen = server->events_of(ana);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Message& m) { return is_event(m, ClientEvent::cmd_file_new); }));

    // A file owned by someone else, put there through the driver, to test deletion rights below.
    const auto other = server->upload_file(ana, files, "dela.txt", 10);
    const auto listed = instance->channel_files(files);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].file_id, other.file_id);
    const auto channel = instance->channel(files);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->disk_quota, 1000);

    // The bot may not delete Ana's file, though both are in the channel; its own file goes.
    EXPECT_EQ(command_result(*instance, instance->do_delete_file(files, other.file_id)), 2006);
    EXPECT_EQ(command_result(*instance, instance->do_delete_file(files, file.file_id)), 0);
    EXPECT_EQ(server->files_in(files).size(), 1u);
    // A missing local file is noticed before anything is sent, hence -1 instead of an error event.
    EXPECT_EQ(instance->do_send_file(files, (dir / "ausente.mp3").string()), -1);
}

TEST_F(LocalServerTest, channel_changes_reach_logged_in_clients) {
    auto instance = bot();
    const int extra = server->add_channel(1, "Extra");
    server->set_disk_quota(extra, 5000);
    server->remove_channel(extra);
    std::vector<ClientEvent> kinds;
    // bot() has consumed the login events, so the three changes made above are all that is
    // collected, one event for each.
    for (const auto& m : collect_until(*instance, [](const Message& m) { return is_event(m, ClientEvent::cmd_channel_remove); })) {
        kinds.push_back(m.event);
    }
    EXPECT_EQ(kinds, (std::vector<ClientEvent>{ClientEvent::cmd_channel_new, ClientEvent::cmd_channel_update,
                                               ClientEvent::cmd_channel_remove}));
    const auto channels = instance->server_channels();
    ASSERT_TRUE(channels);
    // The root and the Lobby; the removed channel is gone from the instance's list too.
    EXPECT_EQ(channels->size(), 2u);
    const auto properties = instance->server_properties();
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->server_name, "Servidor de teste");
}

// Adds a clock that stands still until a test moves `now`, so the queue drains and voices end at
// exact moments.
class LocalAudioTest : public LocalServerTest {
protected:
    void SetUp() override {
        // The base has to run first: it creates the server whose clock is replaced next.
        LocalServerTest::SetUp();
        server->set_clock([this] { return now; });
    }
    // The block points into pcm without copying it. 960 samples on two channels take the 1920
    // values there, 20 ms at 48 kHz.
    sdk::AudioBlock block(int stream, std::uint32_t index) {
        return sdk::AudioBlock{stream, 48000, 2, pcm.data(), 960, index, sdk::STREAMTYPE_VOICE};
    }
    local::Clock::time_point now = local::Clock::now();
    std::vector<std::int16_t> pcm = std::vector<std::int16_t>(1920, 7);
};

TEST_F(LocalAudioTest, blocks_are_accepted_only_in_a_channel_with_voice_transmission_off) {
    auto instance = bot();
    auto b = block(1, 0);
    EXPECT_FALSE(instance->insert_audio_block(&b));  // in no channel
    ASSERT_EQ(join(*instance, lobby), 0);
    EXPECT_TRUE(instance->insert_audio_block(&b));
    // Over an active inserted stream voice transmission is refused and nothing changes.
    EXPECT_FALSE(instance->enable_voice_transmission(true));
    EXPECT_FALSE(server->voice_transmission(instance->my_user_id()));
    // The stream goes on at 960, showing that the refused switch did not end it.
    auto next = block(1, 960);
    EXPECT_TRUE(instance->insert_audio_block(&next));
    // Once the stream has ended it goes on, and blocks are refused until it is off again.
    EXPECT_TRUE(instance->insert_audio_block(nullptr));
    EXPECT_TRUE(instance->enable_voice_transmission(true));
    EXPECT_TRUE(server->voice_transmission(instance->my_user_id()));
    auto second = block(2, 0);
    // Blocks and voice transmission exclude each other in both directions: an active stream
    // refuses the switch, and the switch refuses blocks.
    EXPECT_FALSE(instance->insert_audio_block(&second));
    EXPECT_TRUE(instance->enable_voice_transmission(false));
    EXPECT_TRUE(instance->insert_audio_block(&second));
    auto other_format = sdk::AudioBlock{2, 44100, 2, pcm.data(), 960, 960, sdk::STREAMTYPE_VOICE};
    EXPECT_FALSE(instance->insert_audio_block(&other_format));  // format is fixed per stream id
    // The block outside a channel, the one during voice transmission and the one at 44100 Hz. The
    // refused switch is not counted.
    EXPECT_EQ(server->refused_audio_blocks(), 3);
}

TEST_F(LocalAudioTest, queue_holds_three_seconds_and_drains_as_time_passes) {
    auto instance = bot();
    ASSERT_EQ(join(*instance, lobby), 0);
    int accepted = 0;
    for (std::uint32_t index = 0;; index += 960) {
        auto b = block(1, index);
        // Time stands still in this loop, so nothing drains and a full queue is what ends it.
        if (!instance->insert_audio_block(&b)) break;
        ++accepted;
    }
    EXPECT_EQ(accepted, 150);  // 3 s of 20 ms blocks
    // 40 ms play two blocks of 20 ms, which makes room for exactly two more; the third is refused
    // again.
    now += std::chrono::milliseconds(40);
    auto b = block(1, 150 * 960);
    EXPECT_TRUE(instance->insert_audio_block(&b));
    // The same index is accepted twice: the queue goes by playing time and does not check
    // positions.
    EXPECT_TRUE(instance->insert_audio_block(&b));
    EXPECT_FALSE(instance->insert_audio_block(&b));

    const auto audio = server->audio();
    ASSERT_EQ(audio.size(), 152u);
    // Blocks are scheduled one after another although they were all inserted at the same instant:
    // number 149 plays 149 * 20 = 2980 ms after the first.
    EXPECT_EQ(audio[149].plays_at - audio[0].plays_at, std::chrono::milliseconds(149 * 20));
    EXPECT_EQ(audio[151].sample_index, 150u * 960);
}

TEST_F(LocalAudioTest, records_stream_ids_indexes_pcm_and_end_of_stream) {
    auto instance = bot();
    ASSERT_EQ(join(*instance, lobby), 0);
    std::vector<std::int16_t> ramp(1920);
    // Every value differs, so a shifted or cut copy would show; the last one, 1919, is checked
    // below.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
    sdk::AudioBlock first{3, 48000, 2, ramp.data(), 960, 0, sdk::STREAMTYPE_VOICE};
    ASSERT_TRUE(instance->insert_audio_block(&first));
    ramp.assign(ramp.size(), 0);  // the library copied the block during the call
    EXPECT_TRUE(instance->insert_audio_block(nullptr));
    auto second = block(4, 0);
    ASSERT_TRUE(instance->insert_audio_block(&second));

    const auto audio = server->audio();
    // The end of the stream is a record of its own between the two blocks.
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0].stream_id, 3);
    EXPECT_EQ(audio[0].username, "bot");
    EXPECT_EQ(audio[0].pcm.size(), 1920u);
    EXPECT_EQ(audio[0].pcm[1919], 1919);
    EXPECT_EQ(audio[0].stream_types, sdk::STREAMTYPE_VOICE);
    EXPECT_TRUE(audio[1].end_of_stream);
    EXPECT_EQ(audio[2].stream_id, 4);
    EXPECT_EQ(audio[2].sample_index, 0u);
}

// The voice states a client hears, oldest first, without waiting.
std::vector<sdk::User> voice_states(sdk::Instance& instance) {
    std::vector<sdk::User> states;
    // A wait of 0 returns at once when the queue is empty. Events of other kinds are read and
    // dropped, so a call also clears everything waiting on the instance.
    while (auto message = instance.get_message(0)) {
        if (message->event == ClientEvent::user_statechange) states.push_back(std::get<sdk::User>(message->payload));
    }
    return states;
}

TEST_F(LocalAudioTest, voice_states_reach_the_channel_s_clients_with_a_sound_device_only) {
    auto listener = bot();
    auto deaf = bot();
    ASSERT_EQ(join(*listener, lobby), 0);
    ASSERT_EQ(join(*deaf, lobby), 0);
    EXPECT_FALSE(listener->close_sound_output_device());  // none open yet
    ASSERT_TRUE(listener->init_sound_output_device(sdk::SOUND_DEVICE_VIRTUAL));
    EXPECT_FALSE(listener->init_sound_output_device(sdk::SOUND_DEVICE_VIRTUAL));  // already open
    EXPECT_TRUE(server->sound_output(listener->my_user_id()));
    EXPECT_FALSE(server->sound_output(deaf->my_user_id()));
    const int ana = server->login_user("Ana", "ana", "a");
    server->join(ana, lobby);
    // Drops the events of the joins, so that the calls below show what the audio causes.
    voice_states(*listener);
    voice_states(*deaf);

    // Half a second of audio at once: the voice goes on with the first block and off half a second after
    // the queued audio has played.
    for (std::uint32_t i = 0; i < 25; ++i) {
        // 25 blocks of 20 ms make the 500 ms used in the time step below.
        auto b = block(1, i * 960);
        ASSERT_TRUE(server->send_audio(ana, &b));
    }
    auto states = voice_states(*listener);
    // One state change for 25 blocks: the change is reported, not each block.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].id, ana);
    EXPECT_EQ(states[0].nickname, "Ana");
    EXPECT_EQ(states[0].channel_id, lobby);
    EXPECT_EQ(states[0].state, sdk::USERSTATE_VOICE);
    // One millisecond before the voice goes off, counted from the end of the queued audio and not
    // from the last insert. The next millisecond brings the change.
    now += std::chrono::milliseconds(500) + local::LocalServer::VOICE_OFF_DELAY - std::chrono::milliseconds(1);
    EXPECT_TRUE(voice_states(*listener).empty());
    now += std::chrono::milliseconds(1);
    states = voice_states(*listener);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, 0u);
    EXPECT_TRUE(voice_states(*deaf).empty());

    // The listener's own audio is not reported to it; the deaf client's is.
    auto own = block(2, 0);
    ASSERT_TRUE(listener->insert_audio_block(&own));
    states = voice_states(*listener);
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(voice_states(*deaf).empty());

    // A talker in another channel is not heard; one who leaves mid-voice ends without a state change.
    const int other = server->add_channel(server->root_channel_id(), "Outra");
    server->join(ana, other);
    auto elsewhere = block(1, 25 * 960);
    ASSERT_TRUE(server->send_audio(ana, &elsewhere));
    EXPECT_TRUE(voice_states(*listener).empty());
    server->join(ana, lobby);
    // The block sent unheard from the other channel is now reported, so what counts is the channel
    // the talker is in when sending.
    ASSERT_TRUE(server->send_audio(ana, &elsewhere));
    ASSERT_EQ(voice_states(*listener).size(), 1u);
    server->leave(ana);
    // Long enough for the block to play out, so a voice-off change still pending for Ana would
    // show up here.
    now += std::chrono::seconds(2);
    EXPECT_TRUE(voice_states(*listener).empty());

    // A closed device hears nothing more.
    server->join(ana, lobby);
    // Closed after Ana is back and before she talks, so the missing report comes from the device
    // and not from her channel.
    ASSERT_TRUE(listener->close_sound_output_device());
    EXPECT_FALSE(server->sound_output(listener->my_user_id()));
    ASSERT_TRUE(server->send_audio(ana, &elsewhere));
    now += std::chrono::seconds(2);
    EXPECT_TRUE(voice_states(*listener).empty());
}

TEST_F(LocalServerTest, wait_until_wakes_on_changes_from_other_threads) {
    const int ana = server->login_user("Ana", "ana", "a");
    // The join may come before or after the wait begins, and the wait has to succeed either way.
    // The jthread joins when the test ends, while the captured variables still exist.
    std::jthread later([&] { server->join(ana, lobby); });
    EXPECT_TRUE(server->wait_until([&] {
        const auto user = server->find_user("ana");
        return user && user->channel_id == lobby;
    }));
    // The time-out of the wait itself (real time: the driver's waits are the test's own).
    EXPECT_FALSE(server->wait_until([] { return false; }, std::chrono::milliseconds(30)));
}

}  // namespace
