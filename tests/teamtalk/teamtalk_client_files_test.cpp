// Channel files through the session against the local server.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/temp_dir.h"
#include "teamtalk/client_harness.h"

namespace {

using namespace velmora::teamtalk;
using namespace std::chrono_literals;
using velmora::testing::ClientHarness;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using Json = velmora::config::Json;

// The steps build on each other: the ticket from the upload feeds the wait, the id found by the
// wait feeds the delete, and the foreign-file part reuses the ticket once the channel is empty
// again.
TEST(TeamTalkClientFiles, upload_is_confirmed_by_the_new_file_then_listed_deleted_and_measured) {
    ClientHarness h;
    TempDir dir;
    // The quota is 1 << 20 = 1048576, well above the 1000 bytes uploaded. "Outra" is added without
    // a quota, which is why its info must report 0 further down.
    const int files = h.server->add_channel(1, "Arquivos", "", 1 << 20);
    const int other = h.server->add_channel(1, "Outra");
    h.set("channel", "/Arquivos");
    auto& client = h.make_client();
    EXPECT_EQ(client.channel_info(), std::nullopt);  // in no channel: answered at once
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    write_file(dir / "Música.MP3", std::string(1000, 'm'));
    // No channel is passed, so the file goes to the one the session is in; the ticket's channel_id
    // proves it.
    const TeamTalkUploadTicket upload = h.waiting_call([&] { return client.upload_file((dir / "Música.MP3").string()); });
    EXPECT_GT(upload.command_id, 0);
    EXPECT_EQ(upload.channel_id, files);
    // The wait gets a full path in another letter case than the file sent. It must match on the
    // last path component, ignoring case, and return the name as the server holds it.
    const TeamTalkRemoteFile file =
        h.waiting_call([&] { return client.wait_uploaded_file(upload, (dir / "música.mp3").string(), 10.0); });
    EXPECT_EQ(file.name, "Música.MP3");
    EXPECT_EQ(file.channel_id, files);
    EXPECT_EQ(file.size, 1000);
    EXPECT_EQ(file.username, "bot");
    EXPECT_FALSE(file.upload_time.empty());

    const auto listed = h.waiting_call([&] { return client.list_channel_files(); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].file_id, file.file_id);
    EXPECT_EQ(listed[0].name, "Música.MP3");
    const auto info = h.waiting_call([&] { return client.channel_info(); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->channel_id, files);
    EXPECT_EQ(info->disk_quota, 1 << 20);
    const auto other_info = h.waiting_call([&] { return client.channel_info(other); });
    ASSERT_TRUE(other_info);
    EXPECT_EQ(other_info->disk_quota, 0);
    // A listing that failed is nothing; an empty channel is an empty listing.
    const auto empty = h.waiting_call([&] { return client.try_list_channel_files(other); });
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // No channel has the id 9999. The try_ form keeps the failure apart as nullopt, while
    // list_channel_files turns it into an empty list, so a caller who must tell "failed" from
    // "empty" needs the try_ form.
    EXPECT_EQ(h.waiting_call([&] { return client.try_list_channel_files(9999); }), std::nullopt);
    EXPECT_TRUE(h.waiting_call([&] { return client.list_channel_files(9999); }).empty());

    EXPECT_GT(h.waiting_call([&] { return client.delete_file(files, file.file_id); }), 0);
    // The delete call's positive result does not say that the file is gone, so the server's own
    // list is polled.
    ASSERT_TRUE(h.eventually([&] { return h.server->files_in(files).empty(); }));

    // Another user's file of the right name and channel does not confirm the bot's upload.
    const int ana = h.server->login_user("Ana", "ana", "a");
    h.server->join(ana, files);
    h.server->upload_file(ana, files, "alheio.mp3", 10);
    h.server->send_private(ana, h.bot_id(), "pronto");  // handled after the new-file event
    // Once this text is in, Ana's new-file event has been handled too, so the wait below cannot
    // time out merely because the event was late.
    ASSERT_TRUE(h.eventually([&] { return !h.received().empty(); }));
    // The copy keeps the real ticket's channel, so both channel and name fit Ana's file. Returning
    // her file would tell the caller that the bot's upload had succeeded.
    TeamTalkUploadTicket foreign = upload;
    foreign.command_id = 999;
    // Expected to run out: not counted as a waiter, so time moves while it alone waits.
    EXPECT_THROW(client.wait_uploaded_file(foreign, "alheio.mp3", 2.0), TeamTalkError);

    // Moving to another channel.
    client.join_channel(other);
    // Joining the configured channel was the first join; waiting for the second keeps the checks
    // below from reading the old event.
    ASSERT_TRUE(h.eventually([&] { return h.joined(2); }));
    EXPECT_EQ(h.recorded("joined").back().event.payload["channel_id"], other);
    EXPECT_EQ(client.current_channel_id(), other);
    const auto statuses = h.statuses();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Solicitação de entrada no canal enviada..."), statuses.end());
}

// The channel's quota is 100 and the file has 1000 bytes, so the server must refuse it.
TEST(TeamTalkClientFiles, a_full_channel_refuses_the_upload_and_the_waiter_hears_it_at_once) {
    ClientHarness h;
    TempDir dir;
    const int full = h.server->add_channel(1, "Cheio", "", 100);
    h.set("channel", std::to_string(full));
    auto& client = h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    write_file(dir / "grande.mp3", std::string(1000, 'g'));
    // upload_file still hands out a ticket here: the refusal only surfaces in the wait that is
    // given this ticket.
    const auto upload = h.waiting_call([&] { return client.upload_file((dir / "grande.mp3").string()); });
    // Time stands still while the waiter waits: only the refusal can end its wait.
    h.ticker.pause();
    try {
        client.wait_uploaded_file(upload, "grande.mp3");
        FAIL() << "the refusal was not reported";
    } catch (const TeamTalkUploadError& error) {
        EXPECT_EQ(error.code(), 2008);
        EXPECT_EQ(error.command_id(), upload.command_id);
        // The text is a fixed prefix followed by the server's own message, which also stays
        // available separately.
        EXPECT_EQ(std::string(error.what()), "O TeamTalk recusou o upload: " + error.server_message());
    }
    h.ticker.resume();
    // The same refusal is also published as one "error" event, besides the exception. The rfind
    // call with position 0 is a "starts with" test, since the rest of the text varies.
    ASSERT_TRUE(h.eventually([&] { return h.count("error") == 1; }));
    EXPECT_EQ(h.recorded("error")[0].event.payload.get<std::string>().rfind("O servidor recusou uma operação: ", 0), 0u);
}

TEST(TeamTalkClientFiles, a_refusal_from_an_earlier_instance_with_the_same_command_id_is_not_taken) {
    ClientHarness h;
    TempDir dir;
    // Every library instance now numbers its commands from 100, so the upload after the
    // reconnection can get the same id as the refused one before it.
    h.library->set_first_command_id(100);
    auto& client = h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    // The root stores nothing: refused, and nobody waits for it.
    write_file(dir / "a.mp3", std::string(10, 'a'));
    const auto refused = h.waiting_call([&] { return client.upload_file((dir / "a.mp3").string()); });
    ASSERT_TRUE(h.eventually([&] { return h.count("error") == 1; }));

    // With a quota the root accepts the same file that it has just refused, so a refusal reported
    // below could only be the old one.
    h.server->set_disk_quota(1, 1 << 20);
    h.server->drop_connection(h.bot_id());
    ASSERT_TRUE(h.eventually([&] { return h.joined(2); }));
    const auto accepted = h.waiting_call([&] { return client.upload_file((dir / "a.mp3").string()); });
    // This is an ASSERT because the test proves nothing unless the two ids collide.
    ASSERT_EQ(accepted.command_id, refused.command_id);  // ids start over with the new instance
    const auto file = h.waiting_call([&] { return client.wait_uploaded_file(accepted, "a.mp3", 10.0); });
    EXPECT_EQ(file.channel_id, 1);
}

// Text handlers run on the loop thread, which also has to process the answers; a call waiting
// there would block the very thread that could end its wait.
TEST(TeamTalkClientFiles, waiting_calls_made_on_the_loop_thread_fail_at_once) {
    ClientHarness h;
    auto options = h.options();
    options.abort_on_loop_thread_wait = false;  // the release builds' behaviour
    auto& client = h.make_client_with(options);
    std::vector<std::string> outcomes;  // written by the handler before the harness records the text
    h.on_text = [&](const TeamTalkUser&, const std::string&, const std::string&) {
        // One entry for each kind of waiting call. The arguments need not name anything real,
        // because the thread check must come before they matter.
        const std::vector<std::function<void()>> calls = {
            [&] { client.channel_info(); },
            [&] { client.list_channel_files(); },
            [&] { client.delete_file(1, 1); },
            [&] { client.upload_file("/nada.mp3"); },
            [&] { client.wait_uploaded_file(TeamTalkUploadTicket{1, 1, 1, 0}, "nada.mp3"); },
        };
        for (const auto& call : calls) {
            try {
                call();
                // A call that returns normally leaves this marker, so the comparison below shows
                // which of the five got through.
                outcomes.push_back("sem erro");
            } catch (const TeamTalkError& error) {
                outcomes.push_back(error.what());
            }
        }
    };
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    // Time stands still: a call that waited could only end by its time-out, so it would never return.
    h.ticker.pause();
    const int ana = h.server->login_user("Ana", "ana", "a");
    h.server->send_private(ana, h.bot_id(), "arquivos");
    ASSERT_TRUE(h.eventually([&] { return h.received().size() == 1; }));
    EXPECT_EQ(outcomes, std::vector<std::string>(
                            5, "Esta operação do TeamTalk não pode ser feita pela própria sessão do bot."));

    // The session goes on, and the same call from another thread is answered.
    h.ticker.resume();
    const auto info = h.waiting_call([&] { return client.channel_info(); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->channel_id, 1);
}

#ifndef NDEBUG
// Here the abort option keeps its default, whereas the test above turns it off to get an exception
// instead.
TEST(TeamTalkClientFilesDeathTest, a_waiting_call_on_the_loop_thread_aborts_debug_builds_with_a_message) {
    // The "threadsafe" style runs the test binary afresh for the child process, which matters
    // because the session uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole session is built inside the statement, so it lives in the child. The last
    // eventually can never be satisfied: it only gives the loop time to reach the handler and
    // abort. If no abort comes, the statement ends normally and the test fails.
    EXPECT_DEATH(
        {
            ClientHarness h;
            auto& client = h.make_client();
            h.on_text = [&](const TeamTalkUser&, const std::string&, const std::string&) { client.channel_info(); };
            h.start();
            h.eventually([&] { return h.joined(); });
            const int ana = h.server->login_user("Ana", "ana", "a");
            h.server->send_private(ana, h.bot_id(), "arquivos");
            h.eventually([] { return false; });
        },
        "channel_info called on the session's loop thread");
}
#endif

}  // namespace
