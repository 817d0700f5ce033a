#pragma once
// The built-in checks an operator runs to learn whether a machine can run the bot: the SDK and FFmpeg
// (--check-runtime), one media URL decoded for a second (--check-playback) and a profile's audio reaching
// its TeamTalk channel (--check-teamtalk-audio). Each prints one line and answers the process's status.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "config/bot_config.h"
#include "media/stream_record.h"
#include "platform/platform_runtime.h"
#include "playback/bot_player.h"
#include "teamtalk/teamtalk_client.h"
#include "util/clock.h"

namespace velmora::diagnostics {

// Turns a media item ({url, title, source}) into a fresh stream record, bypassing caches.
using StreamResolver = std::function<media::StreamRecord(const config::Json& item)>;

struct CheckContext {
    platform::PlatformRuntime runtime;
    std::filesystem::path resource_folder;
    std::filesystem::path data_root;
    // Absent: the profile's own media search, as a bot would resolve the URL.
    StreamResolver resolve_stream = {};
    playback::PlayerOptions player_options = {};
    teamtalk::TeamTalkClient::Options teamtalk_options = {};
    util::ClockPtr clock = util::steady_clock();
    std::chrono::milliseconds join_wait{35000};
    std::ostream* out = nullptr;  // standard output when absent
};

int check_runtime(const CheckContext& context);
int check_playback(const CheckContext& context, const std::string& url);
int check_teamtalk_audio(const CheckContext& context);

// The tone block: `samples` frames of a 440 Hz sine at 4200 from `start`, interleaved over `channels`.
std::vector<std::uint8_t> tone_block(int sample_rate, int channels, int samples, long long start,
                                     double frequency = 440.0);

// The first check the command line asks for, run; nothing when none was asked for.
std::optional<int> run_requested_check(bool check_runtime_flag, const std::optional<std::string>& playback_url,
                                       bool check_teamtalk_audio_flag, const CheckContext& context);

}  // namespace velmora::diagnostics
