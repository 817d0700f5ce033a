/*
 * Drives the thread pool through submitting, closing, task failure and idle expiry. Gates hold
 * tasks at a known point and manual clocks replace real time, so that each state can be checked
 * while it lasts; what a worker does on its own is polled with eventually. The closing tests cover
 * tasks that obey their stop token, tasks that ignore it and a task that closes its own pool. Use
 * counts on a shared owner show when the pool has let go of a task's captures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "logging/thread_name.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "util/clock.h"
#include "util/thread_pool.h"

using namespace std::chrono_literals;
using velmora::testing::eventually;
using velmora::testing::Gate;
using velmora::util::ManualClock;
using velmora::util::ThreadPool;
using velmora::util::ThreadPoolOptions;

namespace {

// Blocks until the token asks to stop, as a task waiting on a child program or an answer does.
void wait_for_stop(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate never holds, so a spurious wake-up goes back to waiting and only a stop
    // request ends the call. The overload that takes the token wakes the wait itself, which is why
    // nothing notifies cv.
    cv.wait(lock, stop, [] { return false; });
}

}  // namespace

TEST(ThreadPool, RunsAtMostItsWorkerCountAtOnceOnNamedThreads) {
    ThreadPool pool("VelmoraBotCommand-pooltest", 3);
    Gate gate;
    std::atomic<int> active{0}, peak{0}, done{0};
    std::mutex names_mutex;
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            int now = ++active;
            int seen = peak.load();
            // Raises the peak without losing a higher value stored meanwhile by another task: a
            // failed exchange reloads seen, and the loop ends once seen is no longer below now.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
            {
                std::lock_guard lock(names_mutex);
                names.push_back(velmora::logging::thread_name());
            }
            gate.wait();
            --active;
            ++done;
        }));
    }
    // The gate keeps the three running tasks from ending, so the other two of the five have to
    // stay in the queue while it is checked.
    ASSERT_TRUE(eventually([&] { return pool.running() == 3; }));
    EXPECT_EQ(pool.queued(), 2u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return done.load() == 5; }));
    EXPECT_EQ(peak.load(), 3);
    std::lock_guard lock(names_mutex);
    for (const auto& name : names) EXPECT_EQ(name, "VelmoraBotCommand-pooltest");
}

TEST(ThreadPool, CloseCancelsQueuedTasksAndStopsRunningOnes) {
    auto clock = std::make_shared<ManualClock>();  // never moved: close must not need its grace
    ThreadPool pool("pool-close", 3, {.clock = clock, .close_grace = 60s});
    std::atomic<int> started{0}, stopped{0};
    auto owner = std::make_shared<int>(0);  // stands for the bot the tasks work for
    // Each task holds its own copy of owner, so the use count checked after close tells whether
    // the tasks' captures were released.
    for (int i = 0; i < 3; ++i)
        pool.submit([&, owner](std::stop_token stop) {
            ++started;
            wait_for_stop(stop);
            ++stopped;
        });
    std::atomic<bool> queued_ran{false};
    // These two cannot start: the three tasks before them hold all three workers until close asks
    // them to stop.
    for (int i = 0; i < 2; ++i) pool.submit([&queued_ran, owner] { queued_ran = true; });
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));

    EXPECT_TRUE(pool.close());
    EXPECT_EQ(stopped.load(), 3) << "close returned before the running tasks ended";
    EXPECT_FALSE(queued_ran.load());
    EXPECT_EQ(pool.queued(), 0u);
    // Nothing of the pool holds the owner any more: neither the cancelled nor the finished tasks.
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_FALSE(pool.submit([&queued_ran] { queued_ran = true; }));
    EXPECT_TRUE(pool.close());  // idempotent
    EXPECT_FALSE(queued_ran.load());
}

TEST(ThreadPool, CloseWaitsForATaskThatIgnoresItsStopOnlyUpToTheGrace) {
    for (const bool task_ends_in_time : {true, false}) {
        SCOPED_TRACE(task_ends_in_time ? "ends within the grace" : "stuck past the grace");
        auto clock = std::make_shared<ManualClock>();
        auto pool = std::make_unique<ThreadPool>("pool-grace", 2, ThreadPoolOptions{.clock = clock, .close_grace = 5s});
        // The gate, the flag and the owner are shared and captured by value because in the second
        // round the task outlives the pool. The task sets started before it blocks and does not
        // touch it again, so a reference is enough there.
        auto gate = std::make_shared<Gate>();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto owner = std::make_shared<int>(0);
        std::atomic<bool> started{false};
        pool->submit([gate, finished, owner, &started](std::stop_token) {
            started = true;
            gate->wait();  // a slow call that does not look at the token
            *finished = true;
        });
        ASSERT_TRUE(eventually([&] { return started.load(); }));

        std::atomic<int> close_result{-1};
        std::thread closer([&] { close_result = pool->close() ? 1 : 0; });
        // The waiter is close, waiting out its grace. Moving the clock before this point could set
        // its deadline later than the single advance of 5 s below reaches, and the join would then
        // hang.
        ASSERT_TRUE(clock->wait_for_waiters(1));
        EXPECT_EQ(close_result.load(), -1) << "close is waiting for the running task";
        if (task_ends_in_time)
            gate->open();
        else
            clock->advance(5s);
        closer.join();
        EXPECT_EQ(close_result.load(), task_ends_in_time ? 1 : 0);
        EXPECT_EQ(finished->load(), task_ends_in_time);
        pool.reset();  // an owner that gave up waiting may go away at once
        if (!task_ends_in_time) {
            // One count is the test's own, the other belongs to the task still held at the gate.
            EXPECT_GE(owner.use_count(), 2) << "the abandoned task still holds what it uses";
            gate->open();
            EXPECT_TRUE(eventually([&] { return finished->load(); }));
        }
        // The captures are released only after the task body has returned, a moment after finished
        // is set, hence the polling.
        EXPECT_TRUE(eventually([&] { return owner.use_count() == 1; }));
    }
}

TEST(ThreadPool, CloseFromOneOfItsOwnTasksWaitsForTheOthersWithoutDeadlock) {
    // This clock is not moved, so close can return only because the other task ended, not because
    // its grace ran out.
    auto clock = std::make_shared<ManualClock>();
    auto pool = std::make_unique<ThreadPool>("pool-self-close", 3, ThreadPoolOptions{.clock = clock});
    Gate gate, after_close;
    std::atomic<bool> other_done{false}, close_returned{false}, tail_done{false}, other_done_at_return{false};
    std::atomic<bool> stop_seen_by_closer{false};
    pool->submit([&] {
        gate.wait();
        other_done = true;
    });
    pool->submit([&](std::stop_token stop) {
        pool->close();
        // Copied at the moment close returns; reading other_done later could not tell whether
        // close had really waited.
        other_done_at_return = other_done.load();
        stop_seen_by_closer = stop.stop_requested();
        close_returned = true;
        after_close.wait();  // the task goes on after its pool is closed
        tail_done = true;
    });
    ASSERT_TRUE(clock->wait_for_waiters(1));
    EXPECT_FALSE(close_returned.load()) << "the closing task waits for the other one";
    gate.open();
    ASSERT_TRUE(eventually([&] { return close_returned.load(); }));
    EXPECT_TRUE(other_done_at_return.load());
    EXPECT_TRUE(stop_seen_by_closer.load());
    // The closing task is still held at after_close here. A destructor that waited for it would
    // hang, since that gate opens only on the next line.
    pool.reset();  // the owner's own close must not wait for the task that closed the pool
    after_close.open();
    // The task works on this function's locals by reference, so the test has to wait for its last
    // write before it returns.
    EXPECT_TRUE(eventually([&] { return tail_done.load(); }));
}

TEST(ThreadPool, FailingTaskIsLoggedAndTheWorkerGoesOn) {
    velmora::testing::LogCapture log;
    {
        ThreadPool pool("pool-failure", 1);
        std::atomic<bool> next_ran{false};
        // With a single worker the second task has to follow the first, so its run shows that the
        // exception did not stop the pool.
        pool.submit([] { throw std::runtime_error("boom"); });
        pool.submit([&] { next_ran = true; });
        EXPECT_TRUE(eventually([&] { return next_ran.load(); }));
    }
    const auto record = log.find("Background task failed in pool-failure");
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record->trace.find("boom"), std::string::npos);
}

TEST(ThreadPool, WorkersStartWithTheTasksAndEndWhenIdle) {
    auto idle_clock = std::make_shared<ManualClock>();
    // Idle waits get a clock of their own, so workers can be expired without moving the clock that
    // times close.
    ThreadPool pool("pool-idle", 3, {.idle_timeout = 30s, .idle_clock = idle_clock});
    EXPECT_EQ(pool.threads(), 0u) << "no thread before the first task";

    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i)
        pool.submit([&] {
            gate.wait();
            ++done;
        });
    ASSERT_TRUE(eventually([&] { return pool.running() == 2; }));
    EXPECT_EQ(pool.threads(), 2u) << "one worker per task while all are busy";
    gate.open();
    ASSERT_TRUE(eventually([&] { return done.load() == 2; }));

    // Both idle now: a new task wakes one of them instead of starting a third.
    ASSERT_TRUE(idle_clock->wait_for_waiters(2));
    pool.submit([&] { ++done; });
    ASSERT_TRUE(eventually([&] { return done.load() == 3; }));
    EXPECT_EQ(pool.threads(), 2u);

    // The worker that took the third task begins a new idle wait. Both have to be waiting again
    // before time moves, or one would start its 30 s late and outlast the advances below.
    ASSERT_TRUE(idle_clock->wait_for_waiters(2));
    // 29 s is one short of the timeout, so both workers remain; the next second reaches exactly 30
    // s, which is enough to end them.
    idle_clock->advance(29s);
    EXPECT_EQ(pool.threads(), 2u);
    idle_clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle workers end after the timeout";

    // An emptied pool starts again with the next task.
    std::atomic<bool> later{false};
    ASSERT_TRUE(pool.submit([&] { later = true; }));
    ASSERT_TRUE(eventually([&] { return later.load(); }));
    EXPECT_EQ(pool.threads(), 1u);
    EXPECT_TRUE(pool.close());
    EXPECT_EQ(pool.threads(), 0u);
}
