// One listener's Ogg Opus stream, read back with libogg and decoded with libopus.

#include "listen/ogg_opus_muxer.h"

#include <gtest/gtest.h>

#include <memory>

#include "listen/ogg_opus_reader.h"

namespace velmora::testing {
namespace {

// Lets unique_ptr release the encoder through libopus, which also allocated it; plain delete would
// be wrong for it.
struct MuxTestEncoderDeleter {
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

// `frames` frames of a 440 Hz tone through a real encoder and the muxer, the last packet ending the stream.
std::string muxed_tone_stream(std::uint32_t serial, int frames, int& pre_skip) {
    int error = 0;
    std::unique_ptr<OpusEncoder, MuxTestEncoderDeleter> encoder(opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error));
    EXPECT_EQ(error, OPUS_OK);
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(112000));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));
    // Handed back to the caller, which compares it with the pre-skip field in the header.
    pre_skip = lookahead;
    listen::OggOpusMuxer muxer(serial, pre_skip);
    std::string out = muxer.headers();
    for (int i = 0; i < frames; ++i) {
        // The phase goes on from frame to frame, so the tone has no jumps at packet borders that
        // would spread its energy to other frequencies.
        const std::string pcm = sine_block(440, static_cast<long long>(i) * 960);
        std::vector<opus_int16> samples(960 * 2);
        // Both sides are 960 * 2 * 2 = 3840 bytes. sine_block writes the low byte first, so the
        // copy yields right samples on a little-endian machine.
        std::memcpy(samples.data(), pcm.data(), pcm.size());
        unsigned char packet[1500];
        const int size = opus_encode(encoder.get(), samples.data(), 960, packet, sizeof packet);
        EXPECT_GT(size, 0);
        // The last argument marks the end of the stream, and only the final frame sets it;
        // `frames` must be at least 1 for the stream to end.
        out += muxer.packet({packet, static_cast<std::size_t>(size)}, 960, i == frames - 1);
    }
    EXPECT_TRUE(muxer.ended());
    EXPECT_EQ(muxer.packet({reinterpret_cast<const std::uint8_t*>("x"), 1}, 960), "") << "nothing after the end";
    return out;
}

TEST(OggOpusMuxer, AStreamThatLibOggAndLibOpusReadBack) {
    int pre_skip = 0;
    const std::string bytes = muxed_tone_stream(0x5eed1234, 50, pre_skip);
    ASSERT_EQ(bytes.substr(0, 4), "OggS");
    const OggStreamRead read = read_ogg_stream(bytes);
    EXPECT_EQ(read.skipped, 0);
    ASSERT_EQ(read.pages.size(), 52u) << "a page per header and per packet";
    for (std::size_t i = 0; i < read.pages.size(); ++i) {
        const auto& page = read.pages[i];
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_EQ(page.serial, 0x5eed1234);
        EXPECT_EQ(page.bos, i == 0);
        EXPECT_EQ(page.eos, i + 1 == read.pages.size());
        EXPECT_EQ(page.packets, 1);
        // Both header pages stand at 0. The first audio page, number 2, ends at 960 and the last,
        // number 51, at 50 * 960 = 48000.
        EXPECT_EQ(page.granule, i < 2 ? 0 : static_cast<std::int64_t>(i - 1) * 960);
    }

    ASSERT_EQ(read.packets.size(), 52u);
    const std::string& head = read.packets[0];
    ASSERT_EQ(head.size(), 19u);
    EXPECT_EQ(head.substr(0, 8), "OpusHead");
    EXPECT_EQ(head[8], 1) << "version";
    EXPECT_EQ(head[9], 2) << "channels";
    // The field is little-endian. The casts to unsigned char keep a byte of 0x80 or more from
    // being sign-extended and spoiling the result.
    EXPECT_EQ(static_cast<unsigned char>(head[10]) | static_cast<unsigned char>(head[11]) << 8, pre_skip);
    // The explicit length is needed because the literal contains zero bytes, at which the string
    // would otherwise be cut. Low byte first, it reads 0x0000bb80 = 48000.
    EXPECT_EQ(head.substr(12, 4), std::string("\x80\xbb\x00\x00", 4)) << "48000 Hz";
    EXPECT_EQ(head.substr(16, 3), std::string("\0\0\0", 3)) << "no gain, mapping family 0";
    EXPECT_EQ(read.packets[1].substr(0, 8), "OpusTags");
    EXPECT_NE(read.packets[1].find(opus_get_version_string()), std::string::npos) << "the vendor string";

    const auto pcm = decode_opus_packets(read.packets);
    ASSERT_EQ(pcm.size(), 50u * 960 * 2);
    // Past the decoder's start: the tone dominates its neighbours.
    const std::size_t from = 4800, to = 48000;
    // The window leaves out the first 4800 frames, a tenth of a second, and runs to the end of the
    // 50 * 960 decoded ones.
    const double tone = tone_power(pcm, 440, from, to);
    EXPECT_GT(tone, 1e6) << "440 Hz is present";
    for (double other : {220.0, 660.0, 1000.0}) EXPECT_GT(tone, 100 * tone_power(pcm, other, from, to)) << other;
}

TEST(OggOpusMuxer, ACorruptedByteFailsTheChecksum) {
    int pre_skip = 0;
    std::string bytes = muxed_tone_stream(7, 5, pre_skip);
    bytes[bytes.size() - 10] ^= 0x40;  // inside the last page's body
    const OggStreamRead read = read_ogg_stream(bytes);
    EXPECT_GT(read.skipped, 0);
    // Two headers and five packets make seven pages; with the last one rejected, six remain.
    EXPECT_EQ(read.pages.size(), 6u) << "the damaged page is not accepted";
}

}  // namespace
}  // namespace velmora::testing
