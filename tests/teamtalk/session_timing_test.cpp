// Pacing arithmetic, the flood pause, and the values that time the session.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/log_capture.h"
#include "teamtalk/command_pacer.h"
#include "teamtalk/session_clock.h"
#include "teamtalk/session_settings.h"

namespace {

using namespace velmora::teamtalk;
using Json = velmora::config::Json;
using std::chrono::duration;

double seconds_between(SessionClock::time_point a, SessionClock::time_point b) {
    return duration<double>(b - a).count();
}

TEST(SessionSettings, command_interval_table) {
    struct Case {
        Json value;
        double expected;
    };
    const Case cases[] = {
        {nullptr, 0.35}, {0, 0.35}, {0.0, 0.35}, {"", 0.35}, {"abc", 0.35},
        {0.05, 0.12},    {-1, 0.12}, {0.5, 0.5}, {"0.2", 0.2}, {2, 2.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(command_interval_seconds(c.value), c.expected) << c.value.dump();
}

TEST(SessionSettings, reconnect_interval_table) {
    struct Case {
        Json value;
        int expected;
    };
    const Case cases[] = {
        {nullptr, 10}, {0, 10}, {"", 10}, {"x", 10}, {3, 3}, {"3", 3}, {2.7, 2}, {-5, 1}, {0.4, 10}, {1, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(reconnect_interval_seconds(c.value), c.expected) << c.value.dump();
}

TEST(SessionSettings, gender_and_channel_values) {
    EXPECT_EQ(status_mode_for_gender("male"), 0);
    EXPECT_EQ(status_mode_for_gender("FEMALE"), 256);
    EXPECT_EQ(status_mode_for_gender("neutral"), 4096);
    EXPECT_EQ(status_mode_for_gender("outro"), 4096);
    EXPECT_EQ(status_mode_for_gender(""), 4096);

    EXPECT_EQ(channel_id_from_setting("12"), 12);
    EXPECT_EQ(channel_id_from_setting("/Música/"), std::nullopt);
    EXPECT_EQ(channel_id_from_setting("12a"), std::nullopt);
    EXPECT_EQ(channel_id_from_setting(""), std::nullopt);
    EXPECT_EQ(channel_id_from_setting("99999999999999"), 0);
}

TEST(SessionClock, scaled_time_runs_faster_and_waits_end_on_stop) {
    const SessionClock fast(100.0);
    auto start = fast.now();
    std::stop_source stop;
    EXPECT_TRUE(fast.sleep_for(SessionClock::seconds(2.0), stop.get_token()));  // 20 ms of real time
    EXPECT_GE(seconds_between(start, fast.now()), 2.0);

    const SessionClock real;
    std::jthread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(real.sleep_for(SessionClock::seconds(60.0), stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

class CommandPacerTest : public ::testing::Test {
protected:
    SessionClock clock{200.0};  // 6 s of session time in 30 ms
    std::stop_source stop;
};

TEST_F(CommandPacerTest, commands_keep_the_interval) {
    CommandPacer pacer(clock, 0.35);
    std::vector<SessionClock::time_point> sent;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pacer.acquire("mensagem privada", stop.get_token()));
        sent.push_back(clock.now());
    }
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(seconds_between(sent[i - 1], sent[i]), 0.35);
}

TEST_F(CommandPacerTest, flood_pause_holds_six_seconds_and_a_second_refusal_extends_it) {
    velmora::testing::LogCapture log;
    CommandPacer pacer(clock, 0.12);
    ASSERT_TRUE(pacer.acquire("login", stop.get_token()));

    pacer.pause_for_flood();
    auto first = clock.now();
    clock.sleep_for(SessionClock::seconds(3.0), stop.get_token());
    pacer.pause_for_flood();
    auto second = clock.now();
    ASSERT_TRUE(pacer.acquire("mensagem privada", stop.get_token()));
    EXPECT_GE(seconds_between(second, clock.now()), 6.0);
    EXPECT_GE(seconds_between(first, clock.now()), 9.0);
    EXPECT_EQ(log.count("antes de mensagem privada por proteção contra flood"), 1u);

    // An earlier refusal never shortens a pause.
    pacer.pause_for_flood();
    auto end = *pacer.flood_pause_end();
    pacer.pause_for_flood();
    EXPECT_GE(*pacer.flood_pause_end(), end);
}

TEST_F(CommandPacerTest, stop_ends_the_wait_and_the_command_is_not_sent) {
    CommandPacer pacer(SessionClock{}, 0.35);
    pacer.pause_for_flood();
    std::jthread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop.request_stop();
    });
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(pacer.acquire("mensagem privada", stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_FALSE(pacer.last_command().has_value());
}

}  // namespace
