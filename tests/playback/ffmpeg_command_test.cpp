/*
 * Checks the pure text side of running FFmpeg, with no process started: the argument vectors built
 * for an input, the edits made to them later, and the lines FFmpeg writes back. Commands are
 * compared as whole vectors, because FFmpeg applies an option to the input or output that follows
 * it, so a moved option is as wrong as a missing one. The remaining tests feed literal stream
 * records, URLs and log lines through the helpers and compare the exact result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "playback/stream_spec.h"

#include "playback/ffmpeg_command.h"

namespace {

using namespace velmora::playback;
using velmora::media::StreamRecord;
using Args = std::vector<std::string>;

// The output half shared by all expected commands: video, subtitles and data dropped, then 48 kHz
// stereo s16le written to stdout.
const Args TAIL = {"-vn", "-sn", "-dn", "-f", "s16le", "-acodec", "pcm_s16le", "-ar", "48000", "-ac", "2", "pipe:1"};

Args with_tail(Args head) {
    head.insert(head.end(), TAIL.begin(), TAIL.end());
    return head;
}

TEST(FfmpegCommand, OffsetsAndInputsInExactOrder) {
    StreamRecord http = velmora::testing::stream({.url = "https://media.example/a.webm?sig=1"});
    StreamRecord file = velmora::testing::stream({.url = "/music/a.mp3"});
    // The header with an empty value must vanish from the command; the other two are joined in
    // order, each ended by CRLF, the last one included.
    StreamRecord headed = velmora::testing::stream({.url = "https://media.example/a.webm",
                        .headers = {{"Cookie", "a=1"}, {"X-Empty", ""}, {"Referer", "https://r"}}});
    StreamRecord live = http;
    live.live = true;
    const std::string url = http.stream_url;
    const Args reconnect = {"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "5"};
    // Expected command when FFmpeg opens the URL itself. The reconnect options belong to the
    // input, so they stand before `-i`; a local file or a pipe gets none.
    auto direct = [&](Args middle) {
        Args args{"ff", "-nostdin", "-hide_banner", "-loglevel", "error"};
        args.insert(args.end(), reconnect.begin(), reconnect.end());
        args.insert(args.end(), middle.begin(), middle.end());
        return with_tail(args);
    };
    // A direct start at 65 s is split: 60 before `-i` jumps within the input, and the last 5 after
    // it are decoded and dropped for accuracy. 3.2 s is too short to split, so all of it follows
    // the input. A pipe cannot be sought, so the whole 65 goes after `-i`.
    struct Case {
        const char* name;
        Args actual;
        Args expected;
    } cases[] = {
        {"direct 3.2", ffmpeg_command("ff", http, 3.2, false), direct({"-i", url, "-ss", "3.200"})},
        {"direct 65", ffmpeg_command("ff", http, 65, false), direct({"-ss", "60.000", "-i", url, "-ss", "5.000"})},
        {"piped 65", ffmpeg_command("ff", http, 65, true),
         with_tail({"ff", "-hide_banner", "-loglevel", "error", "-i", "pipe:0", "-ss", "65.000"})},
        {"a live transmission is joined where it is", ffmpeg_command("ff", live, 65, true),
         with_tail({"ff", "-hide_banner", "-loglevel", "error", "-i", "pipe:0"})},
        {"piped 0", ffmpeg_command("ff", http, 0, true),
         with_tail({"ff", "-hide_banner", "-loglevel", "error", "-i", "pipe:0"})},
        {"local file", ffmpeg_command("ff", file, 0, false),
         with_tail({"ff", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", "/music/a.mp3"})},
        {"headers on direct input", ffmpeg_command("ff", headed, 0, false),
         direct({"-headers", "Cookie: a=1\r\nReferer: https://r\r\n", "-i", headed.stream_url})},
        {"no headers when piped", ffmpeg_command("ff", headed, 0, true),
         with_tail({"ff", "-hide_banner", "-loglevel", "error", "-i", "pipe:0"})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(FfmpegCommand, InputChoiceAndSignatureDelay) {
    EXPECT_TRUE(should_pipe_stream(velmora::testing::stream({.url = "  HTTPS://x/y"})));
    EXPECT_FALSE(should_pipe_stream(velmora::testing::stream({.url = "/tmp/a.wav"})));
    // The host here matches nothing, so the transport alone decides, whatever its case; the next
    // line reaches the same answer through the host alone.
    EXPECT_TRUE(needs_youtube_signature_delay(velmora::testing::stream({.url = "http://x", .transport = "Direct_YouTube"})));
    EXPECT_TRUE(needs_youtube_signature_delay(velmora::testing::stream({.url = "https://rr3---sn.GoogleVideo.com/videoplayback"})));
    // This host begins with the text "googlevideo.com", so a plain substring search would wrongly
    // accept it.
    EXPECT_FALSE(needs_youtube_signature_delay(velmora::testing::stream({.url = "https://googlevideo.company", .transport = "direct_stream"})));
}

TEST(FfmpegCommand, DurationLimitGoesBeforeVideoSwitch) {
    Args args = ffmpeg_command("ff", velmora::testing::stream({.url = "/a"}), 0, false);
    limit_duration(args, "1");
    auto at = std::find(args.begin(), args.end(), "-t");
    ASSERT_NE(at, args.end());
    EXPECT_EQ(*(at + 1), "1");
    EXPECT_EQ(*(at + 2), "-vn");
    // With no `-vn` to anchor on, the limit goes just before the last argument, the output.
    Args bare{"ff", "-i", "x", "out"};
    limit_duration(bare, "1");
    EXPECT_EQ(bare, (Args{"ff", "-i", "x", "-t", "1", "out"}));
}

TEST(StreamLabels, QueryCutAndLengthCapped) {
    EXPECT_EQ(safe_stream_label(""), "sem URL de stream");
    EXPECT_EQ(safe_stream_label("https://h/p?sig=secret"), "https://h/p");
    // 10 + 300 = 310 characters; the cap of 240 includes the dots, which leaves 237 from the URL.
    const std::string longer = "https://h/" + std::string(300, 'a');
    EXPECT_EQ(safe_stream_label(longer).size(), 240u);
    EXPECT_TRUE(safe_stream_label(longer).ends_with("..."));
}

TEST(StreamLabels, SecretsRedactedFromLogLines) {
    // Values are hidden in queries and in path segments, while harmless neighbours such as `itag`
    // stay readable. A header loses everything after its name, since one cookie line holds several
    // pairs. The word "access" in plain prose must not trigger a cut.
    const std::pair<std::string, std::string> cases[] = {
        {"https://rr1.googlevideo.com/videoplayback?expire=1&sig=AB12&lsig=CD&itag=251",
         "https://rr1.googlevideo.com/videoplayback?expire=<redigido>&sig=<redigido>&lsig=<redigido>&itag=251"},
        {"GET /a?access_token=xyz&x=1 HTTP", "GET /a?access_token=<redigido>&x=1 HTTP"},
        {"https://h/videoplayback/sig/ABCDEF/id/9", "https://h/videoplayback/sig/<redigido>/id/9"},
        {"Cookie: SID=abc; HSID=def", "Cookie: <redigido>"},
        {"Authorization: Bearer t0k", "Authorization: <redigido>"},
        {"Server returned 403 Forbidden (access denied)", "Server returned 403 Forbidden (access denied)"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(redact_secrets(line), expected) << line;
}

TEST(FfmpegLog, InputInformationAsksForLevelsAndReadsTheLength) {
    Args args{"ff", "-hide_banner", "-loglevel", "error", "-i", "x", "out"};
    report_input_info(args);
    EXPECT_EQ(args, (Args{"ff", "-hide_banner", "-nostats", "-loglevel", "level+info", "-i", "x", "out"}));

    using Level = FfmpegLogLine::Level;
    // The level tag may come first or after a component tag; only the level tag is removed. Fatal
    // counts as an error, and so does a line with no tag in those places, so untagged output is
    // not lost as mere information.
    const std::tuple<std::string, Level, std::string> lines[] = {
        {"[info]   Duration: 00:03:20.05, start: 0.0", Level::info, "  Duration: 00:03:20.05, start: 0.0"},
        {"[https @ 0x55] [error] HTTP error 403 Forbidden", Level::error, "[https @ 0x55] HTTP error 403 Forbidden"},
        {"[mp3 @ 0x1] [warning] invalid concatenated file", Level::warning, "[mp3 @ 0x1] invalid concatenated file"},
        {"[fatal] Conversion failed!", Level::error, "Conversion failed!"},
        {"pipe:0: Invalid data found", Level::error, "pipe:0: Invalid data found"},
        {"text that says [info] inside", Level::error, "text that says [info] inside"},
    };
    for (const auto& [line, level, text] : lines) {
        const FfmpegLogLine parsed = parse_ffmpeg_log_line(line);
        EXPECT_EQ(parsed.level, level) << line;
        EXPECT_EQ(parsed.text, text) << line;
    }

    // Hours, minutes and seconds are summed: 3 * 60 + 20.05 = 200.05, and 3600 + 2 * 60 + 3 =
    // 3723. An unknown length gives no value rather than zero.
    const std::pair<std::string, std::optional<double>> lengths[] = {
        {"  Duration: 00:03:20.05, start: 0.025057, bitrate: 64 kb/s", 200.05},
        {"Duration: 01:02:03.00, start: 0", 3723.0},
        {"  Duration: N/A, start: 0.025057, bitrate: 64 kb/s", std::nullopt},
        {"  Stream #0:0: Audio: mp3, 44100 Hz", std::nullopt},
    };
    for (const auto& [text, seconds] : lengths) {
        const auto found = ffmpeg_input_duration(text);
        // Must stop the test on a mismatch, because `*found` is read below whenever a length is
        // expected.
        ASSERT_EQ(found.has_value(), seconds.has_value()) << text;
        if (seconds) {
            EXPECT_NEAR(*found, *seconds, 1e-9) << text;
        }
    }
}

}  // namespace
