// The music steps back while someone in the channel talks: the real bot plays a loopback tone over the
// TeamTalk stand-in while other users send audio; the level of what the bot sends is read block by block.
#include "bot/bot_end_to_end.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "playback/fault_server.h"

namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;
using ::testing::HasSubstr;
using velmora::config::Json;
using StandInClock = velmora::teamtalk::local::Clock;

// The peak of one block the bot sent, and when it reached the server.
struct BlockLevel {
    StandInClock::time_point at;
    int peak = 0;
};

class DuckingEndToEnd : public BotEndToEnd {
protected:
    void SetUp() override {
        BotEndToEnd::SetUp();
        media.serve("/tom.wav", read_file(bot_tone(dir / "tom.wav", 25)));
    }

    // The loopback-media profile with its `playback` settings, started, with Ana in its channel; the tone plays.
    void start_playing(const Json& playback) {
        profile = create_local_media_profile("Velmora");
        auto document = store->config(profile);
        for (const auto& [key, value] : playback.items()) document.section("playback").set(key, value);
        document.save();
        start_supervisor();
        supervisor->start(profile);
        ASSERT_TRUE(wait_state(profile, "Ligado")) << state(profile);
        ana = user("Ana", "ana", "a", sala);
        bot_user = server->find_user("bot")->id;
        EXPECT_THAT(say_as(ana, bot_user, media.url("/tom.wav"), 2).back(), HasSubstr("O que deseja fazer com"));
        EXPECT_EQ(say_as(ana, bot_user, "1", 2).back(), "Reproduzindo: tom.wav");
        ASSERT_TRUE(server->wait_until([&] { return levels().size() > 50; }, 20s));
    }

    std::vector<BlockLevel> levels() const {
        std::vector<BlockLevel> out;
        for (const auto& entry : server->audio()) {
            if (entry.user_id != bot_user || entry.end_of_stream) continue;
            int peak = 0;
            for (const std::int16_t sample : entry.pcm) peak = std::max(peak, std::abs(static_cast<int>(sample)));
            out.push_back({entry.inserted_at, peak});
        }
        return out;
    }

    // `seconds` of a voice from `user`, inserted at once as a client inserts its audio; answers when its
    // voice goes off for the others (half a second after the last block has played).
    StandInClock::time_point talk(int user_id, double seconds) {
        std::vector<std::int16_t> pcm(1920);
        for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i % 96) * 200 - 9600);
        const auto blocks = static_cast<std::uint32_t>(seconds / 0.02);
        for (std::uint32_t i = 0; i < blocks; ++i) {
            const velmora::teamtalk::sdk::AudioBlock block{1, 48000, 2, pcm.data(), 960, i * 960,
                                                           velmora::teamtalk::sdk::STREAMTYPE_VOICE};
            EXPECT_TRUE(server->send_audio(user_id, &block));
        }
        StandInClock::time_point queue_end{};
        for (const auto& entry : server->audio()) {
            if (entry.user_id == user_id && !entry.end_of_stream) queue_end = entry.plays_at + 20ms;
        }
        return queue_end + velmora::teamtalk::local::LocalServer::VOICE_OFF_DELAY;
    }

    bool blocks_until(StandInClock::time_point time) {
        return server->wait_until([&] {
            const auto all = levels();
            return !all.empty() && all.back().at >= time;
        }, 30s);
    }

    static int median_peak(const std::vector<BlockLevel>& all, StandInClock::time_point from, StandInClock::time_point to) {
        std::vector<int> peaks;
        for (const auto& level : all)
            if (level.at >= from && level.at < to) peaks.push_back(level.peak);
        if (peaks.empty()) return -1;
        std::nth_element(peaks.begin(), peaks.begin() + static_cast<long>(peaks.size() / 2), peaks.end());
        return peaks[peaks.size() / 2];
    }

    FaultServer media;
    std::string profile;
    int ana = 0, bot_user = 0;
};

TEST_F(DuckingEndToEnd, ATalkerStepsTheMusicBackUntilTheHoldAfterTheLastVoiceAndIgnoredNamesDoNot) {
    start_playing({{"duck_percent", 40}, {"duck_release_ms", 400}, {"duck_ignore", Json::array({" chefe "})}});
    EXPECT_TRUE(server->sound_output(bot_user));
    const int bruno = user("Bruno", "bruno", "b", sala);
    const int chefe = user("Chefe", "chefe", "c", sala);

    const auto start = StandInClock::now();
    // Chefe, on the ignore list, talks for longer than Bruno: the music must come back while he still talks.
    talk(chefe, 2.9);
    const auto bruno_off = talk(bruno, 0.5);
    const auto hold = 400ms;
    ASSERT_TRUE(blocks_until(bruno_off + hold + 2s));
    const auto all = levels();

    const int full = median_peak(all, start - 1s, start);
    ASSERT_GT(full, 500) << "the tone at volume 50";
    // 40 % of volume 50 plays as volume 20 does.
    const double ducked = full * std::pow(20.0 / 50.0, 2.2);
    const auto first_ducked = std::find_if(all.begin(), all.end(), [&](const BlockLevel& level) {
        return level.at >= start && level.peak <= ducked * 1.15;
    });
    ASSERT_NE(first_ducked, all.end());
    // The fade takes 0.3 s; the rest is the voice's way through the session to the player.
    EXPECT_LT(first_ducked->at - start, 1500ms);
    // Down until the hold after Bruno's voice has ended: not one block louder.
    for (auto level = first_ducked; level != all.end() && level->at < bruno_off + hold; ++level) {
        EXPECT_LE(level->peak, ducked * 1.15) << "a block " << std::chrono::duration<double>(level->at - start).count()
                                               << " s after the voice began";
    }
    const int plateau = median_peak(all, first_ducked->at + 200ms, bruno_off);
    EXPECT_NEAR(plateau, ducked, ducked * 0.1);
    // Back after the hold and the fade, though Chefe still talks.
    const auto back = std::find_if(first_ducked, all.end(), [&](const BlockLevel& level) {
        return level.at >= bruno_off + hold && level.peak >= full * 0.95;
    });
    ASSERT_NE(back, all.end());
    EXPECT_LT(back->at - (bruno_off + hold), 1500ms);
    EXPECT_EQ(bot(0)->player().status().volume, 50);

    // A new connection listens again.
    server->drop_connection(bot_user);
    ASSERT_TRUE(server->wait_until([&] {
        const auto me = server->find_user("bot");
        return me && me->id != bot_user && me->channel_id == sala && server->sound_output(me->id);
    }, 20s));
}

TEST_F(DuckingEndToEnd, OffTheBotListensToNobodyAndSwitchedOnLiveItStartsListening) {
    start_playing({{"duck_percent", 0}});
    EXPECT_FALSE(server->sound_output(bot_user));
    const int bruno = user("Bruno", "bruno", "b", sala);
    const auto start = StandInClock::now();
    const auto off = talk(bruno, 0.5);
    ASSERT_TRUE(blocks_until(off + 1s));
    auto all = levels();
    const int full = median_peak(all, start - 1s, start);
    ASSERT_GT(full, 500);
    for (const auto& level : all) {
        if (level.at >= start) {
            EXPECT_NEAR(level.peak, full, full * 0.05);
        }
    }

    // Switched on from the page: the session opens the device and the next voice steps the music back.
    supervisor->apply_setting(profile, "playback", "duck_percent", 40);
    ASSERT_TRUE(server->wait_until([&] { return server->sound_output(bot_user); }));
    const auto again = StandInClock::now();
    talk(bruno, 0.5);
    const double ducked = full * std::pow(20.0 / 50.0, 2.2);
    ASSERT_TRUE(server->wait_until([&] {
        const auto now = levels();
        return std::any_of(now.begin(), now.end(), [&](const BlockLevel& l) { return l.at >= again && l.peak <= ducked * 1.15; });
    }, 10s));
    // Off again: the device closes and the full volume comes back without a hold.
    supervisor->apply_setting(profile, "playback", "duck_percent", 0);
    ASSERT_TRUE(server->wait_until([&] { return !server->sound_output(bot_user); }));
    EXPECT_EQ(bot(0)->player().duck_share(), 1.0);
}

}  // namespace
