// Pacing arithmetic, the flood pause, and the values that time the session. The pacer runs on a manual
// clock: it answers when its slot frees, and a test moves time to that moment.

#include <gtest/gtest.h>

#include <chrono>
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

// The pacer never waits: it answers when the slot frees, and the test moves the manual clock to that time.
TEST(CommandPacer, commands_keep_the_interval) {
    auto clock = std::make_shared<ManualClock>();
    CommandPacer pacer(clock, 0.35);
    EXPECT_FALSE(pacer.hold("mensagem privada")) << "the first command goes at once";
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < 4; ++i) {
        if (auto free_at = pacer.hold("mensagem privada")) {
            EXPECT_GT(*free_at, clock->now());
            clock->advance(*free_at - clock->now() - std::chrono::milliseconds(1));
            EXPECT_TRUE(pacer.hold("mensagem privada")) << "a moment early is still too early";
            clock->advance(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(pacer.hold("mensagem privada"));
        pacer.take();
        sent.push_back(clock->now());
    }
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_NEAR(seconds_between(sent[i - 1], sent[i]), 0.35, 1e-6) << i;

    // A command after a long quiet spell goes at once.
    clock->advance_seconds(5.0);
    EXPECT_FALSE(pacer.hold("mensagem privada"));
}

TEST(CommandPacer, flood_pause_holds_six_seconds_and_a_second_refusal_extends_it) {
    velmora::testing::LogCapture log;
    auto clock = std::make_shared<ManualClock>();
    CommandPacer pacer(clock, 0.12);
    pacer.take();  // the login

    pacer.pause_for_flood();
    const auto first = clock->now();
    clock->advance_seconds(3.0);
    pacer.pause_for_flood();
    const auto second = clock->now();
    const auto free_at = pacer.hold("mensagem privada");
    ASSERT_TRUE(free_at);
    EXPECT_NEAR(seconds_between(second, *free_at), FLOOD_PAUSE_SECONDS, 1e-6);
    EXPECT_NEAR(seconds_between(first, *free_at), 9.0, 1e-6);
    // Asked again and again while it waits, the pause is logged once.
    EXPECT_TRUE(pacer.hold("mensagem privada"));
    clock->advance_seconds(5.0);
    EXPECT_TRUE(pacer.hold("mensagem privada"));
    EXPECT_EQ(log.count("antes de mensagem privada por proteção contra flood"), 1u);
    clock->advance_seconds(1.0);
    EXPECT_FALSE(pacer.hold("mensagem privada"));

    // An earlier refusal never shortens a pause.
    pacer.pause_for_flood();
    ASSERT_TRUE(pacer.flood_pause_end());
    const auto end = *pacer.flood_pause_end();
    pacer.pause_for_flood();
    ASSERT_TRUE(pacer.flood_pause_end());
    EXPECT_GE(*pacer.flood_pause_end(), end);
}

}  // namespace
