#pragma once
// Turning a fetched file into the format the profile asked for: a rename when it already is that format,
// otherwise an FFmpeg run (a stream copy first for video). Every run is bounded by a deadline scaled to the
// media's length and by a stop token; either ends FFmpeg's whole process group.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/process.h"

namespace velmora::downloads {

enum class MediaMode { audio, video };
// `video` when the text case-folds to "video", else `audio`.
MediaMode parse_media_mode(std::string_view text);

enum class TargetFormat { mp3, m4a, opus, wav, mp4, mkv, webm };
// The format for a mode from the profile's setting (`downloads.audio_format` or `downloads.video_format`):
// the value lower-cased when the mode allows it (audio: mp3, m4a, opus, wav; video: mp4, mkv, webm), else the
// mode's default (mp3, mp4).
TargetFormat target_format_for(MediaMode mode, std::string_view configured);
// "mp3", "m4a"... (the file extension without its dot).
std::string_view format_extension(TargetFormat format);
bool is_video_format(TargetFormat format);

// The FFmpeg a profile's player uses: its executable (empty when it has none) and the environment changes
// for its children (playback::ffmpeg_environment).
struct FfmpegSetup {
    std::filesystem::path executable;
    std::map<std::string, std::optional<std::string>> environment;
};

// How long one FFmpeg run may take before its group is killed: `floor` plus `per_media_second` seconds for
// every second of the media, or `floor` plus `without_duration` when the length is unknown.
// The defaults: a re-encode with libx264 "veryfast" keeps up with real time on two cores for the sizes sites
// serve, and copies and audio encodes run tens of times faster, so three times the length leaves a slow,
// loaded machine room; the five-minute floor covers FFmpeg's start, probing and the writing of short files
// on a slow disk. Without a length, two hours bound the longest media a profile would sensibly send.
struct FinishingLimits {
    util::Clock::duration floor = std::chrono::minutes(5);
    double per_media_second = 3.0;
    util::Clock::duration without_duration = std::chrono::hours(2);
    util::ClockPtr clock = util::steady_clock();
    std::chrono::milliseconds kill_grace = util::Process::DEFAULT_KILL_GRACE;
};
util::Clock::duration finishing_deadline(const FinishingLimits& limits, double duration_seconds);

struct FinishingContext {
    FfmpegSetup ffmpeg;
    FinishingLimits limits;
    // Sets the download status with its progress text ("Finalizando arquivo no formato escolhido...", the
    // target's file name) just before a conversion starts; may be empty.
    std::function<void(std::string_view status, std::string_view progress)> set_status;
};

// FFmpeg's arguments after the executable.
std::vector<std::string> audio_conversion_arguments(const std::filesystem::path& source,
                                                    const std::filesystem::path& target, TargetFormat format);
std::vector<std::string> video_copy_arguments(const std::filesystem::path& source, const std::filesystem::path& target);
// Encoding again: H.264 "veryfast" with AAC at 192k; for WebM, VP9 (real-time speed) with Opus at 160k.
std::vector<std::string> video_encode_arguments(const std::filesystem::path& source,
                                                const std::filesystem::path& target, TargetFormat format);

// Converts `source` into `target` (the format decides audio or video; video tries a stream copy first, then
// encodes again). FFmpeg runs with no input, its output discarded and its error output kept for the log.
// On success the source is deleted; on failure it stays, the partial target is removed and DownloadError
// says "Não foi possível finalizar o arquivo baixado." (`conversion_failed`, `conversion_timed_out`), or
// "Não foi possível finalizar o arquivo no formato escolhido." without an FFmpeg (`no_ffmpeg`); a stop
// request ends FFmpeg's group and fails with `stopped`. `duration_seconds` (0: unknown) scales the deadline.
void finish_direct_media(const std::filesystem::path& source, const std::filesystem::path& target,
                         TargetFormat format, double duration_seconds, const FinishingContext& context,
                         std::stop_token stop = {});

// Brings a fetched file to its final name and format and answers that file. The stem is the name up to its
// last ".download", else the name without its extension; the target is the stem with the format's extension
// beside it. A file that is the target stays; one that already has the format's extension (any case) is
// renamed; any other is converted (after `set_status`). A rename or conversion whose target name is taken
// uses the first free "stem (2).ext", "stem (3).ext"... instead, so no earlier file is overwritten.
std::filesystem::path finalize_downloaded_media(const std::filesystem::path& file, TargetFormat format,
                                                double duration_seconds, const FinishingContext& context,
                                                std::stop_token stop = {});

}  // namespace velmora::downloads
