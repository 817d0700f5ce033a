/*
 * Plays generated sound through a real player into a sink that records each block, and checks the
 * states, errors and texts users would get. Sound comes from local files or from a test server
 * that can be told to break off, refuse or slow down. The player works on its own threads, so
 * tests start something, wait for a recorded state or block count, then assert. The suites share
 * one fixture under different names: full playback with recovery, user controls, and random
 * controls from two threads at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "playback/stream_spec.h"

#include <cmath>
#include <cstring>
#include <random>

#include "commands/player_texts.h"
#include "media/link_guard.h"
#include "playback/player_fixture.h"
#include "support/log_capture.h"

namespace {

using velmora::commands::control_text;
using velmora::commands::info_text;
using velmora::commands::move_text;
using velmora::commands::time_text;
using velmora::commands::volume_text;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::config::Json;
using velmora::media::StreamRecord;
using velmora::testing::Fault;
using Kind = velmora::testing::Fault::Kind;
using PlayerEndToEnd = velmora::testing::PlayerTest;
using PlayerControls = velmora::testing::PlayerTest;
using PlayerStorm = velmora::testing::PlayerTest;

// Inside wait_for the tests count on the raw states_ list; outside it they use the copy that
// states() returns.
std::size_t count_of(const std::vector<std::string>& list, const std::string& value) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), value));
}

TEST_F(PlayerEndToEnd, ListOfThreeTonesPlaysThroughTheFeederInOrder) {
    std::vector<Json> items;
    std::size_t blocks = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "tone" + std::to_string(i) + ".wav";
        const auto size = std::filesystem::file_size(tone(name, 0.4, 300 + 100 * i));
        // Adding 3839 before dividing rounds up: 3840 bytes give 1 block and 3841 give 2. This is
        // done per file because each file's last block is padded on its own.
        blocks += (size - 44 + 3839) / 3840;  // the PCM after the 44-byte header, the last block padded
        items.push_back(item("Tom " + std::to_string(i), server.url("/" + name)));
    }
    player = make_player();
    int resolved = 0;
    auto resolver = [&](const Json& it) {
        ++resolved;
        return velmora::testing::stream({.url = it["url"].get<std::string>(), .duration = 0.4});
    };
    // The first item's stream is passed in already resolved. That leaves two items for the
    // resolver, hence the limit of 2 at the end.
    player->play_items(items, 0, resolver, velmora::testing::stream({.url = items[0]["url"].get<std::string>(), .duration = 0.4}));
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "stopped") == 1; }));
    // "stopped" comes once, after the whole list; between items the player goes straight to
    // "preparing".
    EXPECT_THAT(states(), ElementsAre("preparing", "playing", "preparing", "playing", "preparing", "playing", "stopped"));
    EXPECT_TRUE(errors().empty());
    // One stream: a single end, after the last block, and every block of the three files.
    const auto entries = sink();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(sink_closes(), 1u);
    EXPECT_TRUE(entries.back().end);
    // Silent blocks are left out, so silence between items doesn't disturb the count, while a lost
    // or repeated block of sound does.
    const std::size_t sounding = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& e) { return !e.end && !e.silent(); }));
    EXPECT_EQ(sounding, blocks);
    EXPECT_LE(resolved, 2);
}

TEST_F(PlayerEndToEnd, CountingWavArrivesByteIdenticalThroughEarlyClosesResetAndRenewal) {
    // 96000 frames are two seconds, matching the duration given to the player. The content counts
    // upwards, so a gap or repetition at any break shows up as a difference.
    const std::string wav = velmora::testing::counting_wav(96000);
    server.serve("/a.wav", wav);
    server.serve("/b.wav", wav);
    // The faults are used up one per request: two broken transfers, then a 403, then another break
    // on the renewed address. Requests after that are served normally.
    server.script({{Kind::close_after, 60000}, {Kind::reset_after, 90000}, {Kind::status, 0, 403},
                   {Kind::close_after, 50000}});
    player = make_player();
    int refreshed = 0;
    player->set_stream_refresher([&](const Json&) {
        ++refreshed;
        return velmora::testing::stream({.url = server.url("/b.wav"), .duration = 2.0});
    });
    player->play(item("Contagem", server.url("/a.wav")), velmora::testing::stream({.url = server.url("/a.wav"), .duration = 2.0}));
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "stopped") == 1; }));
    // The 403 is what calls for a new address. Broken connections are resumed on the address
    // already in use, so they don't count here.
    EXPECT_EQ(refreshed, 1);
    const std::string expected = velmora::testing::counting_pcm(96000);
    const std::string got = sound();
    ASSERT_GE(got.size(), expected.size());
    // Compared as a plain condition, so a mismatch doesn't print hundreds of kilobytes of binary
    // data.
    EXPECT_TRUE(got.substr(0, expected.size()) == expected);
    // Whatever follows the expected sound must be zero bytes, since the last block may be padded.
    EXPECT_EQ(got.find_first_not_of('\0', expected.size()), std::string::npos);
    EXPECT_TRUE(errors().empty());
}

// A renewed URL that is another file (its length differs): the feeder stops at the bytes already sent and
// the item starts again at its time position on the new URL, once, with no second renewal. The length is
// unknown to the player (a live stream's case), so only this restart keeps the item playing.
TEST_F(PlayerEndToEnd, RenewedUrlOfAnotherFileRestartsTheItemAtItsPosition) {
    server.serve("/a.wav", velmora::testing::counting_wav(96000));
    server.serve("/b.wav", velmora::testing::counting_wav(120000));
    // The first transfer stops after 60000 bytes and the attempt to resume gets a 403, which leads
    // to the renewal.
    server.script({{Kind::close_after, 60000}, {Kind::status, 0, 403}});
    player = make_player();
    int refreshed = 0;
    player->set_stream_refresher([&](const Json&) {
        ++refreshed;
        return velmora::testing::stream({.url = server.url("/b.wav")});
    });
    player->play(item("Contagem", server.url("/a.wav")), velmora::testing::stream({.url = server.url("/a.wav")}));
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "stopped") == 1; }));
    EXPECT_EQ(refreshed, 1);
    EXPECT_TRUE(errors().empty());
    std::vector<std::optional<std::uint64_t>> b_ranges;
    for (const auto& request : server.requests())
        if (request.path == "/b.wav") b_ranges.push_back(request.range_start);
    // The resumption at byte 60000 was refused by its length; the restart reads the new file from its start.
    ASSERT_EQ(b_ranges.size(), 2u);
    EXPECT_EQ(b_ranges[0], std::optional<std::uint64_t>(60000));
    // A request without a range and one starting at 0 both mean the whole file, so either is
    // accepted.
    EXPECT_EQ(b_ranges[1].value_or(0), 0u);
    // Well past what the first file gave: the rest of the second one played.
    EXPECT_GT(sound().size(), 4u * 60000u);
}

// A user's link whose server turns out to be on the local network: the player says so and stops, with no
// recovery attempts.
TEST_F(PlayerEndToEnd, ALiveStreamThatTricklesInPlaysInRunsOfHalfASecondAtLeast) {
    // 0.3 s of sound every 0.4 s: the transmission comes slower than it plays, so the queue keeps running dry.
    server.serve("/live.wav", velmora::testing::counting_wav(48000 * 8));
    // Sound takes 192000 bytes a second, so 57600 bytes are 0.3 s, sent every 0.4 s.
    server.script({{Kind::drip, 57600, 0, 400ms}});
    player = make_player();
    auto record = velmora::testing::stream({.url = server.url("/live.wav")});
    record.live = true;
    player->play(item("Ao vivo", record.stream_url), record);
    // A block is 20 ms, so 400 entries are about eight seconds of output, enough for the queue to
    // run dry several times.
    ASSERT_TRUE(wait_for([&] { return sink_.size() >= 400; }, 30s));
    player->stop();
    // The runs of sound between silences; the last one may be cut by the stop.
    std::vector<int> runs;
    // Counts consecutive blocks of sound. The first silent block stores the run and resets it;
    // further silence finds 0 and stores nothing, so silence before the first sound makes no run
    // either.
    int run = 0;
    bool ran_dry = false;
    for (const auto& entry : sink()) {
        if (entry.end) continue;
        if (!entry.silent()) {
            ++run;
            continue;
        }
        if (run > 0) {
            runs.push_back(run);
            ran_dry = true;
        }
        run = 0;
    }
    ASSERT_TRUE(ran_dry);
    // The check below skips the first run, so with fewer than two it would pass without testing
    // anything. Its limit of 25 blocks at 20 ms each is the half second.
    ASSERT_GE(runs.size(), 2u);
    // After the first time it ran dry, it resumes only with half a second queued.
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i], 25) << "run " << i;
}

TEST_F(PlayerEndToEnd, PrivateAddressFoundByTheFeederStopsWithItsSentence) {
    server.serve("/a.wav", velmora::testing::counting_wav(48000));
    player = make_player();
    int refreshed = 0;
    // Present to show that it is not called: a refused address is final, and a renewal would be
    // counted.
    player->set_stream_refresher([&](const Json&) {
        ++refreshed;
        return velmora::testing::stream({.url = server.url("/a.wav")});
    });
    StreamRecord guarded = velmora::testing::stream({.url = server.url("/a.wav"), .duration = 1.0});
    // Marks the stream as allowed from public addresses only, while the test server is local.
    guarded.public_only = true;
    player->play(item("Roteador", server.url("/a.wav")), guarded);
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "stopped") == 1; }));
    EXPECT_THAT(errors(), ElementsAre(velmora::media::PRIVATE_LINK_REFUSED));
    EXPECT_EQ(refreshed, 0);
    // The refusal comes before any request goes out, so the server has seen nothing.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PlayerEndToEnd, TruncatedMediaRecoveredThreeTimesThenStopped) {
    const std::string path = tone("short.wav", 0.5);
    player = make_player();
    int refreshed = 0;
    player->set_stream_refresher([&](const Json&) {
        ++refreshed;
        // The file lasts half a second but claims ten, so it ends too early. The refresher returns
        // the same stream, so every recovery fails in the same way until the attempts run out.
        return velmora::testing::stream({.url = path, .duration = 10});
    });
    velmora::testing::LogCapture log;
    player->play(item("Curto", path), velmora::testing::stream({.url = path, .duration = 10}));
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "stopped") == 1; }, 40s));
    EXPECT_EQ(refreshed, 3);
    EXPECT_THAT(errors(), ElementsAre("A reprodução foi interrompida antes do fim após várias tentativas de recuperação."));
    // The first play and three recoveries all end early. The first three ends are logged as such
    // and lead to a renewal each; the fourth gives the final message instead.
    EXPECT_EQ(log.count("Fluxo terminou antes do esperado"), 3u);
    EXPECT_EQ(log.count("Reprodução interrompida após 3 tentativas"), 1u);
    EXPECT_EQ(time_text(player->status()), "Nada está tocando.");
}

TEST_F(PlayerControls, PauseResumeSeekAndStopAnswerAndCloseTheStreamOnce) {
    const std::string path = tone("long.wav", 6);
    player = make_player();
    EXPECT_EQ(control_text(player->toggle()), "Nada está tocando.");
    player->play(item("Longo", path), velmora::testing::stream({.url = path, .duration = 6}));
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "playing") == 1; }));
    EXPECT_EQ(control_text(player->toggle()), "Reprodução pausada.");
    // Pausing ends the sound stream at once, and that one end must stay the only one until the
    // stop.
    EXPECT_EQ(sink_closes(), 1u);
    const auto paused_at = player->playback_snapshot()["position"].get<double>();
    // Seeking while paused moves the position but doesn't start playback.
    EXPECT_EQ(control_text(player->seek(2)), "Posição alterada.");
    EXPECT_EQ(states().back(), "paused");
    // Worked through for a pause at 1.30: less 0.06 is 1.24, cut to 1, plus 2 is 3, less 0.06 is
    // 2.94. The maximum keeps a pause near the start from giving a negative value.
    EXPECT_NEAR(player->audible_position(), std::max(0.0, std::trunc(paused_at - 0.06) + 2 - 0.06), 0.5);
    EXPECT_EQ(control_text(player->toggle()), "Reprodução retomada.");
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "playing") >= 3; }));
    // After the resume the stream goes on without a second end: wait for fifteen more blocks and look at
    // them. (The pacing of those blocks is the send grid's, tested on its own clock.)
    std::size_t after_close = 0;
    for (const auto& entry : sink())
        if (entry.end) ++after_close;
    ASSERT_EQ(after_close, 1u);
    const std::size_t seen = sink().size();
    ASSERT_TRUE(wait_for([&] { return sink_.size() >= seen + 15; }));
    EXPECT_EQ(sink_closes(), 1u);
    EXPECT_THAT(time_text(player->status()), HasSubstr(" de 0:06."));
    // With a single item there is nowhere to move, and the player answers with the reason instead
    // of stopping.
    EXPECT_EQ(move_text(player->next()), "Não há próxima faixa.");
    EXPECT_EQ(move_text(player->previous()), "Não há faixa anterior.");
    // The request is limited to 150, and the answer shows the volume actually set.
    EXPECT_EQ(volume_text(player->change_volume(250)), "Volume: 150%.");
    EXPECT_EQ(control_text(player->stop()), "Reprodução parada.");
    // The resumed stream gets its own end from the stop, so the total is now two.
    EXPECT_EQ(sink_closes(), 2u);
    EXPECT_EQ(states().back(), "stopped");
    // With nothing playing, all of these give the same answer, a second stop included.
    for (auto answer : {control_text(player->stop()), control_text(player->seek(1)), move_text(player->next()),
                        time_text(player->status()), info_text(player->status())})
        EXPECT_EQ(answer, "Nada está tocando.");
}

// Stepping back (while someone talks) plays a share of the volume through the fade; a volume change in
// between lands on its share, and the volume the users see stays theirs.
TEST_F(PlayerControls, SteppingBackPlaysAShareOfTheVolumeAndLeavesTheVolumeAsSet) {
    const std::string path = tone("long.wav", 8);
    player = make_player();
    player->play(item("Longo", path), velmora::testing::stream({.url = path, .duration = 8}));
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "playing") == 1; }));
    // The peak of the last block once twenty more have gone out (a fade lands within fifteen).
    const auto settled_peak = [&] {
        const std::size_t seen = sink().size();
        EXPECT_TRUE(wait_for([&] { return sink_.size() >= seen + 20; }));
        const auto entries = sink();
        // Searches from the back and passes over end markers, which carry no sound to measure.
        const auto last = std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) { return !e.end; });
        int peak = 0;
        // Samples take two bytes each. The bound stops before an odd last byte, and memcpy reads
        // them without needing alignment.
        for (std::size_t i = 0; last != entries.rend() && i + 1 < last->pcm.size(); i += 2) {
            std::int16_t sample = 0;
            std::memcpy(&sample, last->pcm.data() + i, 2);
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
        }
        return peak;
    };
    // Allows 3 percent but at least 2 units, because small peaks suffer more from rounding to
    // whole samples.
    const auto near = [](double expected) { return std::max(2.0, expected * 0.03); };
    player->change_volume(50);
    const double full = settled_peak();
    // The quietest step expected is about 13 percent of this, so a peak above 500 leaves more than
    // 66 to measure there.
    ASSERT_GT(full, 500);

    player->set_duck_share(0.4);  // plays as volume 20
    // Loudness follows the volume to the power 2.2: going from 50 to 20 multiplies the peak by 0.4
    // to that power, about 0.13.
    double expected = full * std::pow(20.0 / 50.0, 2.2);
    EXPECT_NEAR(settled_peak(), expected, near(expected));
    // The answer is the volume the user asked for, while the sound uses 100 times 0.4, which is
    // 40. That is about 0.61 of the reference peak.
    EXPECT_EQ(player->change_volume(100), 100);  // plays as volume 40
    expected = full * std::pow(40.0 / 50.0, 2.2);
    EXPECT_NEAR(settled_peak(), expected, near(expected));
    EXPECT_EQ(player->status().volume, 100);
    // With the full share back, volume 100 plays as itself, about 4.6 times the peak measured at
    // 50.
    player->set_duck_share(1.0);
    expected = full * std::pow(100.0 / 50.0, 2.2);
    EXPECT_NEAR(settled_peak(), expected, near(expected));
    EXPECT_EQ(player->duck_share(), 1.0);
}

TEST_F(PlayerControls, ListMovesShuffleRepeatAndInformation) {
    std::vector<Json> items;
    for (int i = 0; i < 6; ++i) {
        const std::string path = tone("t" + std::to_string(i) + ".wav", 3);
        Json it = item("Faixa " + std::to_string(i), path);
        it["artist"] = "Artista " + std::to_string(i);
        items.push_back(it);
    }
    auto resolver = [](const Json& it) { return velmora::testing::stream({.url = it["url"].get<std::string>(), .duration = 3}); };
    player = make_player();
    // Starts at index 4 of six, so one move reaches the last item and the next move finds the end.
    player->play_items(items, 4, resolver, resolver(items[4]), Json{{"title", "Minha lista"}, {"kind", "playlist"}});
    EXPECT_EQ(move_text(player->next()), "Reproduzindo: Faixa 5");
    EXPECT_EQ(move_text(player->next()), "Não há próxima faixa.");
    EXPECT_EQ(move_text(player->previous()), "Reproduzindo: Faixa 4");
    const std::string info = info_text(player->status());
    EXPECT_THAT(info, HasSubstr("Informações do conteúdo atual:\nTítulo: Faixa 4\nEstado: reproduzindo\nServiço: "
                                "YouTube\nTipo: Vídeo\nTempo: "));
    // The position shown counts from 1, so index 4 is "5 de 6".
    EXPECT_THAT(info, HasSubstr("\nVolume: 100%.\nArtista: Artista 4\nPosição na lista: 5 de 6.\nLista atual: Minha "
                                "lista.\nLink: "));
    // The running player picks up this change on its next move. It makes next wrap from the last
    // item to the first, but previous at the first item still refuses.
    document.section("player").set("repeat_collection", true);
    EXPECT_EQ(move_text(player->next()), "Reproduzindo: Faixa 5");
    EXPECT_EQ(move_text(player->next()), "Reproduzindo: Faixa 0");
    EXPECT_EQ(move_text(player->previous()), "Não há faixa anterior.");

    // Shuffle turned on at index 2 keeps 0-2 and reorders the rest.
    EXPECT_EQ(move_text(player->next()), "Reproduzindo: Faixa 1");
    EXPECT_EQ(move_text(player->next()), "Reproduzindo: Faixa 2");
    player->apply_runtime_option("shuffle", true);
    Json snapshot = player->playback_snapshot();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(snapshot["items"][i]["title"], "Faixa " + std::to_string(i));
    std::vector<std::string> rest;
    for (int i = 3; i < 6; ++i) rest.push_back(snapshot["items"][i]["title"]);
    // The order after a shuffle is random, so the titles are sorted to check that the same three
    // are still there, with none lost or doubled.
    std::sort(rest.begin(), rest.end());
    EXPECT_THAT(rest, ElementsAre("Faixa 3", "Faixa 4", "Faixa 5"));

    // play_items with shuffle: the chosen item first, the others after it.
    player->play_items(items, 3, resolver, resolver(items[3]));
    snapshot = player->playback_snapshot();
    // Shuffle is still on from the call above, so the item chosen at index 3 has moved to the
    // front.
    EXPECT_EQ(snapshot["index"], 0);
    EXPECT_EQ(snapshot["items"][0]["title"], "Faixa 3");
    EXPECT_EQ(snapshot["items"].size(), 6u);
    // This call named no collection, and the one from the first call must not linger.
    EXPECT_TRUE(snapshot["source_collection"].is_null());
}

// A live transmission that ended is never repeated, whatever the mode.
TEST_F(PlayerControls, SingleItemRepeatsWithSameStreamOnlyInSameVideoMode) {
    const std::string path = tone("rep.wav", 0.3);
    struct Case {
        std::string mode;
        bool live;
        bool repeats;
    };
    for (const Case& c : {Case{"same_video", false, true}, Case{"results_list", false, false},
                          Case{"same_video", true, false}}) {
        SCOPED_TRACE(c.mode + (c.live ? " live" : ""));
        // On in every case, to show that repeating the collection doesn't make a single item
        // repeat in results_list mode.
        document.section("player").set("repeat_collection", true);
        document.section("player").set("repeat_individual_mode", c.mode);
        player = make_player();
        {
            // Clears the states the previous case left; its "stopped" would otherwise satisfy the
            // wait below straight away.
            std::lock_guard lock(mutex);
            states_.clear();
        }
        auto stream = velmora::testing::stream({.url = path, .duration = c.live ? 0 : 0.3});
        stream.live = c.live;
        player->play(item("Repetir", path), stream);
        if (c.repeats) {
            // A third "preparing" means the item has started over twice, and there must be no
            // "stopped" between the rounds.
            ASSERT_TRUE(wait_for([&] { return count_of(states_, "preparing") >= 3; }));
            EXPECT_EQ(count_of(states(), "stopped"), 0u);
        } else {
            ASSERT_TRUE(wait_for([&] { return count_of(states_, "stopped") == 1; }));
            EXPECT_EQ(count_of(states(), "preparing"), 1u);
        }
        // A repeating item doesn't end by itself and would go on adding states during the next
        // case.
        player->close();
    }
}

TEST_F(PlayerControls, SuspensionAroundReconnectKeepsPauseOrResumes) {
    const std::string path = tone("sus.wav", 5);
    player = make_player();
    // With nothing playing there is nothing to suspend, which the false result tells the caller.
    EXPECT_FALSE(player->suspend_for_reconnect());
    player->play(item("Suspenso", path), velmora::testing::stream({.url = path, .duration = 5}));
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "playing") == 1; }));
    EXPECT_TRUE(player->suspend_for_reconnect());
    EXPECT_EQ(states().back(), "paused");
    // True means playback really goes on. After a pause made by the user, further down, the same
    // call returns false.
    EXPECT_TRUE(player->resume_after_reconnect());
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "playing") == 2; }));
    // Paused before the loss: still paused after the rejoin, reported again.
    EXPECT_EQ(control_text(player->toggle()), "Reprodução pausada.");
    // Suspending succeeds on a paused item too, but the user's pause is remembered and outlasts
    // the reconnect.
    EXPECT_TRUE(player->suspend_for_reconnect());
    EXPECT_FALSE(player->resume_after_reconnect());
    EXPECT_EQ(states().back(), "paused");
    EXPECT_TRUE(player->playback_snapshot()["paused"].get<bool>());
}

TEST_F(PlayerControls, RefusingSinkEndsTheRunAfterAThousandRefusals) {
    const std::string path = tone("ref.wav", 3);
    velmora::testing::LogCapture log;
    player = make_player();
    {
        std::lock_guard lock(mutex);
        // One short of the limit of a thousand in a row, so playback must get through it without
        // an error. The lock is needed because the sending side uses this counter at the same
        // time.
        refuse_next = 999;
    }
    player->play(item("Recusado", path), velmora::testing::stream({.url = path, .duration = 3}));
    ASSERT_TRUE(wait_for([&] { return count_of(states_, "playing") == 1; }));
    EXPECT_TRUE(errors().empty());
    {
        std::lock_guard lock(mutex);
        // Far more than the limit, so the sink doesn't start accepting again before the run is
        // given up.
        refuse_next = 1000000;
    }
    ASSERT_TRUE(wait_for([&] { return !errors_.empty(); }));
    EXPECT_EQ(errors().front(), "O TeamTalk recusou o envio de áudio do bot.");
    // The blocks go out on a thread shared by every player, but what they log belongs to this player's profile,
    // whose journal picks records by thread name.
    const auto refused = log.find("SDK TeamTalk recusou bloco PCM no perfil teste: recusas_consecutivas=1 ");
    // The searched text ends with a space after the 1, so it matches the first refusal and not the
    // tenth or hundredth.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->thread, "VelmoraBotPCM-teste");
    const auto aborted = log.find("Envio PCM abortado no perfil teste: TeamTalk recusou 1000 blocos consecutivos.");
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->thread, "VelmoraBotPCM-teste");
}

TEST_F(PlayerStorm, RandomControlsFromTwoThreadsKeepOneSendLoop) {
    std::vector<Json> items;
    for (int i = 0; i < 4; ++i) items.push_back(item("S" + std::to_string(i), tone("s" + std::to_string(i) + ".wav", 0.5)));
    auto resolver = [](const Json& it) { return velmora::testing::stream({.url = it["url"].get<std::string>(), .duration = 0.5}); };
    player = make_player();
    auto storm = [&](unsigned seed) {
        // A fixed seed gives each thread the same series of controls on every run. How the two
        // series interleave still varies.
        std::mt19937 random(seed);
        for (int i = 0; i < 500; ++i) {
            switch (random() % 12) {
                case 0: player->play_items(items, static_cast<int>(random() % 4), resolver, resolver(items[0])); break;
                case 1: player->toggle(); break;
                // Moves between -2 and +2 seconds, so seeks before the start happen as well.
                case 2: player->seek(static_cast<double>(random() % 5) - 2); break;
                // Moving may throw here, for example while the other thread changes the list. An
                // exception leaving the thread's function would end the whole test program.
                case 3: try { player->next(); } catch (const std::exception&) {} break;
                case 4: try { player->previous(); } catch (const std::exception&) {} break;
                case 5: player->stop(); break;
                case 6: player->change_volume(random() % 150); break;
                case 7: player->suspend_for_reconnect(); break;
                case 8: player->resume_after_reconnect(); break;
                case 9: player->apply_runtime_option("shuffle", random() % 2 == 0); break;
                case 10: player->status(); break;
                default: player->play(items[random() % 4], resolver(items[0])); break;
            }
            // Checked after every control, while the other thread may be in the middle of one: an
            // old send loop must be gone before a new one runs.
            EXPECT_LE(player->live_senders(), 1);
        }
    };
    std::thread a(storm, 1), b(storm, 2);
    a.join();
    b.join();
    // The highest number seen during the whole run, which also catches an overlap that fell
    // between two of the checks above.
    EXPECT_LE(player->max_live_senders(), 1);
    // After closing, the player must still answer a status request, and report that it is idle.
    player->close();
    EXPECT_EQ(time_text(player->status()), "Nada está tocando.");
}

}  // namespace
