/*
 * Checks volume scaling, volume fades, the bounded queue between decoder and send loop, and the
 * grid that says when the next block is due, all without an audio device. The helpers turn one
 * sample value into a whole block and read it back, so a block doubles as a recognisable token in
 * the queue tests. Expected gains are recomputed here from the curve (volume / 100) to the power
 * 2.2. The grid receives its times as arguments, so its test never waits for a real tick.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "playback/bot_player.h"
#include "playback/pcm.h"
#include "playback/send_grid.h"

namespace {

using namespace velmora::playback;

// Repeats one signed 16-bit sample through the block, low byte first. The cast to unsigned comes
// before the shift so that a negative value splits into its two's complement bytes: -200 is 0xFF38
// and is stored as 0x38, 0xFF.
PcmBlock block_of(std::int16_t value) {
    PcmBlock block{};
    for (std::size_t i = 0; i < block.size(); i += 2) {
        block[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF);
        block[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
    }
    return block;
}

// Reverses block_of for the first sample. The cast to 16 bits restores the sign: 0x38, 0xFF joins
// to 65336, which becomes -200.
std::int16_t first_sample(const PcmBlock& block) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(block[0] | (block[1] << 8)));
}

struct GainCase {
    double volume;
    std::int16_t input;
    std::int16_t expected;
};

TEST(PcmGain, ScalesByCurveRoundingDownAndSaturating) {
    // At volume 50 the gain is about 0.2176, so 10000 becomes 2176 but -10000 becomes -2177,
    // because rounding goes down and not towards zero. A negative volume has to be silence: the
    // curve itself has no real value for a negative base. At 150 the gain is about 2.44, which
    // takes 30000 far past the 16-bit range, so the result must stop at the limit and not wrap
    // round.
    const GainCase cases[] = {
        {100, 12345, 12345},  {0, 12345, 0},        {-5, -200, 0},
        {50, 10000, static_cast<std::int16_t>(std::floor(10000 * std::pow(0.5, 2.2)))},
        {50, -10000, static_cast<std::int16_t>(std::floor(-10000 * std::pow(0.5, 2.2)))},
        {75, 1000, static_cast<std::int16_t>(std::floor(1000 * std::pow(0.75, 2.2)))},
        {150, 30000, 32767},  {150, -30000, -32768},
    };
    for (const auto& c : cases) {
        PcmBlock block = block_of(c.input);
        apply_volume(block, c.volume);
        EXPECT_EQ(first_sample(block), c.expected) << "volume " << c.volume << " input " << c.input;
        // Every sample had the same input, so comparing whole blocks also catches an error in a
        // later position.
        EXPECT_EQ(block, block_of(c.expected));
    }
}

TEST(PcmGain, EverySampleValueRoundsDownInItsOwnLane) {
    // The sample values side by side, so that every lane is covered, in a length that is no multiple of any
    // vector width (the odd tail).
    std::vector<std::uint8_t> samples;
    // Stopping at 32764 gives 65533 samples, an odd number, so a vectorised loop has a remainder
    // to handle.
    for (int value = -32768; value <= 32764; ++value) {
        samples.push_back(static_cast<std::uint8_t>(value & 0xFF));
        samples.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    }
    for (double volume : {1.0, 37.0, 50.0, 99.5, 150.0}) {
        std::vector<std::uint8_t> scaled = samples;
        apply_volume(scaled, volume);
        std::vector<std::uint8_t> copied(samples.size());
        // The source has to stay unchanged here: the check below reads its inputs from it, and the
        // next volume scales it again.
        apply_volume(samples, copied, volume);
        EXPECT_EQ(copied, scaled) << "from one buffer into another as in place, volume " << volume;
        const double gain = std::pow(volume / 100.0, 2.2);
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            const auto in = static_cast<std::int16_t>(static_cast<std::uint16_t>(samples[i] | (samples[i + 1] << 8)));
            const auto out = static_cast<std::int16_t>(static_cast<std::uint16_t>(scaled[i] | (scaled[i + 1] << 8)));
            const auto expected = static_cast<std::int16_t>(std::clamp(std::floor(in * gain), -32768.0, 32767.0));
            if (out != expected) {
                ADD_FAILURE() << "volume " << volume << " sample " << in << ": " << out << " != " << expected;
                // One wrong sample is enough per volume; without the break a wrong gain could
                // report tens of thousands of failures.
                break;
            }
        }
    }
}

TEST(PcmGain, FullVolumePassesBytesUntouched) {
    PcmBlock block{};
    // The product wraps at 256 (i = 37 gives 259, stored as 3), so the bytes vary and even a
    // change of one unit in a sample would show.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    const PcmBlock original = block;
    apply_volume(block, 100);
    EXPECT_EQ(block, original);
}

struct FadeCase {
    double from, to;
    bool fading;
    double interval;
    int blocks;
};

// The expected counts fit distance times interval divided by 0.02, held between 3 and 15. From 100
// to 0 at 0.001 that is 0.1 / 0.02 = 5 blocks; from 50 to 100 at 0.01 it would be 25 and is cut to
// 15; from 50 to 51 it is below one and is raised to 3. With fading off the count is 0 and the
// first next() already gives the target.
TEST(PcmFade, LastsBetweenThreeAndFifteenBlocksAndLandsOnTarget) {
    const FadeCase cases[] = {{50, 100, true, 0.01, 15}, {50, 51, true, 0.01, 3}, {50, 100, false, 0.01, 0},
                              {100, 0, true, 0.001, 5}, {20, 30, true, 0.0001, 3}};
    for (const auto& c : cases) {
        VolumeFade fade{c.from, c.from, 0};
        fade.change(c.to, c.fading, c.interval);
        EXPECT_EQ(fade.blocks_remaining, c.blocks) << c.from << "->" << c.to;
        double previous = c.from;
        for (int i = 0; i < c.blocks; ++i) {
            const double v = fade.next();
            // A fade may repeat a value but must not turn back on its way to the target.
            EXPECT_TRUE(c.to > c.from ? v >= previous : v <= previous);
            previous = v;
        }
        EXPECT_DOUBLE_EQ(fade.next(), c.to);
    }
}

TEST(DecodeQueue, BoundedFifoGivesBackPressure) {
    DecodeQueue queue(3);
    EXPECT_TRUE(queue.push(block_of(1), std::chrono::milliseconds(0)));
    EXPECT_TRUE(queue.push(block_of(2), std::chrono::milliseconds(0)));
    // An end marker takes up a slot like a block, so this third push fills the queue and the next
    // one times out.
    EXPECT_TRUE(queue.push(EndMarker{7}, std::chrono::milliseconds(0)));
    EXPECT_FALSE(queue.push(block_of(4), std::chrono::milliseconds(1)));
    EXPECT_EQ(first_sample(std::get<PcmBlock>(*queue.pop(std::chrono::milliseconds(0)))), 1);
    EXPECT_TRUE(queue.push(block_of(4), std::chrono::milliseconds(0)));
    EXPECT_EQ(first_sample(std::get<PcmBlock>(*queue.pop(std::chrono::milliseconds(0)))), 2);
    EXPECT_EQ(std::get<EndMarker>(*queue.pop(std::chrono::milliseconds(0))).code, 7);
    EXPECT_EQ(first_sample(std::get<PcmBlock>(*queue.pop(std::chrono::milliseconds(0)))), 4);
    EXPECT_FALSE(queue.pop(std::chrono::milliseconds(1)).has_value());

    // The send loop's pop copies a block into its own buffer and reports the end marker.
    PcmBlock held = block_of(3);
    std::optional<EndMarker> end;
    EXPECT_FALSE(queue.try_pop_into(held, end));
    ASSERT_TRUE(queue.push(block_of(5), std::chrono::milliseconds(0)));
    ASSERT_TRUE(queue.push(EndMarker{9}, std::chrono::milliseconds(0)));
    ASSERT_TRUE(queue.try_pop_into(held, end));
    EXPECT_FALSE(end);
    EXPECT_EQ(held, block_of(5));
    ASSERT_TRUE(queue.try_pop_into(held, end));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 9);
    // The send loop can therefore go on using the last block it held after the stream has ended.
    EXPECT_EQ(held, block_of(5)) << "an end marker leaves the buffer alone";
    EXPECT_FALSE(queue.try_pop_into(held, end));
}

TEST(DecodeQueue, ProducerWakesForTheRoomItAskedAndClosingReleasesIt) {
    DecodeQueue queue(4);
    std::vector<std::uint8_t> three(3 * BLOCK_BYTES);
    for (std::size_t b = 0; b < 3; ++b) std::copy_n(block_of(static_cast<std::int16_t>(b + 1)).begin(), BLOCK_BYTES,
                                                     three.begin() + static_cast<long>(b * BLOCK_BYTES));
    EXPECT_EQ(queue.push_blocks(three, std::chrono::milliseconds(0)), 3u);
    EXPECT_FALSE(queue.wait_for_room(2, std::chrono::milliseconds(0)));
    // One slot of four was free, so the queue now holds 1, 2, 3, 1 and the caller keeps the two
    // blocks that were not taken.
    EXPECT_EQ(queue.push_blocks(three, std::chrono::milliseconds(1)), 1u) << "only what fits";

    // A producer that wants three free slots is woken by the pop that frees the third.
    std::promise<bool> room;
    // The result is the same whether the thread starts waiting before or after the pops, since the
    // room is there in the end and nobody takes it away.
    std::thread producer([&] { room.set_value(queue.wait_for_room(3, std::chrono::seconds(60))); });
    for (int expected : {1, 2, 3})
        EXPECT_EQ(first_sample(std::get<PcmBlock>(*queue.pop(std::chrono::milliseconds(0)))), expected);
    EXPECT_TRUE(room.get_future().get());
    producer.join();

    // Closing ends a producer's wait at once, and nothing is taken any more.
    ASSERT_EQ(queue.push_blocks(three, std::chrono::milliseconds(0)), 3u);
    std::promise<bool> refused;
    // Four free slots would need an empty queue and nothing is popped here, so only close() can
    // end this wait before its 60 seconds.
    std::thread waiting([&] { refused.set_value(queue.wait_for_room(4, std::chrono::seconds(60))); });
    queue.close();
    EXPECT_FALSE(refused.get_future().get());
    waiting.join();
    EXPECT_TRUE(queue.closed());
    EXPECT_FALSE(queue.push(EndMarker{0}, std::chrono::milliseconds(0)));
    EXPECT_EQ(queue.push_blocks(three, std::chrono::milliseconds(0)), 0u);
    EXPECT_EQ(queue.size(), 4u) << "what was queued can still be taken";
}

// After a block went out late at `now`: how many more the grid has due at once (sent back to back).
int due_at_once(SendGrid& grid, std::chrono::steady_clock::time_point now) {
    // Each call to after_block counts as one block sent, so this moves the grid on. With the block
    // due at 20 ms sent at 200 ms, the calls return 40, 60 and so on up to 200, which are nine due
    // times, and then 220 ends the loop. A time equal to `now` counts as due.
    int count = 0;
    while (grid.after_block(now) <= now) ++count;
    return count;
}

TEST(SendGrid, CatchesUpAtMostTheCapAfterAStallAndNeverBurstsAfterAPause) {
    using namespace std::chrono_literals;
    constexpr int CAP = SendGrid::MAX_CATCH_UP_BLOCKS;
    // Starting exactly on a tick makes the due times exact multiples of 20 ms from here.
    const auto start = PcmPacer::nearest_tick(std::chrono::steady_clock::now());
    struct Case {
        const char* what;
        std::chrono::milliseconds late;  // when the block due at start + 20 ms goes out
        bool paused;
        int at_once;
    };
    const Case cases[] = {
        {"on time", 20ms, false, 0},
        {"a short stall is caught up", 200ms, false, 9},
        {"a stall that just fits the cap", 20ms * (CAP + 1), false, CAP},
        {"one block more than the cap", 20ms * (CAP + 2), false, CAP},
        {"a long stall", 2000ms, false, CAP},
        {"resumed after a pause", 5000ms, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SendGrid grid;
        EXPECT_EQ(grid.after_block(start), start + 20ms);
        // Restarting drops the old schedule, so the five seconds of pause do not count as blocks
        // owed.
        if (c.paused) grid.restart();
        const auto now = start + c.late;
        EXPECT_EQ(due_at_once(grid, now), c.at_once);
        // Then one block per tick of the grid.
        const auto next = grid.after_block(now);
        // Blocks beyond the cap are given up for good: if the grid still owed them, the spacing
        // would not be back to one tick here.
        EXPECT_EQ(grid.after_block(next) - next, 20ms);
    }
}

}  // namespace
