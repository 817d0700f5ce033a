#pragma once
// The FFmpeg command line of one run, the input choice and the texts that name a stream in log lines.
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

// "sem URL de stream", or the URL without its query, at most 240 characters.
std::string safe_stream_label(std::string_view url);
// A log line with signatures, tokens, keys and cookies replaced by "<redigido>".
std::string redact_secrets(std::string_view line);

}  // namespace velmora::playback
