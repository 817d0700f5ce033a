// A profile's listening stream: one encoder while someone listens, a stream of its own for each listener.
// Real time is the point here: the encoder keeps pace with the clock.

#include "listen/listen_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "listen/ogg_opus_reader.h"
#include "support/gate.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using listen::ListenStream;
using listen::Listener;
using listen::ListenOptions;

// What `listener` gives within `length` of real time.
std::string listen_read_for(Listener& listener, std::chrono::milliseconds length) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
        // The clock is looked at only between calls, so the short wait keeps the overrun past
        // `length` small.
        auto bytes = listener.next(20ms);
        // An empty optional means the stream has ended. An empty string is different: it adds
        // nothing and the loop goes on.
        if (!bytes) break;
        out += *bytes;
    }
    return out;
}

// Audio packets read until the stream gives `count` or ends.
std::string listen_read_packets(Listener& listener, std::size_t count) {
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // The two extra packets are the Opus headers: for a count of 5 the loop stops at 7. The whole
    // text is parsed again on each round, which is affordable for the few dozen packets asked for
    // here. After ten seconds a short result is returned, and the callers' checks on the packet
    // count report it.
    while (read_ogg_stream(out).packets.size() < count + 2 && std::chrono::steady_clock::now() < give_up) {
        auto bytes = listener.next(100ms);
        if (!bytes) break;
        out += *bytes;
    }
    return out;
}

TEST(ListenStream, EncodesOnlyWhileSomeoneListensAndGivesEachListenerAStreamOfItsOwn) {
    // The encoder count is shared by all streams of the process, so the test compares against its
    // starting value and not against zero.
    const int before = ListenStream::running_encoders();
    auto stream = ListenStream::create("perfil");
    EXPECT_FALSE(stream->encoding());

    auto first = stream->join();
    ASSERT_NE(first.listener, nullptr);
    // The encoder may come up a little after join returns, hence the polling.
    ASSERT_TRUE(eventually([&] { return stream->encoding(); }));
    EXPECT_EQ(ListenStream::running_encoders(), before + 1);
    // Nothing is offered (a paused bot): silence keeps the stream going in real time.
    const OggStreamRead heard = read_ogg_stream(listen_read_for(*first.listener, 1000ms));
    ASSERT_GE(heard.pages.size(), 2u);
    EXPECT_TRUE(heard.pages[0].bos);
    EXPECT_GE(heard.packets.size(), 2u + 35) << "about 50 packets a second";
    EXPECT_LE(heard.packets.size(), 2u + 70);
    // Pages 0 and 1 carry the headers, so page 2 is the first with audio and ends at (2 - 1) * 960
    // = 960 samples, which is 20 ms at 48 kHz.
    for (std::size_t i = 2; i < heard.pages.size(); ++i)
        EXPECT_EQ(heard.pages[i].granule, static_cast<std::int64_t>(i - 1) * 960);
    EXPECT_GE(heard.packets[2].size(), ListenOptions{}.padded_packet_bytes) << "padded, for the browsers' sake";
    for (opus_int16 sample : decode_opus_packets(heard.packets)) ASSERT_LE(std::abs(sample), 16) << "silence";

    auto second = stream->join();
    ASSERT_NE(second.listener, nullptr);
    EXPECT_EQ(ListenStream::running_encoders(), before + 1) << "one encoder for every listener";
    // Five audio packets and two headers make the seven pages required below, one packet to a
    // page.
    const OggStreamRead late = read_ogg_stream(listen_read_packets(*second.listener, 5));
    ASSERT_GE(late.pages.size(), 7u);
    EXPECT_TRUE(late.pages[0].bos) << "a late listener's stream starts with its own headers";
    EXPECT_EQ(late.packets[0].substr(0, 8), "OpusHead");
    EXPECT_EQ(late.pages[2].granule, 960) << "and its own granule positions";
    EXPECT_NE(late.pages[0].serial, heard.pages[0].serial);
    EXPECT_EQ(late.skipped, 0);

    // Destroying the Listener is how a listener leaves; there is no separate call for it.
    first.listener.reset();
    EXPECT_TRUE(stream->encoding());
    second.listener.reset();
    EXPECT_FALSE(stream->encoding()) << "the last one to leave stops the encoder";
    EXPECT_EQ(ListenStream::running_encoders(), before);
    EXPECT_EQ(stream->listeners(), 0u);

    // And the next listener starts it again.
    auto again = stream->join();
    ASSERT_NE(again.listener, nullptr);
    // Two headers and three audio packets. Equality also requires that the last read brought no
    // more than the one packet still awaited.
    EXPECT_EQ(read_ogg_stream(listen_read_packets(*again.listener, 3)).packets.size(), 5u);
}

TEST(ListenStream, RefusesTheFourthListenerAndEndsEveryStreamWhenClosed) {
    auto stream = ListenStream::create("perfil");
    std::vector<std::unique_ptr<Listener>> listeners;
    // Three is the default limit, since create is called without options.
    for (int i = 0; i < 3; ++i) {
        auto joined = stream->join();
        ASSERT_NE(joined.listener, nullptr);
        listeners.push_back(std::move(joined.listener));
    }
    auto fourth = stream->join();
    EXPECT_EQ(fourth.listener, nullptr);
    EXPECT_EQ(fourth.refusal, ListenStream::Refusal::busy);

    stream->close();
    EXPECT_FALSE(stream->encoding());
    for (auto& listener : listeners) {
        std::string bytes;
        std::optional<std::string> part;
        // The cap keeps a stream that never ends from hanging the test. If it is reached, `part`
        // still holds a value and the check after the loop fails.
        int calls = 0;
        while ((part = listener->next(1000ms)) && ++calls < 1000) bytes += *part;
        EXPECT_FALSE(part.has_value()) << "the stream ends";
        const OggStreamRead read = read_ogg_stream(bytes);
        // Even a listener that read nothing before the close gets its two headers and a closing
        // page.
        ASSERT_GE(read.pages.size(), 3u);
        EXPECT_TRUE(read.pages.back().eos) << "with its last page";
        EXPECT_EQ(read.skipped, 0);
    }
    // A closed stream gives a different refusal from a full one, although its three listeners
    // still exist.
    auto after = stream->join();
    EXPECT_EQ(after.listener, nullptr);
    EXPECT_EQ(after.refusal, ListenStream::Refusal::not_running);
}

TEST(ListenStream, ASlowListenerLosesPacketsWithoutHoldingBackTheEncoder) {
    auto stream = ListenStream::create("perfil", {.max_listeners = 3, .listener_packets = 10});
    auto slow = stream->join();
    auto fast = stream->join();
    ASSERT_NE(slow.listener, nullptr);
    ASSERT_NE(fast.listener, nullptr);
    const std::string heard = listen_read_packets(*fast.listener, 40);
    EXPECT_GE(read_ogg_stream(heard).packets.size(), 42u) << "the encoder went on while one listener read nothing";
    // At least 40 packets were encoded and the slow queue holds 10, so about 30 must be lost; 5
    // more are allowed for timing, which leaves 25.
    EXPECT_GE(slow.listener->dropped(), 40u - 10u - 5u);
    // What the slow one still gets is a well-formed stream: its headers and the packets its queue held.
    const OggStreamRead late = read_ogg_stream(listen_read_for(*slow.listener, 100ms));
    EXPECT_EQ(late.skipped, 0);
    // The two headers survive the overflow, since they are not counted among the 10 queued
    // packets.
    EXPECT_GE(late.packets.size(), 2u + 10);
}

TEST(ListenStream, AToneOfferedAtThePaceOfPlaybackReachesTheListener) {
    auto stream = ListenStream::create("perfil");
    auto joined = stream->join();
    ASSERT_NE(joined.listener, nullptr);
    std::atomic<bool> stop{false};
    // The pacing thread's part: a block every 20 ms.
    std::thread pacer([&] {
        // Each deadline is derived from the one before and not from the current time, so late
        // wake-ups do not add up and the pace stays at 960 frames per 20 ms.
        auto due = std::chrono::steady_clock::now();
        for (long long frame = 0; !stop; frame += 960) {
            const std::string block = sine_block(440, frame);
            stream->tap()->offer({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
    });
    // No ASSERT may stand between the start of the thread and its join: it would return early and
    // destroy a joinable std::thread, which terminates the program.
    const std::string bytes = listen_read_packets(*joined.listener, 75);
    stop = true;
    pacer.join();
    const OggStreamRead read = read_ogg_stream(bytes);
    ASSERT_GE(read.packets.size(), 2u + 75);
    const auto pcm = decode_opus_packets(read.packets);
    // The last second: the tone, clearly above its neighbours.
    const std::size_t to = pcm.size() / 2, from = to - 48000;
    // The samples are interleaved stereo, so half their number is the frame count. 75 packets give
    // 72000 frames, and the window then runs from 24000 to 72000, past the start of the stream.
    const double tone = tone_power(pcm, 440, from, to);
    // A clean sine of amplitude 12000, the default of sine_block, would score about 12000 * 12000
    // / 4 = 3.6e7, so the threshold leaves ample room for coding loss.
    EXPECT_GT(tone, 1e6);
    for (double other : {220.0, 880.0}) EXPECT_GT(tone, 20 * tone_power(pcm, other, from, to)) << other;
}

}  // namespace
}  // namespace velmora::testing
