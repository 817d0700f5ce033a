/*
 * Checks timed waits on two clocks, one that the test moves by hand and one that follows real
 * time. On the manual clock the wait runs on another thread, and the test acts only once the clock
 * counts that thread as a waiter. That order matters: a step taken earlier could pass before the
 * sleeper is parked, and the test would no longer show what ended the wait.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using velmora::util::Clock;
using velmora::util::ManualClock;

TEST(ManualClock, waits_end_only_when_time_passes_the_deadline_or_on_stop) {
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->now();
    std::stop_source stop;
    auto sleeper = std::async(std::launch::async, [&] { return clock->sleep_until(start + 10s, stop.get_token()); });
    ASSERT_TRUE(clock->wait_for_waiters(1));
    // Nine seconds fall one short of the 10 s deadline, so the sleeper must still be waiting; the
    // next second lands exactly on the deadline, which is enough to end the sleep with true.
    clock->advance(9s);
    EXPECT_EQ(sleeper.wait_for(100ms), std::future_status::timeout);
    clock->advance(1s);
    ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(sleeper.get());
    EXPECT_EQ(clock->now() - start, 10s);

    auto stopped = std::async(std::launch::async, [&] { return clock->sleep_for(1h, stop.get_token()); });
    ASSERT_TRUE(clock->wait_for_waiters(1));
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    EXPECT_EQ(clock->waiters(), 0u);
}

TEST(ManualClock, a_predicate_made_true_by_another_thread_ends_the_wait_without_time_moving) {
    auto clock = std::make_shared<ManualClock>();
    std::mutex mutex;
    std::condition_variable_any cv;
    bool ready = false;
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        return clock->wait_for(lock, cv, 1h, {}, [&] { return ready; });
    });
    ASSERT_TRUE(clock->wait_for_waiters(1));
    {
        // The flag changes under the mutex the waiter checks it with, so the change cannot slip in
        // between its check and its wait.
        std::lock_guard lock(mutex);
        ready = true;
    }
    cv.notify_all();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(SteadyClock, waits_for_real_time_and_answers_the_predicate) {
    const auto clock = velmora::util::steady_clock();
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    const auto before = clock->now();
    EXPECT_FALSE(clock->wait_for(lock, cv, 20ms, {}, [] { return false; }));
    EXPECT_GE(clock->now() - before, 20ms);
    EXPECT_TRUE(clock->wait_for(lock, cv, 1h, {}, [] { return true; }));
}
