#pragma once
// The FFmpeg command line of one run, the input choice and the texts that name a stream in log lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/stream_record.h"

namespace velmora::playback {

// stream_url is an http:// or https:// URL (trimmed, case-folded).
bool is_http_stream(const media::StreamRecord& stream);
// The program's own feeder writes HTTP media into FFmpeg's standard input everywhere but on Windows, where
// FFmpeg reads HTTP URLs itself. The feeder carries the request headers, so they never reach FFmpeg's
// command line (where any local user could read cookies) on the systems that pipe.
bool should_pipe_stream(const media::StreamRecord& stream);
// A freshly signed YouTube media URL may answer 403 for a moment: probe it before FFmpeg opens it.
bool needs_youtube_signature_delay(const media::StreamRecord& stream);

// The arguments after nothing: [executable, ..., "pipe:1"]. `offset` in seconds.
std::vector<std::string> ffmpeg_command(const std::string& executable, const media::StreamRecord& stream,
                                        double offset, bool piped);
// Inserts "-t" "<seconds>" before "-vn" (or before the last argument when there is no "-vn").
void limit_duration(std::vector<std::string>& command, std::string_view seconds);

// Makes FFmpeg also print what it found in the input (its length among it), each line tagged with its level,
// and no progress lines.
void report_input_info(std::vector<std::string>& command);

// One line of FFmpeg's error output as `report_input_info` has it: "[mp3 @ 0x1] [error] text".
struct FfmpegLogLine {
    enum class Level { error, warning, info };
    Level level = Level::error;  // untagged lines count as errors
    std::string text;            // without the level tag
};
FfmpegLogLine parse_ffmpeg_log_line(std::string_view line);
// From the input's information line "Duration: 00:03:20.05, start: ...": its length in seconds. Nothing for
// "Duration: N/A" (a live stream) and for other lines.
std::optional<double> ffmpeg_input_duration(std::string_view text);

// "sem URL de stream", or the URL without its query, at most 240 characters.
std::string safe_stream_label(std::string_view url);
// A log line with signatures, tokens, keys and cookies replaced by "<redigido>".
std::string redact_secrets(std::string_view line);

}  // namespace velmora::playback
