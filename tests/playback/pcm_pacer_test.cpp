// The shared pacer: steps run when they ask, streams that share the grid share a wake-up, a failing step leaves the
// others running, and a pacer that ends drops what it still holds.
#include "playback/pcm_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <vector>

namespace velmora::playback {
namespace {

using namespace std::chrono_literals;
using Clock = PcmPacer::Clock;

// Records when a task was called for which tick; it asks for consecutive ticks and ends after `steps` calls.
struct Recording {
    std::mutex mutex;
    std::map<Clock::time_point, Clock::time_point> call_for_tick;
    Clock::time_point due{};
    int calls = 0;
    std::promise<void> finished;
};

PcmPacer::Step on_grid(Recording& recording, int steps) {
    return [&recording, steps](Clock::time_point now) -> std::optional<Clock::time_point> {
        std::lock_guard lock(recording.mutex);
        if (recording.calls++ > 0) recording.call_for_tick[recording.due] = now;
        if (recording.calls == steps) {
            recording.finished.set_value();
            return std::nullopt;
        }
        recording.due =
            recording.calls == 1 ? PcmPacer::nearest_tick(now) + PcmPacer::TICK : recording.due + PcmPacer::TICK;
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

TEST(PcmPacer, TasksStartedApartAreServedOnTheSameTicks) {
    PcmPacer pacer;
    Recording first, second;
    pacer.add(on_grid(first, 12));
    std::this_thread::sleep_for(7ms);
    pacer.add(on_grid(second, 10));
    ASSERT_EQ(first.finished.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.finished.get_future().wait_for(5s), std::future_status::ready);
    // No call comes before its tick, and a tick both tasks are due on is served by one wake-up: the two calls lie
    // together (a preemption between them may part one pair now and then).
    int shared = 0, together = 0;
    for (const auto* recording : {&first, &second})
        for (const auto& [tick, at] : recording->call_for_tick) EXPECT_GE(at, tick);
    for (const auto& [tick, at] : second.call_for_tick) {
        auto other = first.call_for_tick.find(tick);
        if (other == first.call_for_tick.end()) continue;
        ++shared;
        const auto apart = at > other->second ? at - other->second : other->second - at;
        if (apart < 1ms) ++together;
    }
    EXPECT_GE(shared, 8);
    EXPECT_GE(together, shared - 2);
}

TEST(PcmPacer, StepsAskingAgainAtOnceRunBackToBackAndAFailingStepEndsAlone) {
    PcmPacer pacer;
    std::atomic<int> calls{0};
    std::promise<void> done;
    pacer.add([&](Clock::time_point now) -> std::optional<Clock::time_point> {
        if (++calls == 20) {
            done.set_value();
            return std::nullopt;
        }
        return now;
    });
    pacer.add([](Clock::time_point) -> std::optional<Clock::time_point> { throw std::runtime_error("falha"); });
    ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(calls.load(), 20);
    for (int i = 0; i < 200 && pacer.waiting() > 0; ++i) std::this_thread::sleep_for(1ms);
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
