/*
 * Checks a timer that runs named tasks on one background thread, with a manual clock in place of
 * real time. A test schedules tasks, moves the clock to their deadlines and polls for what they
 * recorded, since they run on the timer's thread and not inside advance. The thread exists only
 * while something is scheduled, which is checked from outside through the system's thread list.
 * Cancelling, stopping and a task's failure are covered as well, and so is the choice between the
 * process-wide timer and an own one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/thread_name.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "util/clock.h"
#include "util/timer.h"

using namespace std::chrono_literals;
using velmora::testing::eventually;
using velmora::util::ManualClock;
using velmora::util::Timer;

namespace {

// Threads of this process named `name` (the system's name, at most 15 bytes).
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread may end between the listing and this read. The line then stays empty and is not
        // counted.
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name ? 1 : 0;
    }
    return count;
}

// A timer on a manual clock and what its tasks saw: their label, the thread name they ran under and
// the clock's time then.
struct TimerFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The clock has to be declared before the timer, whose initializer uses it.
    Timer timer{"VelmoraBotTimer", clock};
    std::mutex mutex;
    std::vector<std::string> ran;

    Timer::Task record(const std::string& label) {
        return [this, label] {
            std::lock_guard lock(mutex);
            // Pairing the label with the current thread name shows that the task ran under the
            // name it was scheduled with, as in "a@tarefa-a".
            ran.push_back(label + "@" + velmora::logging::thread_name());
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return ran;
    }
};

}  // namespace

TEST(Timer, RunsTasksInDeadlineOrderAtTheirDeadlinesUnderTheirNames) {
    TimerFixture f;
    const auto start = f.clock->now();
    f.timer.schedule_at(start + 20s, "tarefa-c", f.record("c"));
    f.timer.schedule_at(start + 10s, "tarefa-a", f.record("a"));
    f.timer.schedule_at(start + 10s, "tarefa-b", f.record("b"));  // same deadline: after a
    EXPECT_EQ(f.timer.pending(), 3u);

    ASSERT_TRUE(f.clock->wait_for_waiters(1));
    // The clock goes to 9 s, 9.5 s, 10 s and 20 s. Task 0 is due at 9.5 s, a and b at 10 s and c
    // at 20 s, so the number of finished tasks goes 0, 1, 3, 4.
    f.clock->advance(9s);
    EXPECT_TRUE(f.seen().empty());
    // An earlier deadline scheduled while the thread waits for a later one is not held back by it.
    f.timer.schedule_after(500ms, "tarefa-0", f.record("0"));
    f.clock->advance(500ms);
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 1; }));
    f.clock->advance(500ms);
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 3; }));
    f.clock->advance(10s);
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 4; }));
    EXPECT_EQ(f.seen(), (std::vector<std::string>{"0@tarefa-0", "a@tarefa-a", "b@tarefa-b", "c@tarefa-c"}));
    EXPECT_EQ(f.timer.pending(), 0u);
    // With nothing scheduled nothing waits on the clock: no wake-up while it moves.
    ASSERT_TRUE(eventually([&] { return f.clock->waiters() == 0; }));
}

TEST(Timer, KeepsNoThreadWhileNothingIsScheduledAndStartsOneForTheNextTask) {
    auto clock = std::make_shared<ManualClock>();
    // The name has 14 bytes, within the system's 15, so it is not cut short and can be compared
    // whole.
    Timer timer("VelmoraIdleTmr", clock);
    std::atomic<int> ran{0};
    EXPECT_EQ(threads_named("VelmoraIdleTmr"), 0);
    for (int round = 1; round <= 2; ++round) {
        // The task bears the timer's own name, so the thread is counted whether it is waiting or
        // running the task.
        timer.schedule_after(1s, "VelmoraIdleTmr", [&] { ++ran; });
        ASSERT_TRUE(clock->wait_for_waiters(1));
        EXPECT_EQ(threads_named("VelmoraIdleTmr"), 1);
        clock->advance(1s);
        ASSERT_TRUE(eventually([&] { return ran == round; }));
        // The last task done, the thread ends on its own; the next schedule starts another.
        ASSERT_TRUE(eventually([&] { return threads_named("VelmoraIdleTmr") == 0; })) << round;
    }
}

TEST(Timer, CancelledTasksNeverRunAndReleaseTheirCaptures) {
    TimerFixture f;
    auto owner = std::make_shared<int>(0);
    const Timer::Id kept = f.timer.schedule_after(5s, "mantida", f.record("mantida"));
    const Timer::Id dropped = f.timer.schedule_after(5s, "cancelada", [owner, &f] { f.record("cancelada")(); });
    EXPECT_NE(kept, dropped);
    EXPECT_TRUE(f.timer.cancel(dropped));
    EXPECT_FALSE(f.timer.cancel(dropped)) << "cancelled once";
    // Checked without polling: cancel has to have destroyed the task, and its copy of owner, by
    // the time it returns.
    EXPECT_EQ(owner.use_count(), 1);
    f.clock->advance(5s);
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 1; }));
    EXPECT_EQ(f.seen().front(), "mantida@mantida");
    EXPECT_FALSE(f.timer.cancel(kept)) << "a task that ran cannot be cancelled";
}

TEST(Timer, StopDropsWhatIsScheduledRefusesMoreAndMayComeFromATask) {
    auto clock = std::make_shared<ManualClock>();
    auto timer = std::make_shared<Timer>("VelmoraBotTimer", clock);
    auto owner = std::make_shared<int>(0);
    timer->schedule_after(1h, "tarde", [owner] {});
    std::atomic<bool> stopped_inside{false};
    // The task holds a share of the timer, which keeps the timer alive while its own task stops
    // it.
    timer->schedule_after(1s, "parar", [timer, &stopped_inside] {
        timer->stop();  // a task stops its own timer: no wait for itself
        stopped_inside = true;
    });
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return stopped_inside.load(); }));
    // The task due in an hour is gone too, although its deadline was far from reached.
    EXPECT_EQ(timer->pending(), 0u);
    EXPECT_TRUE(eventually([&] { return owner.use_count() == 1; })) << "dropped tasks release their captures";
    // An id of 0 reports that the task was refused.
    EXPECT_EQ(timer->schedule_after(1s, "depois", [] {}), 0u);
    timer->stop();  // repeatable
}

TEST(Timer, AFailingTaskIsLoggedAndLaterTasksStillRun) {
    velmora::testing::LogCapture log;
    TimerFixture f;
    f.timer.schedule_after(1s, "VelmoraBotMenuExpiry-x", [] { throw std::runtime_error("boom"); });
    f.timer.schedule_after(2s, "depois", f.record("depois"));
    // One jump makes both tasks due. Deadline order puts the failing one first, so the record of
    // the second shows that the exception did not end the timer's work.
    f.clock->advance(2s);
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 1; }));
    const auto record = log.find("Timer task failed in VelmoraBotMenuExpiry-x");
    ASSERT_TRUE(record.has_value());
    // The failure is logged while the thread still bears the task's name. The name has 22 bytes,
    // more than the system keeps, so the record must take it from the logger's own copy.
    EXPECT_EQ(record->thread, "VelmoraBotMenuExpiry-x");
    EXPECT_NE(record->trace.find("boom"), std::string::npos);
}

TEST(Timer, TheSteadyClockSharesTheProcessTimerAndOtherClocksGetTheirOwn) {
    // Starts with the opposite of the expected answer, so the check fails if for_clock leaves it
    // unset; the second call likewise has to turn it from false to true.
    bool owned = true;
    auto shared = Timer::for_clock(velmora::util::steady_clock(), owned);
    EXPECT_FALSE(owned);
    EXPECT_EQ(shared, Timer::shared());
    auto manual = Timer::for_clock(std::make_shared<ManualClock>(), owned);
    EXPECT_TRUE(owned);
    EXPECT_NE(manual, shared);
    // A timer that the caller owns is the caller's to stop, while the shared one is left running
    // for the rest of the process.
    manual->stop();
}
