// The player's tap: what the page's listeners hear is exactly what the sink accepted, after the volume.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "listen/audio_tap.h"
#include "playback/player_fixture.h"
#include "playback/stream_spec.h"

namespace {

using namespace std::chrono_literals;
using PlayerTap = velmora::testing::PlayerTest;
using velmora::listen::AudioTap;

TEST_F(PlayerTap, OffersEveryAcceptedBlockAfterTheVolumeAndNothingTheSinkRefused) {
    const std::string path = tone("tap.wav", 1.0);
    player = make_player();
    auto tap = std::make_shared<AudioTap>();
    tap->set_active(true);
    player->set_audio_tap(tap);
    player->change_volume(40);
    {
        std::lock_guard lock(mutex);
        refuse_next = 7;
    }
    player->play(item("Tom", path), velmora::testing::stream({.url = path, .duration = 1.0}));
    // The encoder's part: take what comes until the run has ended.
    std::vector<AudioTap::Block> heard;
    AudioTap::Block block;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    bool stopped = false;
    while (!stopped && std::chrono::steady_clock::now() < give_up) {
        while (tap->take(block)) heard.push_back(block);
        std::this_thread::sleep_for(2ms);
        stopped = wait_for([&] { return std::count(states_.begin(), states_.end(), "stopped") > 0; }, 0ms);
    }
    ASSERT_TRUE(stopped);
    while (tap->take(block)) heard.push_back(block);

    std::vector<std::vector<std::uint8_t>> sent;
    for (const auto& entry : sink())
        if (!entry.end) sent.push_back(entry.pcm);
    ASSERT_GT(sent.size(), 40u);
    // A block the encoder was too slow for is dropped; the others come in order and byte for byte.
    EXPECT_EQ(heard.size() + tap->dropped(), sent.size()) << "refused offers never reach the tap";
    std::size_t at = 0;
    for (const auto& offered : heard) {
        while (at < sent.size() && !std::equal(offered.begin(), offered.end(), sent[at].begin(), sent[at].end())) ++at;
        ASSERT_LT(at, sent.size()) << "a block the sink never accepted";
        ++at;
    }
    // After the volume: once any fade is over, the tone (an eighth of full scale) is quieter than it was decoded.
    std::vector<AudioTap::Block> sounding;
    std::copy_if(heard.begin(), heard.end(), std::back_inserter(sounding),
                 [](const AudioTap::Block& b) { return std::any_of(b.begin(), b.end(), [](auto v) { return v != 0; }); });
    ASSERT_GT(sounding.size(), 10u);
    int loudest = 0;
    for (auto it = sounding.end() - 10; it != sounding.end(); ++it)
        for (std::size_t i = 0; i + 1 < it->size(); i += 2)
            loudest = std::max(loudest, std::abs(static_cast<int>(static_cast<std::int16_t>((*it)[i] | (*it)[i + 1] << 8))));
    EXPECT_GT(loudest, 0);
    EXPECT_LT(loudest, 3000);
}

}  // namespace
