// The session against the local server: texts in, status and channel events, paced replies, the flood
// pause, reconnection and close. Times are the harness's manual clock (client_harness.h).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "teamtalk/client_harness.h"
#include "teamtalk/message_splitter.h"

namespace {

using namespace velmora::teamtalk;
using namespace std::chrono_literals;
using velmora::testing::ClientHarness;
using velmora::testing::LocalServerDriver;
using velmora::testing::LogCapture;
using Json = velmora::config::Json;
using Kind = local::CommandRecord::Kind;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Durations on the manual clock are whole steps; this only absorbs the rounding of a seconds value.
constexpr double ROUNDING = 1e-6;

// Filters the server's command record and keeps its order, so indexes follow the order of sending.
// Refused commands are included, with their error set. The result is a snapshot: call it again to
// see later commands.
std::vector<local::CommandRecord> commands_of(const LocalServerDriver& server, const std::string& username,
                                              Kind kind) {
    std::vector<local::CommandRecord> found;
    for (const auto& c : server.commands()) {
        if (c.username == username && c.kind == kind) found.push_back(c);
    }
    return found;
}

// Seven texts are sent and four must arrive. The three left out are Bia's channel text, whose
// sender has moved by the time it is read, and the bot's own two, one to the channel and one to
// itself.
TEST(TeamTalkClientSession, texts_reach_the_handler_only_from_others_in_reach) {
    ClientHarness h;
    const int lobby = h.server->add_channel(1, "Lobby");
    const int other = h.server->add_channel(1, "Outro");
    h.set("channel", "/Lobby/");
    // While the handler holds the loop, a user can send a channel text and move away before it is read.
    std::latch release(1);
    // Only "segura" blocks; other texts pass straight through, so the same handler serves the rest
    // of the test.
    h.on_text = [&](const TeamTalkUser&, const std::string& text, const std::string&) {
        if (text == "segura") release.wait();
    };
    auto& client = h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    const int ana = h.server->login_user("Ana", "ana", "a");
    h.server->join(ana, lobby);
    const int bia = h.server->login_user("Bia", "bia", "b");
    h.server->join(bia, lobby);
    // This goes first so that Bia's channel text queues up behind a loop that is being held.
    h.server->send_private(ana, h.bot_id(), "segura");
    h.server->send_channel(bia, "enviada do Lobby");
    h.server->join(bia, other);
    // The release must follow Bia's move, or her text could be read while she is still in the
    // Lobby. Put no ASSERT between the held text and this line: an early return would leave the
    // handler waiting on the latch.
    release.count_down();

    h.server->send_private(ana, h.bot_id(), "olá bot");
    h.server->send_channel(ana, "no canal");
    client.send_channel("eco do próprio bot");
    client.send_private_id(h.bot_id(), "para mim mesmo");
    // Both of the bot's own texts must have reached the server before Bia writes, since her text
    // serves as the marker that they were handled.
    ASSERT_TRUE(h.eventually([&] { return commands_of(*h.server, "bot", Kind::text).size() == 2; }));
    h.server->send_private(bia, h.bot_id(), "de outro canal, em privado");
    // Texts are handled in order, so the bot's own ones were already passed over.
    ASSERT_TRUE(h.eventually([&] { return h.received().size() >= 4; }));

    // The wait accepts four or more, and the exact count is checked here, so a text that should
    // have been dropped shows up as a wrong size.
    const auto texts = h.received();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0].text, "segura");
    EXPECT_EQ(texts[1].text, "olá bot");
    EXPECT_EQ(texts[1].source, "private");
    EXPECT_EQ(texts[1].user.id, ana);
    EXPECT_EQ(texts[1].user.nickname, "Ana");
    EXPECT_EQ(texts[1].user.username, "ana");
    EXPECT_EQ(texts[1].user.user_type, 1u);
    EXPECT_EQ(texts[1].user.channel_id, lobby);
    EXPECT_EQ(texts[2].text, "no canal");
    EXPECT_EQ(texts[2].source, "channel");
    // The bot's own texts never come back; a private text from another channel does.
    EXPECT_EQ(texts[3].text, "de outro canal, em privado");
    EXPECT_EQ(texts[3].user.channel_id, other);

    h.server->logout(bia);
    ASSERT_TRUE(h.eventually([&] {
        // The list is read directly instead of through an accessor, so each poll takes the
        // harness's mutex itself.
        std::lock_guard lock(h.mutex);
        return std::find(h.left.begin(), h.left.end(), bia) != h.left.end();
    }));
}

// One way of writing the channel setting: by_id selects the number or the path, and name becomes
// the end of the test's name.
struct ChannelCase {
    const char* name;
    bool by_id;
};

class TeamTalkClientChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(TeamTalkClientChannel, joins_the_configured_channel_with_status_texts_in_order) {
    ClientHarness h;
    const int music = h.server->add_channel(1, "Música");
    const int locked = h.server->add_channel(music, "Sala", "senha");
    // The id is passed as a string, like the path, so the session has to tell the two forms apart
    // by content.
    h.set("channel", GetParam().by_id ? Json(std::to_string(music)) : Json("/Música/"));
    h.start();
    // The fifth status text comes after the join event; waiting for the join alone could find only
    // four.
    ASSERT_TRUE(h.eventually([&] { return h.joined() && h.count("status") >= 5; }));

    const std::vector<std::string> expected = {
        "Inicializando SDK TeamTalk...", "Instância TeamTalk criada; iniciando conexão...",
        "Conexão estabelecida; efetuando login...", "Login concluído; entrando no canal configurado...",
        "Conectado e presente no canal /Música/."};
    EXPECT_EQ(h.statuses(), expected);
    const auto joined = h.recorded("joined").at(0).event.payload;
    EXPECT_EQ(joined, (Json{{"channel_id", music}, {"path", "/Música/"}}));

    // Login with the configured identity and client name, then the initial status of the configured gender.
    const auto logins = commands_of(*h.server, "bot", Kind::login);
    ASSERT_EQ(logins.size(), 1u);
    const auto me = h.server->find_user("bot");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->nickname, "Velmora");
    // The list must be checked before at(0), which throws on an empty one.
    ASSERT_FALSE(h.server->status_changes().empty());
    const auto status = h.server->status_changes().at(0);
    EXPECT_EQ(status.status_mode, 256);
    EXPECT_EQ(status.value, "Pronta para tocar");

    // The channel tree follows the login, whole and in the server's order.
    const auto channels = h.recorded("channels").back().event.payload;
    EXPECT_EQ(channels["server_name"], "Servidor de teste");
    const Json items = channels["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (Json{{"id", 1}, {"parent_id", 0}, {"name", "/"}, {"password", false}}));
    EXPECT_EQ(items[1], (Json{{"id", music}, {"parent_id", 1}, {"name", "Música"}, {"password", false}}));
    // A protected channel shows only that it has a password; the password itself is not part of
    // the item.
    EXPECT_EQ(items[2], (Json{{"id", locked}, {"parent_id", music}, {"name", "Sala"}, {"password", true}}));

    // A server without a name is shown by the configured host; every channel change sends the tree again.
    h.server->set_server_name("");
    // Counted before the channel is added, so the wait below needs a tree sent after this point.
    // The new tree has four items: the root, Música, Sala and Nova.
    const std::size_t before = h.count("channels");
    h.server->add_channel(1, "Nova");
    ASSERT_TRUE(h.eventually([&] { return h.count("channels") > before; }));
    const auto latest = h.recorded("channels").back().event.payload;
    EXPECT_EQ(latest["server_name"], "127.0.0.1");
    EXPECT_EQ(latest["items"].size(), 4u);
}

// The lambda turns each case into a suffix, giving tests that end in /id and /path. The names must
// stay unique and purely alphanumeric, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Setting, TeamTalkClientChannel,
                         ::testing::Values(ChannelCase{"id", true}, ChannelCase{"path", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TeamTalkClientSession, a_long_reply_leaves_in_paced_pieces) {
    ClientHarness h;
    auto& client = h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    const int ana = h.server->login_user("Ana", "ana", "a");

    std::string reply;
    // Entries 0 to 9 take 20 bytes each and 10 to 47 take 21, since "ú" is two bytes in UTF-8: 200
    // + 798 = 998. Entry 48 passes the limit, and the cut to 1000 keeps its "re". Changing the
    // wording or the length could make the cut fall inside the "ú".
    for (int i = 0; reply.size() < 1000; ++i) reply += "resultado número " + std::to_string(i) + " ";
    reply.resize(1000);
    client.send_private_id(ana, reply);
    // The expected pieces come from the splitter itself, so this test covers their delivery and
    // spacing, not where the cuts fall. Two pieces of at most 480 bytes hold only 960, so 1000
    // bytes need a third.
    const auto expected = split_message(reply);
    ASSERT_EQ(expected.size(), 3u);
    ASSERT_TRUE(h.eventually([&] { return h.server->texts_received_by(ana).size() == expected.size(); }));

    std::vector<std::string> got;
    for (const auto& t : h.server->texts_received_by(ana)) got.push_back(t.message);
    EXPECT_EQ(got, expected);
    const auto sent = commands_of(*h.server, "bot", Kind::text);
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_LE(sent[i].text.message.size(), 480u);
        EXPECT_EQ(sent[i].text.type, sdk::TextMsgType::user);
        EXPECT_EQ(sent[i].text.to_user_id, ana);
        // Time moves only while the loop waits, so the server's stamps show the pacer's gaps exactly.
        if (i > 0) {
            // Three pieces have two gaps, so the last one leaves at least 0.7 seconds after the
            // first.
            EXPECT_GE(seconds(sent[i].time - sent[i - 1].time), 0.35 - ROUNDING) << i;
        }
    }
}

// The order matters throughout: a refusal starts the pause, one text waits it out at the head of
// the queue, and the listing and the upload expire behind it.
TEST(TeamTalkClientSession, flood_refusal_pauses_every_command_and_late_requests_give_up) {
    LogCapture log;
    ClientHarness h;
    const int lobby = h.server->add_channel(1, "Lobby", "", 1 << 20);
    h.set("channel", std::to_string(lobby));
    auto& client = h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    const int ana = h.server->login_user("Ana", "ana", "a");

    // One text is allowed in ten seconds, so of the two sent next the second is refused.
    h.server->set_flood_rule(1, 10s);
    client.send_private_id(ana, "primeira");
    client.send_private_id(ana, "segunda, recusada");
    ASSERT_TRUE(h.eventually([&] { return h.count("error") >= 1; }));
    EXPECT_EQ(h.recorded("error").at(0).event.payload,
              "O servidor pediu uma pausa nas ações do bot. Vou aguardar alguns segundos e continuar com calma.");
    // With the rule gone, any further delay comes from the session's own pause and not from the
    // server.
    h.server->clear_flood_rule();

    // The next command waits out the pause, and the work queued behind it waits its turn, so requests time
    // out, and an upload whose caller gave up is not sent afterwards.
    const auto refused = commands_of(*h.server, "bot", Kind::text);
    // The record holds both texts, the accepted one first; back() is therefore the refusal, from
    // whose time the pause is measured.
    ASSERT_EQ(refused.size(), 2u);
    ASSERT_EQ(refused.back().error, sdk::errors::COMMAND_FLOOD);
    client.send_private_id(ana, "depois da pausa");
    const auto before_list = h.clock->now();
    // The listing runs on its own thread so that its five seconds overlap with the upload's half
    // second. Each waiting thread takes its own token from the ticker, held until its call ends.
    auto listing = std::async(std::launch::async, [&] {
        auto waiting = h.ticker.waiting();
        return client.list_channel_files(lobby, 5.0);
    });
    velmora::testing::TempDir dir;
    velmora::testing::write_file(dir / "tarde.mp3", std::string(10, 'x'));
    {
        auto waiting = h.ticker.waiting();
        // The two requests give up differently: the upload throws when its time is over, while the
        // listing returns an empty list and logs a line.
        EXPECT_THROW(client.upload_file((dir / "tarde.mp3").string(), lobby, 0.5), TeamTalkError);
    }
    EXPECT_TRUE(listing.get().empty());
    EXPECT_GE(seconds(h.clock->now() - before_list), 5.0 - ROUNDING);
    EXPECT_EQ(log.count("Listagem de arquivos TeamTalk não retornou a tempo para o canal"), 1u);

    // Actions run in order: once a text queued after the upload has arrived, the upload was passed over.
    client.send_private_id(ana, "por último");
    // Ana gets three texts: the first one, the one after the pause and this last one. The refused
    // text is not sent again.
    ASSERT_TRUE(h.eventually([&] { return h.server->texts_received_by(ana).size() == 3; }));
    const auto texts = h.server->texts_received_by(ana);
    EXPECT_EQ(texts[1].message, "depois da pausa");
    EXPECT_EQ(texts[2].message, "por último");
    const auto sent = commands_of(*h.server, "bot", Kind::text);
    // Four texts were sent in all, counting the refused one, so index 2 is the first command after
    // the pause.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_GE(seconds(sent[2].time - refused.back().time), FLOOD_PAUSE_SECONDS - ROUNDING);
    EXPECT_TRUE(commands_of(*h.server, "bot", Kind::send_file).empty());
    EXPECT_EQ(log.count("Upload TeamTalk descartado: o pedido expirou antes do envio"), 1u);
    // The expired requests add no "error" event; the only one is still that of the flood refusal.
    EXPECT_EQ(h.count("error"), 1u);
}

TEST(TeamTalkClientSession, lost_connection_reconnects_and_delivers_what_was_queued_meanwhile) {
    ClientHarness h;
    h.set("reconnect_seconds", 3);
    auto& client = h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    const int ana = h.server->login_user("Ana", "ana", "a");

    // An unreachable server makes attempts fail until it is back; they repeat every interval.
    h.server->set_reachable(false);
    h.server->drop_connection(h.bot_id());
    ASSERT_TRUE(h.eventually([&] { return h.count("connection_lost") >= 1; }));
    client.send_private_id(ana, "resposta durante a queda");
    // The first loss is the drop itself, so a count of three means that two attempts have failed
    // as well: each failure is reported as a loss again.
    ASSERT_TRUE(h.eventually([&] { return h.count("connection_lost") >= 3; }));
    h.server->set_reachable(true);
    ASSERT_TRUE(h.eventually([&] { return h.joined(2); }));
    ASSERT_TRUE(h.eventually([&] { return h.server->texts_received_by(ana).size() == 1; }));

    EXPECT_EQ(h.server->texts_received_by(ana).at(0).message, "resposta durante a queda");
    const auto logins = commands_of(*h.server, "bot", Kind::login);
    const auto texts = commands_of(*h.server, "bot", Kind::text);
    // Two logins, the first and the one after the server came back: the failed attempts never got
    // as far as logging in.
    ASSERT_EQ(logins.size(), 2u);
    // Exactly one text command shows that the queued reply was neither lost nor sent twice, and
    // its time shows that it waited for the new login.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_GT(texts[0].time, logins[1].time);
    EXPECT_EQ(texts[0].error, 0);

    // Every attempt comes one interval after the loss before it.
    const auto lost = h.recorded("connection_lost");
    std::vector<velmora::util::Clock::time_point> attempts;
    for (const auto& e : h.recorded("status")) {
        if (e.event.payload == "Tentando reconectar ao servidor TeamTalk...") attempts.push_back(e.time);
    }
    ASSERT_GE(attempts.size(), 3u);
    // Attempt i answers loss i: the first follows the drop, the second and third follow the failed
    // attempts. With a loss at second 10, for example, the attempt may come at 13 but not earlier.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(seconds(attempts[i] - lost[i].time), 3.0 - ROUNDING);
    // The status text follows the join event.
    EXPECT_TRUE(h.eventually([&] { return h.statuses().back() == "Conectado e presente no canal /."; }))
        << h.statuses().back();
}

// The same client is used all along: the settings are read again for each attempt, so correcting
// the port is enough to recover.
TEST(TeamTalkClientSession, settings_it_cannot_use_fail_the_attempt_with_a_clear_text_and_are_retried) {
    ClientHarness h;
    h.set("tcp_port", "porta");
    auto& client = h.make_client();
    try {
        // Called directly, connect() throws to its caller; inside the running loop the same bad
        // setting becomes a status text and a later retry.
        client.connect();
        FAIL() << "connected with an invalid port";
    } catch (const TeamTalkError& error) {
        EXPECT_STREQ(error.what(), "Configuração TeamTalk inválida: o valor de tcp_port não é aceito.");
    }
    h.set("tcp_port", h.port);
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    // A failed reconnect attempt is reported and tried again after the interval.
    h.set("reconnect_seconds", 2);
    h.set("tcp_port", "porta");
    h.server->drop_connection(h.bot_id());
    // The number in the text is the reconnect_seconds value set above.
    const std::string failed = "Reconexão falhou; nova tentativa em 2 segundo(s).";
    // The whole list is searched, since further statuses may follow this one before the poll sees
    // it.
    ASSERT_TRUE(h.eventually([&] {
        auto all = h.statuses();
        return std::find(all.begin(), all.end(), failed) != all.end();
    }));
    h.set("tcp_port", h.port);
    ASSERT_TRUE(h.eventually([&] { return h.joined(2); }));
}

TEST(TeamTalkClientSession, close_during_the_reconnect_wait_ends_the_loop_at_once) {
    ClientHarness h;
    // A wait this long cannot end by itself during the test, so an early end must come from
    // close().
    h.set("reconnect_seconds", 600);
    auto& client = h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    // Time stands still from here: only the close can end the wait.
    h.ticker.pause();
    h.server->drop_connection(h.bot_id());
    ASSERT_TRUE(h.eventually([&] { return h.count("connection_lost") == 1; }));
    // Makes sure that the loop is already sleeping on the clock. Without it, close() could arrive
    // before the wait began and the test would miss its case.
    ASSERT_TRUE(h.clock->wait_for_waiters(1));

    client.close();
    h.stop();  // joins the loop
    // A close must not be taken for the end of the interval: no further attempt is announced, and
    // the single login below confirms that none was made.
    for (const auto& status : h.statuses()) EXPECT_NE(status, "Tentando reconectar ao servidor TeamTalk...");
    EXPECT_EQ(commands_of(*h.server, "bot", Kind::login).size(), 1u);
    EXPECT_EQ(h.server->connection_count(), 0);
    EXPECT_FALSE(h.loop_error);
}

TEST(TeamTalkClientSession, identity_and_playback_status_follow_the_settings) {
    ClientHarness h;
    auto& client = h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));

    // With the status set at login, these four calls give the five changes awaited below, so
    // changes[1] to changes[4] match them in order.
    client.update_playback_status("playing", Json{{"title", "Aquarela"}});
    client.update_playback_status("paused", Json{{"title", ""}});
    client.update_playback_status("stopped", Json{{"title", "Aquarela"}});
    client.change_identity(Json{{"nickname", ""}, {"gender", "male"}, {"status_message", "Em manutenção"}});
    ASSERT_TRUE(h.eventually([&] { return h.server->status_changes().size() == 5; }));

    const auto changes = h.server->status_changes();
    EXPECT_EQ(changes[1].value, "Reproduzindo: Aquarela");
    // An empty title is replaced by a placeholder, so the status never ends in a bare prefix.
    EXPECT_EQ(changes[2].value, "Pausado: Sem título");
    // Stopping ignores the title passed with it and goes back to the idle text shown at login.
    EXPECT_EQ(changes[3].value, "Pronta para tocar");
    EXPECT_EQ(changes[3].status_mode, 256);
    EXPECT_EQ(changes[4].value, "Em manutenção");
    // The status mode follows the gender: it was 256 before the change to "male" and is 0 after
    // it.
    EXPECT_EQ(changes[4].status_mode, 0);
    const auto me = h.server->find_user("bot");
    ASSERT_TRUE(me);
    // An empty nickname is replaced by a default instead of being sent as it is.
    EXPECT_EQ(me->nickname, "Velmora-bot");
    // The change is also written to the settings, not just sent to the server.
    EXPECT_EQ(h.settings().text("gender"), "male");
}

TEST(TeamTalkClientSession, a_failing_event_observer_never_reaches_the_loop) {
    LogCapture log;
    ClientHarness h;
    bool thrown = false;
    // std::exchange returns the old value while setting the flag, so only the first event throws.
    // Later events pass, which lets the session be followed through to its join.
    h.on_event = [&](const SessionEvent&) {
        if (!std::exchange(thrown, true)) throw std::runtime_error("observador quebrado");
    };
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    // One throw gives one log line, and the join reached above shows that the loop went on after
    // it.
    EXPECT_EQ(log.count("Falha no observador de eventos TeamTalk"), 1u);
    // The status text follows the `joined` event.
    EXPECT_TRUE(h.eventually([&] { return h.statuses().back() == "Conectado e presente no canal /."; }));
    EXPECT_FALSE(h.loop_error);
}

}  // namespace
