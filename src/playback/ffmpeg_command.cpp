/*
 * Builds the FFmpeg command line that turns a stream into raw PCM, and reads what FFmpeg writes
 * back. Whether the input is piped or opened by FFmpeg itself decides most of the arguments:
 * network options, headers and fast seeking exist only when FFmpeg opens the input. Two helpers
 * alter a finished command by looking for options that ffmpeg_command puts there, so those must
 * keep their names and places. The remaining functions parse log lines and shorten or redact text
 * meant for logs.
 */
#include "playback/ffmpeg_command.h"

#include <algorithm>
#include <cstdio>
#include <regex>

#include <fmt/format.h>

#include "util/text.h"

namespace velmora::playback {

namespace {

// Media-content servers of YouTube: the signature-delay test matches this domain followed by "/".
constexpr std::string_view YOUTUBE_MEDIA_DOMAIN = "googlevideo.com/";

std::string three_decimals(double value) { return fmt::format("{:.3f}", value); }

}  // namespace

bool is_http_stream(const media::StreamRecord& stream) {
    const std::string url = util::casefold(util::trim(stream.stream_url));
    return url.starts_with("http://") || url.starts_with("https://");
}

bool should_pipe_stream(const media::StreamRecord& stream) {
#ifdef _WIN32
    (void)stream;
    return false;
#else
    return is_http_stream(stream);
#endif
}

// Either sign is enough: the transport name, or the media domain anywhere in the URL, whatever its
// case.
bool needs_youtube_signature_delay(const media::StreamRecord& stream) {
    if (util::equals_folded(stream.transport, "direct_youtube")) return true;
    return util::casefold(stream.stream_url).find(YOUTUBE_MEDIA_DOMAIN) != std::string::npos;
}

std::vector<std::string> ffmpeg_command(const std::string& executable, const media::StreamRecord& stream,
                                        double offset, bool piped) {
    std::vector<std::string> args{executable};
    // With a pipe, standard input carries the media, so it must stay open to FFmpeg.
    if (!piped) args.emplace_back("-nostdin");
    args.insert(args.end(), {"-hide_banner", "-loglevel", "error"});
    if (!piped && stream.stream_url.find("://") != std::string::npos)
        args.insert(args.end(), {"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "5"});
    if (!piped) {
        std::string headers;
        for (const auto& [name, value] : stream.http_headers)
            if (!name.empty() && !value.empty()) headers += name + ": " + value + "\r\n";
        if (!headers.empty()) args.insert(args.end(), {"-headers", headers});
    }
    // A live transmission is joined where it is now: its time on air is no position in it.
    if (stream.live) offset = 0;
    double input_offset = 0;
    double output_offset = std::max(0.0, offset);
    if (!piped) {
        // Seeks fast to 5 s before the target, then decodes and drops the rest to land exactly:
        // offset 90 gives 85 before -i and 5 after it, offset 3 gives only 3 after it. A pipe
        // cannot be seeked, so there the whole offset is decoded and dropped.
        input_offset = std::max(0.0, offset - 5);
        output_offset = std::max(0.0, offset - input_offset);
    }
    if (input_offset > 0) args.insert(args.end(), {"-ss", three_decimals(input_offset)});
    args.insert(args.end(), {"-i", piped ? std::string("pipe:0") : stream.stream_url});
    if (output_offset > 0) args.insert(args.end(), {"-ss", three_decimals(output_offset)});
    // Raw interleaved 16-bit stereo at 48 kHz without a header: whoever reads the pipe must
    // already know this format.
    args.insert(args.end(), {"-vn", "-sn", "-dn", "-f", "s16le", "-acodec", "pcm_s16le", "-ar", "48000", "-ac", "2",
                             "pipe:1"});
    return args;
}

// Placed after the input, so that -t limits the output. Without -vn it goes just before the last
// argument, which is taken to be the output.
void limit_duration(std::vector<std::string>& command, std::string_view seconds) {
    auto at = std::find(command.begin(), command.end(), "-vn");
    if (at == command.end()) at = command.empty() ? command.end() : command.end() - 1;
    command.insert(at, {"-t", std::string(seconds)});
}

// The value is replaced before the insertion, which invalidates the iterator. "level" makes FFmpeg
// tag its lines the way parse_ffmpeg_log_line expects. A command without -loglevel stays
// unchanged.
void report_input_info(std::vector<std::string>& command) {
    auto level = std::find(command.begin(), command.end(), "-loglevel");
    if (level != command.end() && level + 1 != command.end()) {
        *(level + 1) = "level+info";
        command.insert(level, "-nostats");
    }
}

FfmpegLogLine parse_ffmpeg_log_line(std::string_view line) {
    static const std::pair<std::string_view, FfmpegLogLine::Level> tags[] = {
        {"[error] ", FfmpegLogLine::Level::error},     {"[fatal] ", FfmpegLogLine::Level::error},
        {"[panic] ", FfmpegLogLine::Level::error},     {"[warning] ", FfmpegLogLine::Level::warning},
        {"[info] ", FfmpegLogLine::Level::info},       {"[verbose] ", FfmpegLogLine::Level::info},
        {"[debug] ", FfmpegLogLine::Level::info},      {"[trace] ", FfmpegLogLine::Level::info}};
    for (const auto& [tag, level] : tags) {
        // The tag follows the context ("[mp3 @ 0x1] ") when there is one.
        const std::size_t at = line.find(tag);
        if (at == std::string_view::npos) continue;
        // Accepts a tag only at the start or right after a bracketed context, so the same text
        // inside a message is ignored. "[mp3 @ 0x1] [error] Header missing" becomes an error
        // reading "[mp3 @ 0x1] Header missing".
        if (at != 0 && (line[0] != '[' || at < 2 || line.substr(at - 2, 2) != "] ")) continue;
        std::string text(line.substr(0, at));
        text += line.substr(at + tag.size());
        return {level, text};
    }
    // An untagged line counts as an error.
    return {FfmpegLogLine::Level::error, std::string(line)};
}

std::optional<double> ffmpeg_input_duration(std::string_view text) {
    const std::size_t at = text.find("Duration: ");
    if (at == std::string_view::npos) return std::nullopt;
    int hours = 0, minutes = 0;
    double seconds = 0;
    const std::string value(text.substr(at + 10, 16));
    // "Duration: 00:03:25.50" gives 180 + 25.5 = 205.5 s; "N/A" fails to parse and gives nothing.
    if (std::sscanf(value.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return std::nullopt;
    const double total = hours * 3600.0 + minutes * 60.0 + seconds;
    if (!(total > 0)) return std::nullopt;
    return total;
}

std::string safe_stream_label(std::string_view url) {
    if (url.empty()) return "sem URL de stream";
    // The query is cut off, as it may carry signatures; longer labels end up at exactly 240 bytes,
    // dots included.
    std::string label(url.substr(0, url.find('?')));
    if (label.size() > 240) label = label.substr(0, 237) + "...";
    return label;
}

std::string redact_secrets(std::string_view line) {
    // Query or path parameters whose name speaks of a secret, and credential headers. Never destroyed: a run's
    // log reader may still be reading FFmpeg's last lines while the process exits.
    static const std::regex& parameter = *new std::regex(
        R"(([?&;](?:[A-Za-z0-9_.\-]*(?:sig|signature|token|key|auth|pot|session|cookie|password|secret|expire)[A-Za-z0-9_.\-]*))=([^&\s"'<>]+))",
        std::regex::icase);
    static const std::regex& path_segment =
        *new std::regex(R"((/(?:sig|lsig|signature|token|key)/)([^/\s?"'<>]+))", std::regex::icase);
    static const std::regex& header = *new std::regex(
        R"(((?:set-)?cookie|authorization|proxy-authorization)(\s*[:=]\s*)[^\r\n]*)", std::regex::icase);
    std::string text(line);
    // Names stay readable and only values go: "?id=5&token=abc" becomes "?id=5&token=<redigido>".
    // For a credential header the whole rest of the line is replaced.
    text = std::regex_replace(text, parameter, "$1=<redigido>");
    text = std::regex_replace(text, path_segment, "$1<redigido>");
    text = std::regex_replace(text, header, "$1$2<redigido>");
    return text;
}

}  // namespace velmora::playback
