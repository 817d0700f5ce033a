// Pacing arithmetic, the flood pause, and the values that time the session. The pacer runs on a manual
// clock: a test moves time while the pacer waits, and reads on the clock when it let a command go.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <optional>

#include "support/log_capture.h"
#include "teamtalk/command_pacer.h"
#include "teamtalk/session_settings.h"
#include "util/clock.h"

namespace {

using namespace velmora::teamtalk;
using Json = velmora::config::Json;
using velmora::util::Clock;
using velmora::util::ManualClock;
using std::chrono::duration;

double seconds_between(Clock::time_point a, Clock::time_point b) { return duration<double>(b - a).count(); }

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
        // Bounded, so a wait never overflows: a day at most.
        {86400, 86400}, {86401, 86400}, {3e9, 86400}, {"3e9", 86400}, {1e300, 86400}, {-3e9, 1},
        {std::numeric_limits<double>::infinity(), 10}, {"nan", 10},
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

class CommandPacerTest : public ::testing::Test {
protected:
    // Runs `acquire` on another thread while moving the clock by `step` whenever the pacer waits; answers
    // the time the pacer recorded for the command, or nothing when it was not let go.
    std::optional<Clock::time_point> acquire(CommandPacer& pacer, const char* label,
                                             Clock::duration step = std::chrono::milliseconds(50)) {
        auto taken = std::async(std::launch::async, [&] { return pacer.acquire(label, stop.get_token()); });
        while (taken.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            if (clock->wait_for_waiters(1, std::chrono::milliseconds(5))) clock->advance(step);
        }
        if (!taken.get()) return std::nullopt;
        return pacer.last_command();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::stop_source stop;
};

TEST_F(CommandPacerTest, commands_keep_the_interval) {
    CommandPacer pacer(clock, 0.35);
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < 4; ++i) {
        const auto at = acquire(pacer, "mensagem privada", std::chrono::milliseconds(10));
        ASSERT_TRUE(at);
        sent.push_back(*at);
    }
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(seconds_between(sent[i - 1], sent[i]), 0.35 - 1e-6) << i;

    // A command after a long quiet spell goes at once: time does not move for it.
    clock->advance_seconds(5.0);
    const auto before = clock->now();
    EXPECT_EQ(acquire(pacer, "mensagem privada"), before);
}

TEST_F(CommandPacerTest, flood_pause_holds_six_seconds_and_a_second_refusal_extends_it) {
    velmora::testing::LogCapture log;
    CommandPacer pacer(clock, 0.12);
    ASSERT_TRUE(pacer.acquire("login", stop.get_token()));

    pacer.pause_for_flood();
    const auto first = clock->now();
    clock->advance_seconds(3.0);
    pacer.pause_for_flood();
    const auto second = clock->now();
    const auto at = acquire(pacer, "mensagem privada");
    ASSERT_TRUE(at);
    EXPECT_GE(seconds_between(second, *at), FLOOD_PAUSE_SECONDS - 1e-6);
    EXPECT_GE(seconds_between(first, *at), 9.0 - 1e-6);
    EXPECT_EQ(log.count("antes de mensagem privada por proteção contra flood"), 1u);

    // An earlier refusal never shortens a pause.
    pacer.pause_for_flood();
    ASSERT_TRUE(pacer.flood_pause_end());
    const auto end = *pacer.flood_pause_end();
    pacer.pause_for_flood();
    ASSERT_TRUE(pacer.flood_pause_end());
    EXPECT_GE(*pacer.flood_pause_end(), end);
}

TEST_F(CommandPacerTest, stop_ends_the_wait_and_the_command_is_not_sent) {
    CommandPacer pacer(clock, 0.35);
    pacer.pause_for_flood();
    auto taken = std::async(std::launch::async, [&] { return pacer.acquire("mensagem privada", stop.get_token()); });
    // Parked in the pause; time never moves here, so only the stop can end the wait.
    ASSERT_TRUE(clock->wait_for_waiters(1));
    stop.request_stop();
    EXPECT_FALSE(taken.get());
    EXPECT_FALSE(pacer.last_command().has_value());
}

}  // namespace
