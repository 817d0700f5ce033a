/*
 * Runs the diagnostic checks against controlled surroundings and compares their exit status and
 * printed summary. The tone generator is called directly and its samples compared with known
 * values. The runtime, playback and TeamTalk audio checks take a CheckContext, which carries the
 * folders, player options, clock and output stream, so a test sets up a situation by filling in
 * that one struct. One playback test starts the built program instead and also reads the log it
 * leaves in its data folder. The audio tests run a local TeamTalk server and look at the blocks
 * that reached it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "logging/main_log.h"
#include "platform/app_paths.h"
#include "playback/fault_server.h"
#include "profiles/profile_store.h"
#include "support/local_teamtalk.h"
#include "support/local_teamtalk_driver.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "teamtalk/local/local_library.h"
#include "teamtalk/sdk/sdk_loader.h"
#include "util/process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::config::Json;
using velmora::diagnostics::CheckContext;
using velmora::testing::TempDir;

// The fake getenv answers for a single variable and reports the others as unset, so the
// environment of the test machine cannot change the outcome. Passing nullopt stands for a machine
// where the variable was not set.
velmora::playback::PlayerOptions ffmpeg_from(std::optional<std::string> path, const std::filesystem::path& root) {
    velmora::playback::PlayerOptions options;
    options.ffmpeg.app_root = root;
    // The path is captured by value because the returned options outlive this call.
    options.ffmpeg.getenv = [path](const std::string& name) -> std::optional<std::string> {
        if (name == "VELMORA_BOT_FFMPEG") return path;
        return std::nullopt;
    };
    return options;
}

TEST(DiagnosticTone, CountsUpTheSineAtFortyTwoHundred) {
    const auto block = velmora::diagnostics::tone_block(48000, 2, 960, 0);
    // 960 frames of 2 channels with 2 bytes per sample give 3840 bytes.
    ASSERT_EQ(block.size(), 3840u);
    // These values fit 4200 * sin(2π * 440 * n / 48000) cut toward zero: n = 2 gives 482.7, stored
    // as 482. Rounding to nearest would give 483 and fail here.
    const std::int16_t expected[] = {0, 241, 482, 722, 959};
    for (int n = 0; n < 5; ++n) {
        for (int channel = 0; channel < 2; ++channel) {
            // Samples are interleaved and little-endian: frame 3, channel 1 starts at byte (3 * 2
            // + 1) * 2 = 14, with the low byte first.
            const std::size_t at = static_cast<std::size_t>((n * 2 + channel) * 2);
            EXPECT_EQ(static_cast<std::int16_t>(block[at] | (block[at + 1] << 8)), expected[n]) << n;
        }
    }
    // Starting at sample 960, which is 20 ms in, a 440 Hz wave has gone through 8.8 periods, so a
    // generator that carries the phase on cannot repeat the first block.
    const auto later = velmora::diagnostics::tone_block(48000, 2, 960, 960);
    EXPECT_NE(later, block);
}

TEST(RuntimeCheck, StatusesForMissingSdkMissingFfmpegAndBoth) {
    velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
    TempDir dir;
    std::ostringstream out;
    // With empty library paths the check ends at status 2. The player options are still unset, so
    // FFmpeg plays no part in this result.
    CheckContext context{.runtime = {"linux", "x86_64", {}, {}}, .resource_folder = dir.path(), .data_root = dir.path()};
    context.out = &out;
    EXPECT_EQ(velmora::diagnostics::check_runtime(context), 2);
    EXPECT_EQ(out.str(), "linux/x86_64 — biblioteca ausente\n");

    // The override stays in force until the test ends, so both later checks find an SDK although
    // the two paths below name files that are not created.
    velmora::teamtalk::sdk::ScopedLibraryOverride library(std::make_shared<velmora::teamtalk::local::LocalLibrary>("5.9-teste"));
    context.runtime = {"linux", "x86_64", dir / "libTeamTalk5.so", dir / "TeamTalk5.json"};
    const std::string description = context.runtime.describe();
    context.player_options = ffmpeg_from(std::nullopt, dir.path());
    // The stream accumulates text, so it is emptied before each further check is compared with a
    // complete line.
    out.str("");
    EXPECT_EQ(velmora::diagnostics::check_runtime(context), 3);
    EXPECT_EQ(out.str(), description + " — SDK 5.9-teste carregado; FFmpeg interno não encontrado\n");

    context.player_options = ffmpeg_from("/usr/bin/ffmpeg", dir.path());
    out.str("");
    EXPECT_EQ(velmora::diagnostics::check_runtime(context), 0);
    EXPECT_EQ(out.str(), description + " — SDK 5.9-teste carregado; FFmpeg /usr/bin/ffmpeg validado\n");
}

TEST(PlaybackCheck, ProgramDecodesOneSecondOfALoopbackFile) {
    TempDir dir;
    const auto tone = dir / "tone.mp3";
    // The file holds three seconds, more than the one second the check decodes, so the expected
    // byte count does not depend on where the file ends.
    auto made = velmora::util::run_process(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2", "-y", tone.string()},
         .output = velmora::util::StreamMode::null});
    ASSERT_TRUE(made.ok()) << made.error;
    velmora::testing::FaultServer server;
    server.serve("/tone.mp3", velmora::testing::read_file(tone));
    // The early close is resumed by the program's own feeder.
    server.script({{velmora::testing::Fault::Kind::close_after, 9000}});
    const auto data = dir / "data";
    auto result = velmora::testing::run_process(
        VELMORA_BOT_EXECUTABLE, {"--data-dir", data.string(), "--check-playback", server.url("/tone.mp3")},
        {{"VELMORA_BOT_FFMPEG", "/usr/bin/ffmpeg"}});
    // One second of 48000 Hz stereo with 16-bit samples is 48000 * 2 * 2 = 192000 bytes.
    EXPECT_EQ(result.out, "playback_check returncode=0 pcm_bytes=192000 transport=direct\n") << result.err;
    EXPECT_EQ(result.exit_status, 0);
    const std::string log = velmora::testing::read_file(data / "velmora-bot.log");
    EXPECT_THAT(log, HasSubstr("usando configuração temporária porque nenhum perfil foi criado"));
    EXPECT_THAT(log, HasSubstr("Iniciando diagnóstico interno de reprodução: perfil=diagnostic"));
    EXPECT_THAT(log, HasSubstr("Diagnóstico interno de reprodução concluído: código=0 pcm_bytes=192000 transporte=direto"));

    // Nothing to decode: status 3.
    auto missing = velmora::testing::run_process(
        VELMORA_BOT_EXECUTABLE, {"--data-dir", data.string(), "--check-playback", server.url("/missing.mp3")},
        {{"VELMORA_BOT_FFMPEG", "/usr/bin/ffmpeg"}});
    // FFmpeg's own return code is left open here; the pinned results are zero decoded bytes and
    // the program's exit status.
    EXPECT_THAT(missing.out, StartsWith("playback_check returncode="));
    EXPECT_THAT(missing.out, HasSubstr(" pcm_bytes=0 transport=direct"));
    EXPECT_EQ(missing.exit_status, 3);
}

// A clock that fails when read: the first deadline of the check throws.
class FailingClock final : public velmora::util::Clock {
public:
    time_point now() const override { throw std::runtime_error("relógio indisponível"); }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, time_point, std::stop_token,
                    const Predicate&) const override {
        throw std::runtime_error("relógio indisponível");
    }
};

TEST(PlaybackCheck, AnErrorWhileFFmpegRunsStopsItAndItsReaderAndReachesTheCaller) {
    TempDir dir;
    CheckContext context{.runtime = {"linux", "x86_64", {}, {}}, .resource_folder = dir.path(), .data_root = dir.path()};
    context.player_options = ffmpeg_from("/usr/bin/ffmpeg", dir.path());
    // The resolver hands back a local path that was not created, so the check needs neither a
    // profile nor a network to get as far as running FFmpeg.
    context.resolve_stream = [&](const Json&) {
        velmora::media::StreamRecord stream;
        stream.stream_url = (dir / "ausente.mp3").string();
        return stream;
    };
    context.clock = std::make_shared<FailingClock>();
    std::ostringstream out;
    context.out = &out;
    EXPECT_THROW(velmora::diagnostics::check_playback(context, "ausente.mp3"), std::runtime_error);
    // The summary line belongs to a finished check, so an exception must leave the output empty.
    EXPECT_EQ(out.str(), "");
    // The data root is the temporary folder, so the log is closed before that folder goes out of
    // scope.
    velmora::logging::close_log();
}

class TeamTalkAudioCheck : public ::testing::Test {
protected:
    void SetUp() override {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        port = velmora::testing::unique_local_port();
        server = velmora::testing::LocalServerDriver::start({"127.0.0.1", port, "Servidor de teste", false});
        server->add_account("bot", "segredo");
        server->add_channel(server->root_channel_id(), "Sala");
        context.runtime = {"linux", "x86_64", {}, {}};
        context.resource_folder = dir.path();
        context.data_root = dir.path();
        context.out = &out;
        auto library = std::make_shared<velmora::teamtalk::local::LocalLibrary>();
        // The factory ignores the runtime it is given, which is why the empty library paths in the
        // context do no harm here.
        context.teamtalk_options.library = [library](const velmora::platform::PlatformRuntime&) { return library; };
        context.player_options = ffmpeg_from("/usr/bin/ffmpeg", dir.path());
    }
    void TearDown() override { server->shutdown(); }

    // Kept out of SetUp so that a test can also run with an empty profile store.
    void create_profile() {
        velmora::profiles::ProfileStore store(dir.path());
        store.create({{"host", "127.0.0.1"}, {"tcp_port", port}, {"udp_port", port}, {"username", "bot"},
                      {"password", "segredo"}, {"nickname", "Teste"}, {"channel", "/Sala/"}, {"reconnect_seconds", 1}});
    }

    TempDir dir;
    int port = 0;
    std::shared_ptr<velmora::testing::LocalServerDriver> server;
    CheckContext context;
    std::ostringstream out;
};

TEST_F(TeamTalkAudioCheck, SendsTwoSecondsOfToneIntoTheChannel) {
    create_profile();
    EXPECT_EQ(velmora::diagnostics::check_teamtalk_audio(context), 0);
    // Two seconds in blocks of 960 frames at 48000 Hz are 96000 / 960 = 100 blocks.
    EXPECT_EQ(out.str(), "teamtalk_audio_check joined=1 accepted=100 rejected=0\n");
    const auto audio = server->audio();
    // The 100 tone blocks are followed by one more entry that marks the end of the stream.
    ASSERT_EQ(audio.size(), 101u);
    EXPECT_EQ(audio[1].sample_index, 960u);
    // In interleaved stereo, index 2 is the first channel of the second frame, which is 241 as in
    // the tone test.
    EXPECT_EQ(audio[0].pcm[2], 241);
    EXPECT_TRUE(audio.back().end_of_stream);
}

TEST_F(TeamTalkAudioCheck, WithoutProfilesFails) {
    // A plain EXPECT_THROW would not look at the message, so the exception is caught by hand to
    // compare its text.
    try {
        velmora::diagnostics::check_teamtalk_audio(context);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Nenhum perfil foi criado para testar o envio de áudio ao TeamTalk.");
    }
}

}  // namespace
