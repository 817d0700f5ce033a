// The shared pacer: steps run when they ask, streams that share the grid share a wake-up, a failing step leaves the
// others running, and a pacer that ends drops what it still holds.
#include "playback/pcm_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace velmora::playback {
namespace {

using namespace std::chrono_literals;
using Clock = PcmPacer::Clock;

// Records every call of a task: the time it was called at and the tick it had asked for. It asks for
// consecutive ticks of the grid and ends after `steps` calls.
struct Recording {
    struct Call {
        Clock::time_point at;
        Clock::time_point due;  // the time the previous call asked for; min() for the first call
    };
    std::mutex mutex;
    std::condition_variable called;
    std::vector<Call> calls;
    Clock::time_point due = Clock::time_point::min();

    // Waits (in real time, bounded only so that a broken pacer cannot hang the test) for `count` calls.
    bool wait_calls(std::size_t count) {
        std::unique_lock lock(mutex);
        return called.wait_for(lock, 10s, [&] { return calls.size() >= count; });
    }
    std::vector<Call> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

PcmPacer::Step on_grid(Recording& recording, int steps) {
    return [&recording, steps](Clock::time_point now) -> std::optional<Clock::time_point> {
        std::lock_guard lock(recording.mutex);
        recording.calls.push_back({now, recording.due});
        recording.called.notify_all();
        if (recording.calls.size() == static_cast<std::size_t>(steps)) return std::nullopt;
        recording.due = recording.calls.size() == 1 ? PcmPacer::nearest_tick(now) + PcmPacer::TICK
                                                    : recording.due + PcmPacer::TICK;
        return recording.due;
    };
}

TEST(PcmPacer, NearestTickRoundsToTheSharedGrid) {
    const auto tick = PcmPacer::nearest_tick(Clock::now());
    EXPECT_EQ(tick.time_since_epoch() % PcmPacer::TICK, Clock::duration::zero());
    EXPECT_EQ(PcmPacer::nearest_tick(tick + 9ms), tick);
    EXPECT_EQ(PcmPacer::nearest_tick(tick - 9ms), tick);
    EXPECT_EQ(PcmPacer::nearest_tick(tick + 11ms), tick + PcmPacer::TICK);
}

TEST(PcmPacer, TasksStartedApartAreServedTogetherOnTheSharedTicks) {
    auto clock = std::make_shared<util::ManualClock>();
    const auto grid = PcmPacer::nearest_tick(clock->now());
    ASSERT_TRUE(clock->now() == grid) << "the manual clock starts on a tick";
    PcmPacer pacer(clock);
    Recording first, second;
    // Started 3 ms and 9 ms past a tick: both round to it and ask for the next one.
    clock->advance(3ms);
    pacer.add(on_grid(first, 9));
    ASSERT_TRUE(first.wait_calls(1));
    clock->advance(6ms);
    pacer.add(on_grid(second, 9));
    ASSERT_TRUE(second.wait_calls(1));
    // Time moves only here, one tick at a time once both calls of the tick came, so every call shows the
    // time it was made at: a call before its tick would show an earlier time than it asked for.
    clock->advance(11ms);
    for (std::size_t tick = 1; tick <= 8; ++tick) {
        ASSERT_TRUE(first.wait_calls(tick + 1)) << tick;
        ASSERT_TRUE(second.wait_calls(tick + 1)) << tick;
        if (tick < 8) clock->advance(PcmPacer::TICK);
    }
    const auto a = first.snapshot(), b = second.snapshot();
    ASSERT_EQ(a.size(), 9u);
    ASSERT_EQ(b.size(), 9u);
    // Milliseconds past the first tick.
    auto past = [&](Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - grid).count();
    };
    EXPECT_EQ(past(a[0].at), 3);
    EXPECT_EQ(past(b[0].at), 9);
    for (std::size_t tick = 1; tick <= 8; ++tick) {
        const auto expected = 20 * static_cast<long long>(tick);
        EXPECT_EQ(past(a[tick].due), expected) << tick;
        EXPECT_EQ(past(b[tick].due), expected) << tick;
        EXPECT_EQ(past(a[tick].at), expected) << tick;
        EXPECT_EQ(past(b[tick].at), expected) << tick;
    }
}

TEST(PcmPacer, OnTheSteadyClockNoStepRunsBeforeItsTick) {
    // The program's pacer, on real time: a step may come late on a busy machine, never early.
    PcmPacer pacer;
    Recording recording;
    pacer.add(on_grid(recording, 6));
    ASSERT_TRUE(recording.wait_calls(6));
    const auto calls = recording.snapshot();
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].at, calls[i].due) << i;
        EXPECT_EQ(calls[i].due.time_since_epoch() % PcmPacer::TICK, Clock::duration::zero()) << i;
        if (i > 1) {
            EXPECT_EQ(calls[i].due - calls[i - 1].due, PcmPacer::TICK) << i;
        }
    }
}

TEST(PcmPacer, StepsAskingAgainAtOnceRunBackToBackAndAFailingStepEndsAlone) {
    // Time stands still: a step that asks for "now" is due again at once, on every pass.
    auto clock = std::make_shared<util::ManualClock>();
    PcmPacer pacer(clock);
    std::atomic<int> failing_calls{0};
    // Added first, so it is called before the other task's first step.
    pacer.add([&](Clock::time_point) -> std::optional<Clock::time_point> {
        ++failing_calls;
        throw std::runtime_error("falha");
    });
    std::atomic<int> calls{0};
    std::promise<void> done;
    pacer.add([&](Clock::time_point now) -> std::optional<Clock::time_point> {
        if (++calls == 20) {
            done.set_value();
            return std::nullopt;
        }
        return now;
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(calls.load(), 20);
    EXPECT_EQ(failing_calls.load(), 1);
    EXPECT_EQ(pacer.waiting(), 0u);
}

TEST(PcmPacer, AnEndingPacerDropsItsWaitingTasks) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        PcmPacer pacer;
        std::promise<void> called;
        pacer.add([held = std::move(held), &called](Clock::time_point now) -> std::optional<Clock::time_point> {
            if (*held == 0) called.set_value();
            ++*held;
            return now + 1h;
        });
        ASSERT_EQ(called.get_future().wait_for(2s), std::future_status::ready);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmora::playback
