/*
 * Measures how quickly a bot's music drops when somebody talks and how quickly it returns. A
 * player feeds its blocks to a client on an in-process server, the client's voice events go to the
 * ducking object, and that object sets the player's share of the volume. Each round sends a burst
 * of voice from a second user, then reads the peaks of the bot's blocks back from the server's
 * audio log. The times therefore come from logged output, not from the ducking's own state.
 * Client, player and loop thread stay up across the rounds and are taken down together at the end.
 */
#include "ducking_bench.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "config/bot_config.h"
#include "playback/bot_player.h"
#include "playback/pcm.h"
#include "playback/talk_ducking.h"
#include "support/local_teamtalk_driver.h"
#include "teamtalk/local/local_library.h"
#include "teamtalk/teamtalk_client.h"
#include "util/timer.h"

namespace velmora::bench {

namespace {

using namespace std::chrono;
using config::Json;
using StandInClock = teamtalk::local::Clock;

constexpr int DUCK_PERCENT = 30;
constexpr milliseconds DUCK_RELEASE{800};

struct BlockPeak {
    StandInClock::time_point at;
    int peak = 0;
};

// Scans the whole log on each call and keeps its order, which the searches below rely on. Samples
// are widened to int, so -32768 gives a peak of 32768.
std::vector<BlockPeak> peaks_of(const testing::LocalServerDriver& server, int user_id) {
    std::vector<BlockPeak> out;
    for (const auto& entry : server.audio()) {
        if (entry.user_id != user_id || entry.end_of_stream) continue;
        int peak = 0;
        for (const std::int16_t sample : entry.pcm) peak = std::max(peak, std::abs(static_cast<int>(sample)));
        out.push_back({entry.inserted_at, peak});
    }
    return out;
}

// With an even count this takes the upper middle value: index 2 of four. It returns 0 when no
// block is recent enough.
int median_peak_since(const std::vector<BlockPeak>& all, StandInClock::time_point from) {
    std::vector<int> peaks;
    for (const auto& block : all)
        if (block.at >= from) peaks.push_back(block.peak);
    if (peaks.empty()) return 0;
    std::sort(peaks.begin(), peaks.end());
    return peaks[peaks.size() / 2];
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

void run_ducking_bench(const std::string& media, int rounds) {
    // Picks a port from 31000 to 32999 by the clock, so that runs close together seldom collide.
    const int port = 31000 + static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() % 2000);
    auto server = testing::LocalServerDriver::start({"127.0.0.1", port, "Bancada", false});
    server->add_account("bot", "b");
    server->add_account("ana", "a");
    const int room = server->add_channel(server->root_channel_id(), "Sala");

    auto document = config::BotConfig::template_config();
    auto teamtalk = document.section("teamtalk");
    const Json session{{"host", "127.0.0.1"}, {"tcp_port", port}, {"udp_port", port}, {"username", "bot"},
                       {"password", "b"}, {"channel", "/Sala/"}, {"teamtalk_command_interval_seconds", 0.05}};
    for (const auto& [key, value] : session.items()) teamtalk.set(key, value);
    teamtalk::TeamTalkClient::Options options;
    auto library = std::make_shared<teamtalk::local::LocalLibrary>();
    options.library = [library](const platform::PlatformRuntime&) { return library; };
    teamtalk::TeamTalkClient client(teamtalk, platform::PlatformRuntime{}, {}, {}, {}, options);

    playback::PlayerOptions player_options;
    // Replaces the environment lookup, so a variable set on the machine cannot change which ffmpeg
    // runs.
    player_options.ffmpeg.getenv = [](const std::string& name) -> std::optional<std::string> {
        if (name == "VELMORA_BOT_FFMPEG") return "/usr/bin/ffmpeg";
        return std::nullopt;
    };
    auto player = playback::BotPlayer::create(document.section("player"), ".", "ducking", player_options);
    // The sink holds the client by reference, so the player has to be closed before the client
    // goes away.
    player->set_audio_sink([&client](std::optional<std::span<const std::uint8_t>> pcm, int rate, int channels,
                                     int samples) { return client.insert_audio(pcm, rate, channels, samples); });
    auto ducking = playback::TalkDucking::create(
        {DUCK_PERCENT, DUCK_RELEASE, {}}, [player](double share) { player->set_duck_share(share); },
        util::steady_clock(), util::Timer::shared(), "VelmoraBotDucking-bench");
    client.set_voice_handler([ducking](const teamtalk::TeamTalkVoice& voice) {
        ducking->voice(voice.user.id, voice.user.nickname, voice.talking, voice.own);
    });
    client.set_listening_to_talkers(true);
    client.connect();
    std::jthread loop([&client] { client.run(); });

    // The order matters: the player closes first because its sink calls the client, and the client
    // closes before the join because the loop thread ends only when run() returns.
    const auto cleanup = [&] {
        player->close();
        ducking->close();
        client.close();
        loop.join();
        server->shutdown();
    };
    const auto joined = server->wait_until([&] {
        const auto me = server->find_user("bot");
        return me && me->channel_id == room;
    });
    // The 0 is never used to search the log: when the join failed, the condition below
    // short-circuits before peaks_of.
    const int bot = joined ? server->find_user("bot")->id : 0;
    player->initialize();
    media::StreamRecord stream;
    stream.stream_url = media;
    player->play(Json{{"title", "ducking"}}, stream);
    // Waiting for over 100 blocks gives the first round a level to measure and keeps its
    // before.back() valid.
    if (!joined || !server->wait_until([&] { return peaks_of(*server, bot).size() > 100; }, seconds(20))) {
        std::printf("ducking: the bot did not start playing on the stand-in\n");
        cleanup();
        return;
    }
    const int talker = server->login_user("Ana", "ana", "a");
    server->join(talker, room);

    // The fade as the player runs it for this step (volume 50 to its share).
    const double volume = player->volume();
    playback::VolumeFade fade;
    fade.effective = volume;
    // With volume 50 the fade goes from 50 to 15. The blocks it needs, times the block length,
    // give the fade time printed beside the measured ones.
    fade.change(volume * DUCK_PERCENT / 100.0, true, document.section("player").number("volume_fading_interval", 0.02));
    const double fade_ms = fade.blocks_remaining * playback::BLOCK_SECONDS * 1000;

    std::vector<double> down_ms, back_ms;
    std::vector<std::int16_t> voice(1920);
    // A sawtooth from -9600 to 9400. The 1920 values are 960 stereo frames, and 96 of them repeat
    // every 48 frames, which is 1 kHz at 48 kHz.
    for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<std::int16_t>((i % 96) * 200 - 9600);
    for (int round = 0; round < rounds; ++round) {
        const auto before = peaks_of(*server, bot);
        // The median of the last 500 ms keeps one odd block from setting the reference for the
        // whole round.
        const int full = median_peak_since(before, before.back().at - milliseconds(500));
        // Peaks do not scale in line with volume: 0.3 to the power 2.2 is about 0.071, so a full
        // peak of 10000 predicts about 707.
        const double ducked = full * std::pow(DUCK_PERCENT / 100.0, 2.2);
        // Half a second of voice, inserted at once as a client inserts it.
        const std::size_t seen = server->audio().size();
        for (std::uint32_t i = 0; i < 25; ++i) {
            // A block is 960 frames, or 20 ms, so 25 make the half second. The sample index
            // advances by 960 to keep them contiguous.
            const teamtalk::sdk::AudioBlock block{1, 48000, 2, voice.data(), 960, i * 960, teamtalk::sdk::STREAMTYPE_VOICE};
            server->send_audio(talker, &block);
        }
        StandInClock::time_point first{}, queue_end{};
        const auto entries = server->audio();
        // Starting at the earlier log size leaves out the voice of previous rounds.
        for (std::size_t i = seen; i < entries.size(); ++i) {
            if (entries[i].user_id != talker || entries[i].end_of_stream) continue;
            if (first == StandInClock::time_point{}) first = entries[i].inserted_at;
            queue_end = entries[i].plays_at + milliseconds(20);
        }
        // Voice off is worked out, not observed: the end of the last queued voice block plus the
        // server's own delay.
        const auto voice_off = queue_end + teamtalk::local::LocalServer::VOICE_OFF_DELAY;
        // Two seconds beyond the hold leave room for the fade back, and let the next round start
        // from full level.
        server->wait_until([&] { return peaks_of(*server, bot).back().at >= voice_off + DUCK_RELEASE + seconds(2); },
                           seconds(20));
        const auto after = peaks_of(*server, bot);
        // The 10 % margin accepts a peak up to about 777 where 707 is predicted.
        const auto down = std::find_if(after.begin(), after.end(), [&](const BlockPeak& block) {
            return block.at >= first && block.peak <= ducked * 1.1;
        });
        // Searching from the drop keeps the loud blocks before it from counting as a return. If no
        // drop was found, this search is empty too and the round misses both.
        const auto back = std::find_if(down, after.end(), [&](const BlockPeak& block) {
            return block.at >= voice_off && block.peak >= full * 0.95;
        });
        if (down != after.end()) down_ms.push_back(duration<double, std::milli>(down->at - first).count());
        if (back != after.end()) back_ms.push_back(duration<double, std::milli>(back->at - voice_off).count());
    }
    // A list without results prints 0 ms, so the missed counts are needed to tell that from a
    // quick reaction.
    std::printf("ducking on the stand-in (%d %% of volume %.0f, %d rounds): first talker block -> output at the share "
                "p50/max=%.0f/%.0f ms (fade %.0f ms); voice off -> output back p50/max=%.0f/%.0f ms (hold %lld ms + fade "
                "%.0f ms); missed: %zu down, %zu back. The library's decoding of the talkers is not measured: the "
                "stand-in decodes nothing.\n",
                DUCK_PERCENT, volume, rounds, percentile(down_ms, 0.5), percentile(down_ms, 1.0), fade_ms,
                percentile(back_ms, 0.5), percentile(back_ms, 1.0), static_cast<long long>(DUCK_RELEASE.count()),
                fade_ms, static_cast<std::size_t>(rounds) - down_ms.size(), static_cast<std::size_t>(rounds) - back_ms.size());
    std::fflush(stdout);
    cleanup();
}

}  // namespace velmora::bench
