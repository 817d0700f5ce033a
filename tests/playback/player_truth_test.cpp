// The player's reported state matches what it does: after reconnects, failed starts, failed resolutions,
// FFmpeg crashes and streams whose length nobody gave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include "commands/player_texts.h"
#include "playback/player_fixture.h"
#include "playback/stream_spec.h"
#include "support/log_capture.h"
#include "util/loop_guard.h"
#include "util/thread_handle.h"

namespace {

using velmora::commands::control_text;
using velmora::commands::info_text;
using velmora::commands::move_text;
using velmora::commands::time_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmora::config::Json;
using PlayerTruth = velmora::testing::PlayerTest;

// Counts exact matches in a recorded history. A wait predicate passes states_ itself, because it
// already runs under the recorder's lock; elsewhere the tests pass what states() returns.
std::size_t occurrences(const std::vector<std::string>& list, const std::string& value) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), value));
}

// A stand-in FFmpeg that passes both proving runs and then, for a real input, does `action`.
fs::path standin_ffmpeg(const fs::path& at, const std::string& action) {
    fs::create_directories(at.parent_path());
    // The checks run in this order: -version as the first argument exits 0, then arguments that
    // mention anullsrc exit 0, and only what is left reaches the action. The temporary stream
    // closes at the end of the statement, so the script is complete before it can be run.
    std::ofstream(at) << "#!/bin/sh\n"
                      << "if [ \"$1\" = -version ]; then exit 0; fi\n"
                      << "case \"$*\" in *anullsrc*) exit 0;; esac\n"
                      << action << "\n";
    fs::permissions(at, fs::perms::owner_all);
    return at;
}

// Sound blocks accepted after the last end of stream.
std::size_t sounding_after_last_close(const std::vector<velmora::testing::SinkEntry>& entries) {
    // An end resets the count and silent blocks do not add to it: sound, sound, end, silence,
    // sound gives 1. Without an end, each sounding block counts.
    std::size_t count = 0;
    for (const auto& entry : entries) {
        if (entry.end)
            count = 0;
        else if (!entry.silent())
            ++count;
    }
    return count;
}

class PlayerTruthFfmpeg : public velmora::testing::PlayerTest {
protected:
    void SetUp() override {
        velmora::testing::PlayerTest::SetUp();
        velmora::playback::reset_ffmpeg_tables_for_test();
    }
    void TearDown() override {
        velmora::testing::PlayerTest::TearDown();
        velmora::playback::reset_ffmpeg_tables_for_test();
    }
    // Checks `holds` (outside the recorder's lock, so it may ask the player) each time the sink takes a block.
    bool until_player(const std::function<bool()>& holds, std::chrono::milliseconds limit = 20s) {
        // Fixed once, so the limit bounds the whole wait and not the wait for each block.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!holds()) {
            // The size is read after the condition has failed, so the wait needs a newer block. On
            // timeout the condition gets one last check, as the player may have changed without a
            // further block.
            const std::size_t seen = sink().size();
            if (!wait_for([&] { return sink_.size() > seen; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     deadline - std::chrono::steady_clock::now())))
                return holds();
        }
        return true;
    }
};

// A reconnect must leave a pause in place. The states expected are playing from the start, paused
// from the first toggle, playing from the second toggle and playing again from the run it starts,
// hence the count of 3.
TEST_F(PlayerTruth, UnpausingAfterAReconnectWhilePausedPlaysAgain) {
    const std::string path = tone("pausa.wav", 8);
    player = make_player();
    player->play(item("Pausado", path), velmora::testing::stream({.url = path, .duration = 8}));
    ASSERT_TRUE(wait_for([&] { return occurrences(states_, "playing") == 1; }));
    EXPECT_EQ(control_text(player->toggle()), "Reprodução pausada.");
    EXPECT_TRUE(player->suspend_for_reconnect());
    EXPECT_FALSE(player->resume_after_reconnect());
    EXPECT_EQ(states().back(), "paused");
    EXPECT_EQ(control_text(player->toggle()), "Reprodução retomada.");
    // Sound flows again, and the run's `playing` follows the toggle's.
    ASSERT_TRUE(wait_for([&] { return occurrences(states_, "playing") == 3 && sounding_after_last_close(sink_) > 10; }));
}

TEST_F(PlayerTruth, SecondConnectionLossBeforeTheRejoinKeepsTheResumeMark) {
    const std::string path = tone("duas.wav", 8);
    player = make_player();
    player->play(item("Duas quedas", path), velmora::testing::stream({.url = path, .duration = 8}));
    ASSERT_TRUE(wait_for([&] { return occurrences(states_, "playing") == 1; }));
    EXPECT_TRUE(player->suspend_for_reconnect());
    // The first suspension has already fixed this position; the second must not move it, hence the
    // tolerance of a millisecond.
    const double position = player->audible_position();
    player->suspend_for_reconnect();
    EXPECT_NEAR(player->audible_position(), position, 0.001);
    // True shows that the second loss did not erase the mark left by the first.
    EXPECT_TRUE(player->resume_after_reconnect());
    ASSERT_TRUE(wait_for([&] { return occurrences(states_, "playing") == 2 && sounding_after_last_close(sink_) > 10; }));
    EXPECT_FALSE(player->playback_snapshot()["paused"].get<bool>());
}

TEST_F(PlayerTruth, UnresolvableNextItemReportsTheFailureAndStops) {
    const std::string first = tone("primeiro.wav", 0.3);
    std::vector<Json> items{item("Primeiro", first), item("Quebrado", "https://127.0.0.1:9/quebrado")};
    auto resolver = [](const Json& it) -> velmora::media::StreamRecord {
        if (it["title"] == "Quebrado") throw velmora::playback::PlaybackError("Sem stream.");
        return velmora::testing::stream({.url = it["url"].get<std::string>(), .duration = 0.3});
    };
    player = make_player();
    // The stream for index 0 is handed over ready-made. At 0.3 seconds it soon ends, which moves
    // the player on to the item whose resolver call throws.
    player->play_items(items, 0, resolver, velmora::testing::stream({.url = first, .duration = 0.3}));
    ASSERT_TRUE(wait_for([&] { return occurrences(states_, "stopped") == 1; }));
    EXPECT_FALSE(errors().empty());
    EXPECT_TRUE(player->playback_snapshot()["current"].is_null());
    EXPECT_EQ(time_text(player->status()), "Nada está tocando.");
}

TEST_F(PlayerTruthFfmpeg, FfmpegThatCannotStartReportsTheErrorAndStops) {
    // The build must exist while the player is made, so that it is found and passes the proving
    // runs; deleting it before play makes the launch itself fail.
    const fs::path gone = standin_ffmpeg(dir.path() / "sumiu" / "ffmpeg", "exit 0");
    ffmpeg_env = {{"VELMORA_BOT_FFMPEG", gone.string()}};
    player = make_player();
    fs::remove(gone);
    const std::string path = tone("nada.wav", 1);
    player->play(item("Sem FFmpeg", path), velmora::testing::stream({.url = path, .duration = 1}));
    ASSERT_TRUE(wait_for([&] { return !errors_.empty() && occurrences(states_, "stopped") == 1; }));
    EXPECT_EQ(states().back(), "stopped");
    EXPECT_EQ(occurrences(states(), "preparing"), 0u);
    EXPECT_EQ(time_text(player->status()), "Nada está tocando.");
}

TEST_F(PlayerTruthFfmpeg, CrashAtTheStartWithNoOtherBuildLeavesTheBuildToLaterPlayers) {
    // The script kills its own shell, so the process ends by a signal, as a crashing FFmpeg does,
    // and delivers no sound.
    const fs::path crashing = standin_ffmpeg(dir.path() / "quebra" / "ffmpeg", "kill -SEGV $$");
    ffmpeg_env = {{"VELMORA_BOT_FFMPEG", crashing.string()}};
    velmora::testing::LogCapture log;
    player = make_player();
    const std::string path = tone("queda.wav", 1);
    player->play(item("Queda", path), velmora::testing::stream({.url = path, .duration = 1}));
    ASSERT_TRUE(wait_for([&] { return occurrences(states_, "stopped") == 1; }, 30s));
    // Each run that ends early logs this once, so the player made three runs before it gave up.
    EXPECT_EQ(log.count("Fluxo terminou antes do esperado"), 3u);
    // Another profile starting later still finds the build.
    auto later = make_player();
    EXPECT_EQ(later->ffmpeg_executable(), crashing);
    later->close();
}

// The action writes 288000 zero bytes, which at 192000 bytes a second is 1.5 seconds, and then
// crashes. Zeros count as silence, so the test waits for the renewal and not for sound.
TEST_F(PlayerTruthFfmpeg, CrashInTheMiddleOfASongRenewsTheStreamOnTheSameBuild) {
    // A second and a half of sound, then a segmentation fault; the system's FFmpeg is a second candidate.
    const fs::path crashing =
        standin_ffmpeg(dir.path() / "meio" / "ffmpeg", "head -c 288000 /dev/zero\nkill -SEGV $$");
    ffmpeg_env = {{"VELMORA_BOT_FFMPEG", crashing.string()},
                  {"VELMORA_BOT_ALLOW_SYSTEM_FFMPEG", "1"},
                  {"PATH", "/usr/bin"}};
    player = make_player();
    ASSERT_EQ(player->ffmpeg_executable(), crashing);
    int refreshed = 0;
    const std::string path = tone("meio.wav", 10);
    player->set_stream_refresher([&](const Json&) {
        // The wait below reads the counter under this same lock, and the notification wakes it
        // without waiting for another sink event.
        std::lock_guard lock(mutex);
        ++refreshed;
        changed.notify_all();
        return velmora::testing::stream({.url = path, .duration = 10});
    });
    player->play(item("Meio", path), velmora::testing::stream({.url = path, .duration = 10}));
    ASSERT_TRUE(wait_for([&] { return refreshed >= 1; }, 15s));
    EXPECT_EQ(player->ffmpeg_executable(), crashing);
    // Not marked bad either: a player made now starts with it.
    auto later = make_player();
    EXPECT_EQ(later->ffmpeg_executable(), crashing);
    later->close();
}

// Three lengths are kept apart so that the result names its source: the file lasts 0.4 seconds,
// the stream claims 10 and the item says 20. The end at 0.4 is early against 10, the renewal
// throws, and the duration shown must then be 20.
TEST_F(PlayerTruth, FailedRenewalAfterAnEarlyEndFallsBackToTheItemsDuration) {
    const std::string path = tone("curta.wav", 0.4);
    player = make_player();
    player->set_stream_refresher([](const Json&) -> velmora::media::StreamRecord {
        throw velmora::playback::PlaybackError("Expirou.");
    });
    Json it = item("Curta", path);
    it["duration"] = 20;
    player->play(it, velmora::testing::stream({.url = path, .duration = 10}));
    ASSERT_TRUE(wait_for([&] { return !errors_.empty(); }));
    EXPECT_EQ(errors().front(), "Não foi possível renovar o fluxo da mídia interrompida.");
    EXPECT_EQ(player->playback_snapshot()["duration"].get<double>(), 20.0);
}

// The records carry a duration of 0. For the file the length has to come from FFmpeg, giving "de
// 0:06"; for the piped MP3 the text must stop after the position. The position pattern matches
// only during the first ten seconds.
TEST_F(PlayerTruthFfmpeg, TimeTakesTheLengthFfmpegFoundAndShowsOnlyThePositionOfALiveStream) {
    const std::string file = tone("sem_tamanho.wav", 6);
    tone("ao_vivo.mp3", 30);
    struct Case {
        std::string url;
        std::regex time;
        std::regex info;
    };
    const Case cases[] = {
        {file, std::regex(R"(Tempo: 0:0\d de 0:06\.)"), std::regex(R"(\nTempo: 0:0\d de 0:06\n)")},
        // Piped from HTTP, an MP3 has no length FFmpeg can know.
        {server.url("/ao_vivo.mp3"), std::regex(R"(Tempo: 0:0\d\.)"), std::regex(R"(\nTempo: 0:0\d\n)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        player = make_player();
        player->play(item("Sem duração", c.url), velmora::testing::stream({.url = c.url}));
        // The status is asked again after new blocks, since the length may be known only some time
        // after the start.
        ASSERT_TRUE(until_player([&] { return std::regex_match(time_text(player->status()), c.time); }))
            << time_text(player->status());
        EXPECT_TRUE(std::regex_search(info_text(player->status()), c.info)) << info_text(player->status());
        player->close();
    }
}

// The clock stands still, so the recovery wait cannot run out by itself: only close can end it.
TEST_F(PlayerTruth, ClosingEndsARecoveryWaitAtOnceWithoutRenewing) {
    auto clock = std::make_shared<velmora::util::ManualClock>();
    const std::string path = tone("espera.wav", 0.3);
    velmora::playback::PlayerOptions options;
    options.clock = clock;
    player = make_player(options);
    int refreshed = 0;
    player->set_stream_refresher([&](const Json&) {
        ++refreshed;
        return velmora::testing::stream({.url = path, .duration = 10});
    });
    velmora::testing::LogCapture log;
    const std::size_t others = clock->waiters();
    player->play(item("Espera", path), velmora::testing::stream({.url = path, .duration = 10}));
    // The early end's recovery waits on the player's clock, which never moves here.
    ASSERT_TRUE(clock->wait_for_waiters(others + 1, 20s));
    ASSERT_EQ(log.count("Fluxo terminou antes do esperado"), 1u);
    player->close();
    // With the threads finished, nothing can still change the counter, so it is read without a
    // lock. A thread left in the recovery wait would make this time out.
    EXPECT_TRUE(velmora::util::ThreadHandle::wait_all(5s));
    EXPECT_EQ(refreshed, 0);
}

using PlayerOnSessionLoop = velmora::testing::PlayerTest;

TEST_F(PlayerOnSessionLoop, ControlsAnswerAtOnceWhileTheStreamIsStillProbed) {
    auto clock = std::make_shared<velmora::util::ManualClock>();
    velmora::playback::PlayerOptions options;
    options.clock = clock;
    player = make_player(options);
    tone("sonda.wav", 4);
    const auto probed = velmora::testing::stream({.url = server.url("/sonda.wav"), .duration = 4, .transport = "direct_youtube"});
    const std::size_t others = clock->waiters();
    player->play(item("Sonda", server.url("/sonda.wav")), probed);
    // The player thread waits out the readiness probe's first delay on a clock that does not move.
    ASSERT_TRUE(clock->wait_for_waiters(others + 1));
    // The controls run on a thread of their own, so one that blocks shows up as a timeout below
    // and does not hang the test.
    auto answers = std::async(std::launch::async, [&] {
        const velmora::util::SessionLoopMark loop;
        // Elements of a braced list are evaluated from left to right, so the controls run in the
        // order in which their answers are compared.
        return std::vector<std::string>{control_text(player->seek(5)), control_text(player->toggle()),
                                        control_text(player->toggle()), control_text(player->stop())};
    });
    // Deliberately not an ASSERT: on failure the lines below must still close the player and move
    // the clock, or the future's destructor would go on waiting for the blocked thread.
    EXPECT_EQ(answers.wait_for(10s), std::future_status::ready);
    player->close();
    while (answers.wait_for(10ms) != std::future_status::ready) clock->advance(1s);
    clock->advance(1s);
    EXPECT_THAT(answers.get(), ::testing::ElementsAre("Posição alterada.", "Reprodução pausada.",
                                                      "Reprodução retomada.", "Reprodução parada."));
}

#ifndef NDEBUG
using PlayerOnSessionLoopDeathTest = velmora::testing::PlayerTest;

TEST_F(PlayerOnSessionLoopDeathTest, ControlsThatMayWaitStopDebugBuildsOnTheLoop) {
    // The threadsafe style starts the test binary again and reruns this test in the child up to
    // the death statement. The child thus makes its own player with live threads, which a plain
    // fork would not copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    player = make_player();
    EXPECT_DEATH(
        {
            const velmora::util::SessionLoopMark loop;
            move_text(player->next());
        },
        "BotPlayer::next called on a TeamTalk session loop thread");
}
#endif

}  // namespace
