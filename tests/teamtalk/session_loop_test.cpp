// The session loop's one wait: paced sends go out between events, a flood refusal is seen before the next
// send, a slow handler shows as a stall, and the loop's queues stay bounded. Time is the harness's manual
// clock; where a test must know that time did not move, it pauses the ticker and moves the clock itself.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/log_capture.h"
#include "teamtalk/client_harness.h"
#include "teamtalk/event_inbox.h"
#include "teamtalk/message_splitter.h"
#include "teamtalk/outbound_queue.h"

namespace {

using namespace velmora::teamtalk;
using namespace std::chrono_literals;
using velmora::testing::ClientHarness;
using velmora::testing::LogCapture;
using Kind = local::CommandRecord::Kind;

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<local::CommandRecord> texts_sent(const velmora::testing::LocalServerDriver& server) {
    std::vector<local::CommandRecord> found;
    for (const auto& c : server.commands())
        if (c.username == "bot" && c.kind == Kind::text) found.push_back(c);
    return found;
}

// A session that joined, with Ana logged in and time moved only by the test from here on.
struct PausedSession {
    PausedSession() {
        client = &h.start();
        EXPECT_TRUE(h.eventually([&] { return h.joined(); }));
        ana = h.server->login_user("Ana", "ana", "a");
        h.ticker.pause();
        h.clock->advance_seconds(20);  // every earlier command is long past its interval
    }
    ClientHarness h;
    TeamTalkClient* client = nullptr;
    int ana = 0;
};

TEST(SessionLoop, events_are_handled_between_the_paced_pieces_of_a_reply) {
    PausedSession s;
    std::string reply;
    while (reply.size() < 1000) reply += "resultado número " + std::to_string(reply.size()) + " ";
    reply.resize(1000);
    ASSERT_EQ(split_message(reply).size(), 3u);
    s.client->send_private_id(s.ana, reply);
    ASSERT_TRUE(s.h.eventually([&] { return s.h.server->texts_received_by(s.ana).size() == 1; }));

    // The next piece is due only once the clock moves; the loop still takes Ana's text meanwhile.
    s.h.server->send_private(s.ana, s.h.bot_id(), "p abc");
    ASSERT_TRUE(s.h.eventually([&] { return s.h.received().size() == 1; }));
    EXPECT_EQ(s.h.server->texts_received_by(s.ana).size(), 1u);

    s.h.ticker.resume();
    ASSERT_TRUE(s.h.eventually([&] { return s.h.server->texts_received_by(s.ana).size() == 3; }));
}

TEST(SessionLoop, a_flood_refusal_holds_back_the_rest_of_the_queue) {
    PausedSession s;
    s.h.server->set_flood_rule(1, 10s);
    s.client->send_private_id(s.ana, "primeira");
    s.client->send_private_id(s.ana, "segunda, recusada");
    s.client->send_private_id(s.ana, "terceira");
    s.client->send_private_id(s.ana, "quarta");
    ASSERT_TRUE(s.h.eventually([&] { return texts_sent(*s.h.server).size() == 1; }));
    s.h.clock->advance(350ms);  // the interval: the second goes
    ASSERT_TRUE(s.h.eventually([&] { return s.h.count("error") == 1; }));
    s.h.server->clear_flood_rule();

    // The refusal was read before anything else went: the rest waits out the pause.
    s.h.ticker.resume();
    ASSERT_TRUE(s.h.eventually([&] { return s.h.server->texts_received_by(s.ana).size() == 3; }));
    const auto sent = texts_sent(*s.h.server);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].error, sdk::errors::COMMAND_FLOOD);
    EXPECT_EQ(sent[2].error, 0);
    EXPECT_GE(seconds_of(sent[2].time - sent[1].time), FLOOD_PAUSE_SECONDS - 1e-6);
    EXPECT_GE(seconds_of(sent[3].time - sent[2].time), 0.35 - 1e-6);
    EXPECT_EQ(s.h.count("error"), 1u);
}

TEST(SessionLoop, a_slow_handler_is_measured_on_the_clock_as_a_stall) {
    LogCapture log;
    ClientHarness h;
    h.on_text = [&](const TeamTalkUser&, const std::string& text, const std::string&) {
        if (text == "devagar") h.clock->advance(2s);  // the handler's work, as the loop's clock sees it
    };
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.joined(); }));
    const int ana = h.server->login_user("Ana", "ana", "a");
    h.server->send_private(ana, h.bot_id(), "rápido");
    ASSERT_TRUE(h.eventually([&] { return h.received().size() == 1; }));
    EXPECT_LT(h.client->longest_stall(), 2s);

    h.server->send_private(ana, h.bot_id(), "devagar");
    ASSERT_TRUE(h.eventually([&] { return h.client->longest_stall() >= 2s; }));
#ifndef NDEBUG
    EXPECT_TRUE(h.eventually([&] { return log.count("Loop da sessão TeamTalk ocupado por 2000.0 ms em evento") == 1; }));
#endif
}

TEST(SessionQueues, outbound_work_past_the_bound_drops_the_oldest_with_a_log_line) {
    LogCapture log;
    OutboundQueue queue;
    const std::size_t extra = 150;
    for (std::size_t i = 0; i < OutboundQueue::MAX_ACTIONS + extra; ++i)
        queue.push(outbound::PrivateText{1, std::to_string(i)});
    EXPECT_EQ(queue.size(), OutboundQueue::MAX_ACTIONS);
    EXPECT_EQ(queue.dropped(), extra);
    EXPECT_EQ(log.count("Fila de envio TeamTalk cheia"), 2u);  // the first of each hundred
    const auto first = queue.pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<outbound::PrivateText>(*first).text, std::to_string(extra));
}

TEST(SessionQueues, a_full_event_inbox_drops_the_oldest_chat_text_and_keeps_session_events) {
    LogCapture log;
    EventInbox inbox;
    sdk::Message lost;
    lost.event = sdk::ClientEvent::con_lost;
    sdk::Message text;
    text.event = sdk::ClientEvent::cmd_user_textmsg;
    inbox.push({1, lost});
    for (std::size_t i = 1; i < EventInbox::MAX_ENTRIES; ++i) {
        text.source = static_cast<int>(i);
        inbox.push({1, text});
    }
    text.source = -1;
    inbox.push({1, text});  // one past the bound
    EXPECT_EQ(inbox.size(), EventInbox::MAX_ENTRIES);
    EXPECT_EQ(inbox.dropped(), 1u);
    EXPECT_EQ(log.count("Fila de eventos TeamTalk cheia"), 1u);

    std::stop_source stop;
    auto first = inbox.wait(stop.get_token());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message.event, sdk::ClientEvent::con_lost);
    auto second = inbox.wait(stop.get_token());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message.source, 2) << "the oldest text went";
}

}  // namespace
