// The session-loop guard: a thread marked as a session loop that sleeps, starts a child or reaches the
// database is caught (debug builds); unmarked threads and the loop's own allowed waits are not.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "storage/bot_database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/loop_guard.h"
#include "util/process.h"

namespace {

using velmora::util::AllowLoopWait;
using velmora::util::loop_waits_seen;
using velmora::util::on_session_loop;
using velmora::util::run_process;
using velmora::util::SessionLoopMark;
using velmora::util::set_abort_on_loop_wait;
using velmora::util::steady_clock;

#ifndef NDEBUG

// Runs `body` on a new thread marked as a session loop, with aborting switched off; answers how many
// waiting calls the guard saw there.
template <typename Body>
unsigned long waits_on_a_loop(Body body) {
    set_abort_on_loop_wait(false);
    const unsigned long before = loop_waits_seen();
    std::thread([&] {
        const SessionLoopMark mark;
        body();
    }).join();
    set_abort_on_loop_wait(true);
    return loop_waits_seen() - before;
}

TEST(LoopGuard, waiting_calls_on_a_session_loop_are_caught_and_named) {
    velmora::testing::LogCapture log;
    velmora::testing::TempDir dir;
    velmora::storage::BotDatabase database(dir / "velmora-bot.db");
    const std::stop_source stop;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* logged;
    };
    const Case cases[] = {
        {"sleep", [&] { steady_clock()->sleep_for(std::chrono::milliseconds(0), stop.get_token()); },
         "Clock::sleep_until"},
        {"database", [&] { database.list_profiles(); }, "BotDatabase (SQLite)"},
        {"child", [&] { run_process({.argv = {"/bin/true"}}); }, "util::Process (start a child program)"},
    };
    for (const auto& c : cases) {
        EXPECT_GE(waits_on_a_loop(c.call), 1u) << c.name;
        EXPECT_GE(log.count(c.logged), 1u) << c.name;
        // The same call elsewhere, or as the loop's own allowed wait, is fine.
        const unsigned long before = loop_waits_seen();
        c.call();
        EXPECT_EQ(waits_on_a_loop([&] {
                      const AllowLoopWait allowed;
                      c.call();
                  }),
                  0u)
            << c.name;
        EXPECT_EQ(loop_waits_seen(), before) << c.name;
    }
}

TEST(LoopGuardDeathTest, a_sleep_on_a_session_loop_aborts_debug_builds_with_a_message) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const SessionLoopMark mark;
            steady_clock()->sleep_for(std::chrono::milliseconds(0), {});
        },
        "Clock::sleep_until called on a TeamTalk session loop thread");
}

#endif

TEST(LoopGuard, the_mark_belongs_to_its_thread_and_nests) {
    EXPECT_FALSE(on_session_loop());
    {
        const SessionLoopMark outer;
        EXPECT_TRUE(on_session_loop());
        bool other_thread = true;
        std::thread([&] { other_thread = on_session_loop(); }).join();
        EXPECT_FALSE(other_thread);
        {
            const SessionLoopMark inner;
            const AllowLoopWait allowed;
            EXPECT_FALSE(on_session_loop());
        }
        EXPECT_TRUE(on_session_loop());
    }
    EXPECT_FALSE(on_session_loop());
}

}  // namespace
