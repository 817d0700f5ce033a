#pragma once
// Short media made by the system's FFmpeg for the download tests, and what ffprobe says of a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloads/download_error.h"
#include "downloads/media_finishing.h"
#include "playback/ffmpeg_locator.h"
#include "support/temp_dir.h"
#include "util/process.h"

namespace velmora::testing {

inline constexpr const char* DOWNLOAD_TEST_FFMPEG = "/usr/bin/ffmpeg";

// The failure a call ends with; fails the test when it does not fail.
template <typename Call>
downloads::DownloadError download_failure(Call&& call) {
    try {
        call();
    } catch (const downloads::DownloadError& error) {
        return error;
    }
    ADD_FAILURE() << "no DownloadError";
    return downloads::DownloadError(downloads::DownloadError::Kind::network, "");
}

// Runs the system's FFmpeg with `arguments` (after "-loglevel error -y") and fails the test when it fails.
inline void make_test_media(const std::vector<std::string>& arguments) {
    util::ProcessSpec ffmpeg_run{.argv = {DOWNLOAD_TEST_FFMPEG, "-loglevel", "error", "-y"}};
    ffmpeg_run.argv.insert(ffmpeg_run.argv.end(), arguments.begin(), arguments.end());
    const util::RunResult result = util::run_process(ffmpeg_run);
    ASSERT_TRUE(result.ok()) << result.error;
}

// One second of media of each kind the tests start from: an MP3 and an M4A tone, an MP4 of H.264 and AAC.
class MediaFiles {
public:
    MediaFiles() {
        make_test_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-codec:a", "libmp3lame", mp3().string()});
        make_test_media({"-f", "lavfi", "-i", "sine=frequency=660:duration=1", "-codec:a", "aac", m4a().string()});
        make_test_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
                    "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                    mp4().string()});
    }
    std::filesystem::path mp3() const { return dir_ / "tone.mp3"; }
    std::filesystem::path m4a() const { return dir_ / "tone.m4a"; }
    std::filesystem::path mp4() const { return dir_ / "clip.mp4"; }

private:
    TempDir dir_;
};

// What ffprobe finds in a file.
struct MediaProbe {
    bool readable = false;
    std::string format;                       // format_name
    std::map<std::string, std::string> codec;  // by stream type ("audio", "video")
    double duration = 0;
};

inline MediaProbe probe_media(const std::filesystem::path& file) {
    const util::RunResult result = util::run_process(
        {.argv = {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                  "format=format_name,duration:stream=codec_type,codec_name", "-of", "json", file.string()}});
    MediaProbe probe;
    if (!result.ok()) return probe;
    const auto json = nlohmann::json::parse(result.output, nullptr, false);
    if (json.is_discarded()) return probe;
    probe.readable = true;
    probe.format = json["format"].value("format_name", "");
    probe.duration = std::stod(json["format"].value("duration", "0"));
    for (const auto& stream : json.value("streams", nlohmann::json::array()))
        probe.codec[stream.value("codec_type", "")] = stream.value("codec_name", "");
    return probe;
}

// The FFmpeg of the tests with the environment a player would give its children.
inline downloads::FinishingContext system_finishing() {
    downloads::FinishingContext context;
    context.ffmpeg.executable = DOWNLOAD_TEST_FFMPEG;
    context.ffmpeg.environment = playback::ffmpeg_environment(context.ffmpeg.executable);
    return context;
}

}  // namespace velmora::testing
