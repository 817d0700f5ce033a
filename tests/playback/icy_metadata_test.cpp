/*
 * Tests the code that splits an internet radio body into audio and metadata blocks, reads the
 * title out of a block, turns text into UTF-8 and parses the interval between blocks. The demuxer
 * tests build a body from known or random bytes, feed it in chunks and check what comes out. Audio
 * is appended to a string the caller owns, while blocks arrive through a callback. The title, text
 * and interval tests compare inputs with expected values.
 */
#include "playback/icy_metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

#include "support/radio_station.h"
#include "util/text.h"

namespace velmora::playback {
namespace {

using testing::icy_block;
using testing::icy_body;

struct IcyDemuxed {
    std::string audio;
    std::vector<std::string> blocks;
};

// Feeds `body` cut at the given ascending positions.
IcyDemuxed icy_demux(std::string_view body, std::size_t metaint, const std::vector<std::size_t>& cuts) {
    IcyDemuxed out;
    IcyDemuxer demuxer(metaint, [&](std::string_view block) { out.blocks.emplace_back(block); });
    std::size_t from = 0;
    // Equal neighbouring cuts, or a cut at 0, feed an empty chunk, which must change nothing. The
    // cuts have to ascend, or cut - from would wrap around.
    for (const std::size_t cut : cuts) {
        demuxer.feed(body.substr(from, cut - from), out.audio);
        from = cut;
    }
    demuxer.feed(body.substr(from), out.audio);
    return out;
}

std::vector<std::string> icy_titles_of(const std::vector<std::string>& blocks) {
    std::vector<std::string> titles;
    for (const auto& block : blocks) titles.push_back(icy_stream_title(block).value_or("<none>"));
    return titles;
}

std::string icy_counting_audio(std::size_t size) {
    std::string audio;
    // 7 is odd, so 256 successive bytes take each value once, and i / 256 shifts the next run by
    // one: byte 1 is 7, byte 256 is 1793 & 0xFF = 1. A lost byte or a leaked metadata byte thus
    // shows up.
    for (std::size_t i = 0; i < size; ++i) audio.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    return audio;
}

TEST(IcyDemuxer, EverySplitOfTheBodyGivesTheSameAudioAndTitles) {
    // Three intervals of 16 bytes: a title, an empty block (L = 0), a Latin-1 title, then a partial interval.
    const std::string audio = icy_counting_audio(16 * 3 + 5);
    const std::string body =
        icy_body(audio, 16, {icy_block("StreamTitle='Guns N' Roses - Don't Cry';StreamUrl='';"), std::string(1, '\0'),
                             icy_block("StreamTitle='Jo\xe3o Gilberto - Desafinado';")});
    const std::vector<std::string> titles{"Guns N' Roses - Don't Cry", "João Gilberto - Desafinado"};

    const IcyDemuxed whole = icy_demux(body, 16, {});
    ASSERT_EQ(whole.audio, audio);
    ASSERT_EQ(icy_titles_of(whole.blocks), titles);

    // Every pair of cuts: each possible split inside the length bytes and the blocks, and chunks of every size.
    for (std::size_t first = 0; first <= body.size(); ++first) {
        for (std::size_t second = first; second <= body.size(); ++second) {
            const IcyDemuxed split = icy_demux(body, 16, {first, second});
            ASSERT_EQ(split.audio, audio) << "cuts at " << first << " and " << second;
            ASSERT_EQ(split.blocks, whole.blocks) << "cuts at " << first << " and " << second;
        }
    }
    // With cuts at 0, 1, 2 and so on, the first chunk is empty and each later one is a single
    // byte, the last of them fed after the loop in icy_demux.
    std::vector<std::size_t> every_byte(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) every_byte[i] = i;
    const IcyDemuxed bytewise = icy_demux(body, 16, every_byte);
    EXPECT_EQ(bytewise.audio, audio);
    EXPECT_EQ(bytewise.blocks, whole.blocks);
}

TEST(IcyDemuxer, BlocksOfNothingOrOnlyPaddingAreNotReported) {
    const std::string audio = icy_counting_audio(40);
    // The third block has a length byte of 1, which stands for 16 bytes, here all zero. They must
    // be stepped over, not passed on as audio, and still not be reported.
    const std::string body = icy_body(audio, 10, {std::string(1, '\0'), icy_block(""), std::string(1, '\x01') + std::string(16, '\0')});
    const IcyDemuxed out = icy_demux(body, 10, {});
    EXPECT_EQ(out.audio, audio);
    EXPECT_TRUE(out.blocks.empty());
}

TEST(IcyDemuxer, MaximumSizeBlocksKeepTheirWholeText) {
    const std::string prefix = "StreamTitle='";
    const std::string suffix = "';";
    const std::string long_title(ICY_MAX_METADATA_BYTES - prefix.size() - suffix.size(), 'x');
    const std::string full = prefix + long_title + suffix;
    ASSERT_EQ(full.size(), ICY_MAX_METADATA_BYTES);
    const std::string audio = icy_counting_audio(3000);
    const std::string body =
        icy_body(audio, 1000, {icy_block(full), icy_block("StreamTitle='Curto';", /*max_size=*/true)});
    ASSERT_EQ(static_cast<unsigned char>(body[1000]), 255);
    // 3000 bytes of audio have three interval ends: two full blocks, each with its length byte,
    // then a lone length byte for the third, hence the + 1.
    ASSERT_EQ(body.size(), audio.size() + 2 * (1 + ICY_MAX_METADATA_BYTES) + 1);

    const IcyDemuxed out = icy_demux(body, 1000, {7, 1001, 2500, 5000});
    EXPECT_EQ(out.audio, audio);
    ASSERT_EQ(out.blocks.size(), 2u);
    EXPECT_EQ(out.blocks[0], full);
    EXPECT_EQ(icy_titles_of(out.blocks), (std::vector<std::string>{long_title, "Curto"}));
}

TEST(IcyDemuxer, AbsentOrAbsurdIntervalsPassTheBodyThrough) {
    const std::string body = std::string("\x05StreamTitle='x';") + icy_counting_audio(100);
    // Zero means no metadata, and the largest size_t would overflow if anything were added to it.
    // Either way the leading 0x05 is no length byte and comes out as audio.
    for (const std::size_t metaint : {std::size_t{0}, std::numeric_limits<std::size_t>::max()}) {
        const IcyDemuxed out = icy_demux(body, metaint, {3, 50});
        EXPECT_EQ(out.audio, body) << metaint;
        EXPECT_TRUE(out.blocks.empty()) << metaint;
    }
}

TEST(IcyDemuxer, GarbageNeverBreaksIt) {
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const std::size_t metaint : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096}}) {
        std::string body(200000, '\0');
        for (auto& c : body) c = static_cast<char>(byte(random));
        std::size_t blocks = 0;
        std::size_t audio_bytes = 0;
        IcyDemuxer demuxer(metaint, [&](std::string_view block) {
            ++blocks;
            ASSERT_LE(block.size(), ICY_MAX_METADATA_BYTES);
            if (auto title = icy_stream_title(block)) {
                EXPECT_EQ(util::sanitize_utf8(*title), *title);
            }
        });
        std::string audio;
        for (std::size_t at = 0; at < body.size(); at += 997) {
            // feed appends, so the string is emptied first. The size check below then sees one
            // chunk's share: no call may give out more audio than it took in.
            audio.clear();
            demuxer.feed(std::string_view(body).substr(at, 997), audio);
            audio_bytes += audio.size();
            ASSERT_LE(audio.size(), 997u);
        }
        EXPECT_GT(blocks, 0u) << metaint;
        EXPECT_GT(audio_bytes, 0u) << metaint;
    }
}

struct IcyTitleCase {
    const char* name;
    std::string block;
    // No value means the block has no title field; an empty string means the field is there but
    // holds nothing.
    std::optional<std::string> title;
};

TEST(IcyStreamTitle, ReadsTheTitleField) {
    // A quote alone doesn't end the value, nor does a quote and semicolon with no field after it,
    // as in Rock';n'Roll. The padded case passes its length, 25, because the literal would
    // otherwise stop at the first zero byte. In the controls case 0x01, 0x02, 0x7f and 0x1b
    // vanish, tab, CR and LF each become a space, and the ends are trimmed. Some literals are
    // split because a following B would be read as part of the hex escape.
    const std::vector<IcyTitleCase> cases{
        {"plain", "StreamTitle='Artist - Song';StreamUrl='http://radio.example/';", "Artist - Song"},
        {"empty", "StreamTitle='';", ""},
        {"empty before url", "StreamTitle='';StreamUrl='x';", ""},
        {"apostrophes", "StreamTitle='Guns N' Roses - Don't Cry';", "Guns N' Roses - Don't Cry"},
        {"apostrophes before url", "StreamTitle='Guns N' Roses - Don't Cry';StreamUrl='u';", "Guns N' Roses - Don't Cry"},
        {"quote and semicolon inside", "StreamTitle='Rock';n'Roll';StreamUrl='';", "Rock';n'Roll"},
        {"title second", "StreamUrl='http://a/?StreamTitle=no';StreamTitle='Yes';", "Yes"},
        {"padding", std::string("StreamTitle='Padded';\0\0\0\0", 25), "Padded"},
        {"no semicolon", "StreamTitle='Song'", "Song"},
        {"cut short", "StreamTitle='Cut sho", "Cut sho"},
        {"unquoted", "StreamTitle=Bare;StreamUrl='';", "Bare"},
        {"other case", "streamtitle='lower';", "lower"},
        {"utf8", "StreamTitle='Ação – Café ♫ 🎵';", "Ação – Café ♫ 🎵"},
        {"latin1", "StreamTitle='Jo\xe3o - Cora\xe7\xe3o de Estudante';", "João - Coração de Estudante"},
        {"windows-1252", "StreamTitle='Don\x92t Stop \x96 Live';", "Don’t Stop – Live"},
        {"controls", "StreamTitle=' \x01 A\x02" "B\x7f\tC\r\nD \x1b ';", "AB C  D"},
        {"utf8 C1 control", "StreamTitle='A\xc2\x85" "B';", "AB"},
        {"no title", "StreamUrl='http://radio.example/';", std::nullopt},
        {"nothing", "", std::nullopt},
        {"garbage", "\xff\xfe\x01\x02 no fields here", std::nullopt},
        {"garbage key", "\xffStreamTitl='x';", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(icy_stream_title(c.block), c.title) << c.name;
}

TEST(IcyText, StationNamesBecomeValidUtf8) {
    EXPECT_EQ(icy_text("Rádio Clássica FM"), "Rádio Clássica FM");
    EXPECT_EQ(icy_text("R\xe1" "dio Cl\xe1ssica FM"), "Rádio Clássica FM");
    EXPECT_EQ(icy_text("  \x01Jazz\x81 24h\r\n"), "Jazz 24h");  // 0x81: unassigned in Windows-1252
    EXPECT_EQ(icy_text(""), "");
}

TEST(IcyMetaint, ReadsOnlySaneIntervals) {
    // Spaces and a CR around the digits are accepted; signs, inner spaces and trailing letters are
    // not. The range is 1 to 1048576 (2^20), and a number too large for size_t gives no value
    // instead of a wrapped one.
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
        {"8192", 8192},       {" 16000 ", 16000},  {"32768\r", 32768}, {"1", 1},
        {"1048576", 1048576}, {"1048577", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt},
        {"-1", std::nullopt}, {"+5", std::nullopt},  {"abc", std::nullopt}, {"12a", std::nullopt},
        {"8 192", std::nullopt}, {"99999999999999999999999999", std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parse_icy_metaint(value), expected) << "'" << value << "'";
}

}  // namespace
}  // namespace velmora::playback
