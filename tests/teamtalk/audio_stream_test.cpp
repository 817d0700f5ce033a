// Stream ids, sample indexes, refusals and the buffers kept for the library.

#include "teamtalk/audio_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "support/log_capture.h"
#include "teamtalk/mock_instance.h"

namespace {

using namespace velmora::teamtalk;
using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;

// 20 ms at 48 kHz; with two channels of 16-bit samples a block takes 960 * 4 = 3840 bytes.
constexpr int SAMPLES = 960;

// One call of insert_audio_block. The null block that ends a stream is recorded as {0, 0, true},
// so it takes a place in the sequence too.
struct Seen {
    int stream_id;
    std::uint32_t sample_index;
    bool end;
};

class AudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ON_CALL(instance, insert_audio_block(_)).WillByDefault(Invoke([this](const sdk::AudioBlock* block) {
            if (!block) {
                seen.push_back({0, 0, true});
                return true;
            }
            // Recorded before the answer is chosen, so refused offers appear here and in pointers
            // as well.
            seen.push_back({block->stream_id, block->sample_index, false});
            pointers.push_back(block->raw_audio);
            EXPECT_EQ(block->stream_types, sdk::STREAMTYPE_VOICE);
            EXPECT_EQ(block->samples, SAMPLES);
            bool accept = answers.empty() || answers.front();
            // Each scripted answer serves one block; once the list runs out, blocks are accepted
            // again.
            if (!answers.empty()) answers.erase(answers.begin());
            return accept;
        }));
        pcm.assign(SAMPLES * 4, 0);
    }

    // Refills the shared buffer with one byte value, so a test can later tell by its content which
    // offer a kept block came from.
    bool offer(std::uint8_t fill = 0) {
        std::fill(pcm.begin(), pcm.end(), fill);
        return stream.insert(instance, pcm, 48000, 2, SAMPLES);
    }

    NiceMock<velmora::testing::MockInstance> instance;
    AudioStream stream;
    std::vector<std::uint8_t> pcm;
    std::vector<bool> answers;  // the library's next answers (accept when empty)
    std::vector<Seen> seen;
    std::vector<const void*> pointers;
};

// Three blocks, an end and one more block make five calls: indexes 0, 960 and 1920, the null
// block, then id 2 from index 0.
TEST_F(AudioStreamTest, two_streams_number_blocks_and_positions) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(offer());
    EXPECT_TRUE(stream.end(instance));
    ASSERT_TRUE(offer());
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].stream_id, 1);
    EXPECT_EQ(seen[0].sample_index, 0u);
    EXPECT_EQ(seen[1].sample_index, 960u);
    EXPECT_EQ(seen[2].sample_index, 1920u);
    EXPECT_TRUE(seen[3].end);
    EXPECT_EQ(seen[4].stream_id, 2);
    EXPECT_EQ(seen[4].sample_index, 0u);
    // Four blocks were accepted in all, but the count starts over with each stream, leaving the
    // one of stream 2.
    EXPECT_EQ(stream.accepted(), 1u);
}

// A refusal must not advance the position: the calls carry 0, 960, 960, 960, and the accepted
// third try moves the next block to 1920.
TEST_F(AudioStreamTest, a_refused_block_is_offered_again_with_the_same_index) {
    ASSERT_TRUE(offer());
    answers = {false, false, true};
    EXPECT_FALSE(offer(7));
    EXPECT_FALSE(offer(7));
    EXPECT_TRUE(offer(7));
    EXPECT_EQ(seen[1].sample_index, 960u);
    EXPECT_EQ(seen[2].sample_index, 960u);
    EXPECT_EQ(seen[3].sample_index, 960u);
    EXPECT_TRUE(offer());
    EXPECT_EQ(seen[4].sample_index, 1920u);
    EXPECT_EQ(stream.refused(), 2u);
    EXPECT_EQ(stream.accepted(), 3u);
}

TEST_F(AudioStreamTest, refused_retries_keep_one_copy_per_block_and_the_ring_holds_256) {
    ASSERT_TRUE(offer(1));
    // As many refusals as offers below, so the list is empty afterwards and the next offer is
    // accepted.
    answers.assign(300, false);
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(offer(2));
    EXPECT_EQ(stream.buffered_blocks(), 1u);  // the refused block was never kept
    ASSERT_TRUE(offer(2));
    EXPECT_EQ(stream.buffered_blocks(), 2u);

    // The block handed to the library is a private copy: changing the caller's buffer does not touch it.
    const auto* kept = static_cast<const std::uint8_t*>(pointers.back());
    std::fill(pcm.begin(), pcm.end(), 9);
    EXPECT_EQ(kept[0], 2);

    // Of 300 accepted blocks the last 256 stay alive, each in its own buffer, and still hold their data.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(offer(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(stream.buffered_blocks(), AudioStream::RING_SIZE);
    // A set drops duplicates, so 256 entries prove that no two of the last blocks share a buffer.
    std::set<const void*> recent(pointers.end() - 256, pointers.end());
    EXPECT_EQ(recent.size(), 256u);
    // Offer 44 is the oldest of the last 256 (300 - 256); pointers before it may be dangling and
    // are not read. Fill values wrap at 256, so offer 299 holds 43.
    for (int i = 44; i < 300; ++i) {
        const auto* data = static_cast<const std::uint8_t*>(pointers[pointers.size() - 300 + static_cast<std::size_t>(i)]);
        ASSERT_EQ(data[0], static_cast<std::uint8_t>(i)) << i;
    }
    stream.end(instance);
    EXPECT_EQ(stream.buffered_blocks(), 0u);
}

TEST_F(AudioStreamTest, sample_index_wraps_modulo_2_pow_32) {
    // 2^32 samples at 48 kHz: the counter wraps after about 24.8 hours of one stream.
    stream.position_for_test(5, 4294967296u - 480u);
    ASSERT_TRUE(offer());
    ASSERT_TRUE(offer());
    // The start lies 480 samples before the wrap: 4294966816 + 960 leaves 480, and the second
    // block moves the position to 1440.
    EXPECT_EQ(seen[0].sample_index, 4294966816u);
    EXPECT_EQ(seen[1].sample_index, 480u);
    EXPECT_EQ(stream.sample_index(), 1440u);
    EXPECT_EQ(seen[1].stream_id, 5);
}

TEST_F(AudioStreamTest, stream_id_wraps_to_one_and_reset_starts_over) {
    // After the largest id comes 1, not 0.
    stream.position_for_test(AudioStream::MAX_STREAM_ID, 960);
    stream.end(instance);
    EXPECT_EQ(stream.stream_id(), 1);
    EXPECT_EQ(stream.sample_index(), 0u);

    stream.position_for_test(42, 96000);
    ASSERT_TRUE(offer());
    // Unlike end, which moves on to the next id, reset goes back to stream 1 whatever the id was.
    stream.reset();
    EXPECT_EQ(stream.stream_id(), 1);
    EXPECT_EQ(stream.sample_index(), 0u);
    EXPECT_EQ(stream.buffered_blocks(), 0u);
    EXPECT_EQ(stream.accepted(), 0u);
}

TEST_F(AudioStreamTest, refusals_are_logged_at_the_first_and_every_500th) {
    velmora::testing::LogCapture log;
    answers.assign(1000, false);
    for (int i = 0; i < 1000; ++i) offer();
    const auto lines = log.matching("TeamTalk recusou bloco PCM");
    ASSERT_EQ(lines.size(), 3u);
    // The trailing space matters: without it "recusados=1" would also match the line for 1000.
    EXPECT_NE(lines[0].find("recusados=1 "), std::string::npos);
    EXPECT_NE(lines[1].find("recusados=500 "), std::string::npos);
    EXPECT_NE(lines[2].find("recusados=1000 "), std::string::npos);

    ASSERT_TRUE(offer());
    ASSERT_TRUE(offer());
    EXPECT_EQ(log.count("Primeiro bloco PCM aceito pelo TeamTalk: stream_id=1 sample_rate=48000 channels=2 samples=960"), 1u);
}

TEST_F(AudioStreamTest, a_block_that_does_not_hold_what_it_claims_is_refused_unread) {
    velmora::testing::LogCapture log;
    struct Case {
        const char* name;
        std::size_t bytes;
        int channels;
        int samples;
    };
    const Case cases[] = {
        {"one sample short", SAMPLES * 4 - 2, 2, SAMPLES},
        {"one byte short", SAMPLES * 4 - 1, 2, SAMPLES},
        {"longer than claimed", SAMPLES * 4 + 2, 2, SAMPLES},
        {"stereo samples claimed for a mono block", SAMPLES * 2, 2, SAMPLES},
        {"empty", 0, 2, SAMPLES},
        {"no samples", 0, 2, 0},
        {"negative samples", SAMPLES * 4, 2, -SAMPLES},
        {"no channels", SAMPLES * 4, 0, SAMPLES},
        {"overflowing claim", SAMPLES * 4, 2147483647, 2147483647},
    };
    // Overrides the accepting default for the loop. It is cleared afterwards, since the mono block
    // further down has to reach the mock.
    EXPECT_CALL(instance, insert_audio_block(_)).Times(0);
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> block(c.bytes, 5);
        EXPECT_FALSE(stream.insert(instance, block, 48000, c.channels, c.samples)) << c.name;
    }
    ::testing::Mock::VerifyAndClearExpectations(&instance);
    EXPECT_EQ(stream.refused(), 0u);  // the library refused nothing
    EXPECT_EQ(stream.sample_index(), 0u);
    // Nine wrong blocks but one line: the warning is given once per stream.
    EXPECT_EQ(log.count("Bloco PCM recusado antes do TeamTalk"), 1u);

    // A whole mono block passes, and the next stream logs a wrong block again.
    std::vector<std::uint8_t> mono(SAMPLES * 2, 0);
    // One channel needs 960 * 2 = 1920 bytes, which is exactly what the buffer holds.
    EXPECT_TRUE(stream.insert(instance, mono, 48000, 1, SAMPLES));
    stream.end(instance);
    EXPECT_FALSE(stream.insert(instance, std::vector<std::uint8_t>(3, 0), 48000, 1, SAMPLES));
    EXPECT_EQ(log.count("Bloco PCM recusado antes do TeamTalk"), 2u);
}

}  // namespace
