#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "logging/thread_name.h"
#include "support/log_capture.h"
#include "support/gate.h"
#include "util/thread_pool.h"

using velmora::testing::eventually;
using velmora::testing::Gate;
using velmora::util::ThreadPool;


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
    ASSERT_TRUE(eventually([&] { return pool.running() == 3; }));
    EXPECT_EQ(pool.queued(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a fourth worker would start meanwhile
    EXPECT_EQ(peak.load(), 3);
    gate.open();
    ASSERT_TRUE(eventually([&] { return done.load() == 5; }));
    EXPECT_EQ(peak.load(), 3);
    std::lock_guard lock(names_mutex);
    for (const auto& name : names) EXPECT_EQ(name, "VelmoraBotCommand-pooltest");
}

TEST(ThreadPool, CloseCancelsQueuedTasksAndWaitsForRunningOnes) {
    ThreadPool pool("pool-close", 3);
    Gate gate;
    std::atomic<int> finished{0}, started{0};
    auto owner = std::make_shared<int>(0);  // stands for the bot the tasks work for
    for (int i = 0; i < 3; ++i)
        pool.submit([&, owner] {
            ++started;
            gate.wait();
            ++finished;
        });
    std::atomic<bool> queued_ran{false};
    for (int i = 0; i < 2; ++i) pool.submit([&queued_ran, owner] { queued_ran = true; });
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        pool.close();
        closed = true;
    });
    ASSERT_TRUE(eventually([&] { return pool.closed(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load()) << "close returned while tasks were still running";
    EXPECT_EQ(pool.queued(), 0u);
    gate.open();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(finished.load(), 3) << "close returned before the running tasks ended";
    EXPECT_FALSE(queued_ran.load());
    // Nothing of the pool holds the owner any more: neither the cancelled nor the finished tasks.
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_FALSE(pool.submit([&queued_ran] { queued_ran = true; }));
    pool.close();  // idempotent
    EXPECT_FALSE(queued_ran.load());
}

TEST(ThreadPool, CloseFromOneOfItsOwnTasksWaitsForTheOthersWithoutDeadlock) {
    auto pool = std::make_unique<ThreadPool>("pool-self-close", 3);
    Gate gate, after_close;
    std::atomic<bool> other_done{false}, close_returned{false}, tail_done{false}, other_done_at_return{false};
    pool->submit([&] {
        gate.wait();
        other_done = true;
    });
    pool->submit([&] {
        pool->close();
        other_done_at_return = other_done.load();
        close_returned = true;
        after_close.wait();  // the task goes on after its pool is closed
        tail_done = true;
    });
    ASSERT_TRUE(eventually([&] { return pool->closed(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(close_returned.load());
    gate.open();
    ASSERT_TRUE(eventually([&] { return close_returned.load(); }));
    EXPECT_TRUE(other_done_at_return.load());
    pool.reset();  // the owner's own close must not wait for the task that closed the pool
    after_close.open();
    EXPECT_TRUE(eventually([&] { return tail_done.load(); }));
}

TEST(ThreadPool, FailingTaskIsLoggedAndTheWorkerGoesOn) {
    velmora::testing::LogCapture log;
    {
        ThreadPool pool("pool-failure", 1);
        std::atomic<bool> next_ran{false};
        pool.submit([] { throw std::runtime_error("boom"); });
        pool.submit([&] { next_ran = true; });
        EXPECT_TRUE(eventually([&] { return next_ran.load(); }));
    }
    const auto record = log.find("Background task failed in pool-failure");
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record->trace.find("boom"), std::string::npos);
}
