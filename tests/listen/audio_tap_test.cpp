// The ring between the pacing thread and the listening encoder.

#include "listen/audio_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace velmora::testing {
namespace {

using listen::AudioTap;

AudioTap::Block tap_block_of(std::uint8_t value) {
    AudioTap::Block block;
    block.fill(value);
    return block;
}

TEST(AudioTap, KeepsOrderDropsWhenFullAndIgnoresWhileInactive) {
    AudioTap tap;
    tap.offer(tap_block_of(1));
    EXPECT_EQ(tap.size(), 0u) << "nobody listens: nothing is kept";

    tap.set_active(true);
    for (int i = 0; i < 30; ++i) tap.offer(tap_block_of(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(tap.size(), AudioTap::CAPACITY);
    EXPECT_EQ(tap.dropped(), 30 - AudioTap::CAPACITY) << "the newest blocks are dropped, the ring never grows";

    AudioTap::Block out;
    for (std::size_t i = 0; i < AudioTap::CAPACITY; ++i) {
        ASSERT_TRUE(tap.take(out));
        EXPECT_EQ(out, tap_block_of(static_cast<std::uint8_t>(i)));
    }
    EXPECT_FALSE(tap.take(out));

    // A short block is padded with silence; room made by taking is used again.
    const std::vector<std::uint8_t> short_block(100, 9);
    tap.offer(short_block);
    ASSERT_TRUE(tap.take(out));
    EXPECT_EQ(out[99], 9);
    EXPECT_EQ(out[100], 0);
    EXPECT_EQ(out.back(), 0);

    tap.offer(tap_block_of(5));
    tap.offer(tap_block_of(6));
    tap.drain();
    EXPECT_EQ(tap.size(), 0u);
    EXPECT_FALSE(tap.take(out));
}

// Every word of the block holds its number.
AudioTap::Block tap_numbered_block(std::uint32_t number) {
    AudioTap::Block block;
    for (std::size_t i = 0; i < block.size(); i += 4) std::memcpy(block.data() + i, &number, 4);
    return block;
}

// The producer runs flat out against a consumer that takes when it can: every block arrives whole and in order, the
// producer is never held back (it only drops), and nothing is lost that the ring had room for.
TEST(AudioTap, OneProducerOneConsumerNeverTearNorReorder) {
    AudioTap tap;
    tap.set_active(true);
    constexpr std::uint32_t BLOCKS = 20000;
    std::atomic<bool> produced{false};
    std::thread producer([&] {
        for (std::uint32_t i = 1; i <= BLOCKS; ++i) tap.offer(tap_numbered_block(i));
        produced = true;
    });
    std::uint64_t taken = 0;
    std::uint32_t last = 0;
    bool whole = true, ordered = true;
    AudioTap::Block out;
    while (!produced || tap.size() > 0) {
        if (!tap.take(out)) {
            std::this_thread::yield();
            continue;
        }
        ++taken;
        std::uint32_t number = 0;
        std::memcpy(&number, out.data(), 4);
        whole = whole && out == tap_numbered_block(number);
        ordered = ordered && number > last;
        last = number;
    }
    producer.join();
    EXPECT_TRUE(whole) << "a block was read while being written";
    EXPECT_TRUE(ordered);
    EXPECT_EQ(taken + tap.dropped(), BLOCKS);
}

}  // namespace
}  // namespace velmora::testing
