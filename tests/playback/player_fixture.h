#pragma once
// A player on real FFmpeg with a recording audio sink, its states and errors, and generated media.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "config/bot_config.h"
#include "platform/app_paths.h"
#include "playback/bot_player.h"
#include "playback/fault_server.h"
#include "support/temp_dir.h"

namespace velmora::testing {

// What the sink received: accepted blocks and ends of stream, with their arrival time.
struct SinkEntry {
    bool end = false;
    std::vector<std::uint8_t> pcm;
    std::chrono::steady_clock::time_point at;
    bool silent() const {
        return std::all_of(pcm.begin(), pcm.end(), [](std::uint8_t b) { return b == 0; });
    }
};

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<playback::BotPlayer> make_player(playback::PlayerOptions options = {});
    // A sine tone of `seconds` as a WAV file in the temp folder, also served at /{name}.
    std::string tone(const std::string& name, double seconds, int frequency = 440);
    config::Json item(const std::string& title, const std::string& url) const {
        return config::Json{{"title", title}, {"url", url}, {"service", "youtube"}, {"kind", "video"}};
    }

    // Waits (real time, bounded) until `predicate` holds under the recorder's lock.
    bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::vector<std::string> states();
    std::vector<std::string> errors();
    std::vector<SinkEntry> sink();
    std::size_t sink_closes();
    // The accepted PCM without silence blocks, concatenated.
    std::string sound();

    TempDir dir;
    FaultServer server;
    // The default document ships with the program: read it from the source tree, whichever test ran before.
    static config::BotConfig source_template() {
        platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        return config::BotConfig::template_config();
    }
    config::BotConfig document = source_template();
    std::shared_ptr<playback::BotPlayer> player;
    // How many of the next offers the sink refuses.
    int refuse_next = 0;
    // The environment the players' FFmpeg search reads.
    std::map<std::string, std::string> ffmpeg_env{{"VELMORA_BOT_FFMPEG", "/usr/bin/ffmpeg"}};

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> states_;
    std::vector<std::string> errors_;
    std::vector<SinkEntry> sink_;
};

}  // namespace velmora::testing
