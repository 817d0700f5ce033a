/*
 * Brings a downloaded file to its target format and final name. finalize_downloaded_media decides
 * whether the file can stay, needs only a rename or has to go through finish_direct_media, which
 * runs FFmpeg once for audio, and for video tries a stream copy before a full encode. An
 * unsuccessful run ends in fail_finishing, which removes the partial target and throws a
 * DownloadError whose kind tells a stop, a timeout and a failure apart. The source is deleted only
 * after the target is seen to exist, so a failed conversion leaves it in place.
 */
#include "downloads/media_finishing.h"

#include <array>
#include <cmath>
#include <system_error>
#include <utility>

#include "downloads/download_error.h"
#include "downloads/download_texts.h"
#include "logging/logger.h"
#include "util/text.h"

namespace velmora::downloads {

namespace fs = std::filesystem;

namespace {

constexpr const char* FINISH_FAILED_TEXT = "Não foi possível finalizar o arquivo baixado.";
constexpr const char* NO_FFMPEG_TEXT = "Não foi possível finalizar o arquivo no formato escolhido.";
// FFmpeg's error output kept for a log line: its end says why it failed.
constexpr std::size_t FINISH_LOG_TAIL_BYTES = 4000;

// Read in both directions, from setting to format and from format to extension. A new format needs
// a row here and, if it is video, a place in is_video_format; without a row, format_extension
// falls back to "mp3".
constexpr std::array<std::pair<TargetFormat, std::string_view>, 7> TARGET_FORMAT_EXTENSIONS{{
    {TargetFormat::mp3, "mp3"},
    {TargetFormat::m4a, "m4a"},
    {TargetFormat::opus, "opus"},
    {TargetFormat::wav, "wav"},
    {TargetFormat::mp4, "mp4"},
    {TargetFormat::mkv, "mkv"},
    {TargetFormat::webm, "webm"},
}};

std::string ffmpeg_error_tail(const std::string& error) {
    if (error.size() <= FINISH_LOG_TAIL_BYTES) return util::trim(util::sanitize_utf8(error));
    // A cut inside a character reads as one U+FFFD.
    return "..." + util::trim(util::sanitize_utf8(std::string_view(error).substr(error.size() - FINISH_LOG_TAIL_BYTES)));
}

// Errors are ignored because FFmpeg may have failed before it created the target at all.
void remove_finishing_leftover(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Looks at the link itself rather than its destination, so a dangling symbolic link also counts as
// taken.
bool finishing_name_taken(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// `stem.ext`, or the first of "stem (2).ext", "stem (3).ext"... that no file has.
fs::path first_free_media_name(const fs::path& directory, const std::string& stem, std::string_view extension) {
    fs::path candidate = directory / (stem + "." + std::string(extension));
    for (unsigned number = 2; finishing_name_taken(candidate); ++number)
        candidate = directory / (stem + " (" + std::to_string(number) + ")." + std::string(extension));
    return candidate;
}

// One FFmpeg run to its end, its deadline or a stop request.
util::RunResult run_finishing_ffmpeg(const FinishingContext& context, std::vector<std::string> arguments,
                                     double duration_seconds, std::stop_token stop) {
    // Standard input is null because FFmpeg otherwise reads it for key commands. Only the error
    // stream is piped, as it feeds the log lines of fail_finishing.
    util::ProcessSpec ffmpeg_run{.argv = {context.ffmpeg.executable.string()},
                           .environment = context.ffmpeg.environment,
                           .input = util::StreamMode::null,
                           .output = util::StreamMode::null,
                           .error = util::StreamMode::pipe};
    ffmpeg_run.argv.insert(ffmpeg_run.argv.end(), std::make_move_iterator(arguments.begin()),
                     std::make_move_iterator(arguments.end()));
    util::RunOptions options;
    // The deadline holds for one run: a video whose copy fails gets the full time again for its
    // encode.
    options.timeout = finishing_deadline(context.limits, duration_seconds);
    options.clock = context.limits.clock ? context.limits.clock : util::steady_clock();
    options.kill_grace = context.limits.kill_grace;
    try {
        return util::run_process(std::move(ffmpeg_run), options, std::move(stop));
    } catch (const util::ProcessError& error) {
        // Only a process that could not be run properly arrives here as an exception; a bad exit,
        // a timeout or a stop comes back in the RunResult.
        vlog::error("FFmpeg não finalizou mídia direta: %s", error.what());
        throw DownloadError(DownloadError::Kind::conversion_failed, FINISH_FAILED_TEXT);
    }
}

// Turns the end of a run that did not succeed into the failure the caller sees.
[[noreturn]] void fail_finishing(const util::RunResult& result, const fs::path& target, double duration_seconds,
                                 const FinishingLimits& limits) {
    // Removed before the cause is examined, so that no outcome leaves a half-written file under
    // the final name.
    remove_finishing_leftover(target);
    if (result.stopped) {
        vlog::info("Finalização de mídia baixada cancelada: %s", target.filename().string());
        throw DownloadError(DownloadError::Kind::stopped, DOWNLOAD_STOPPED_TEXT);
    }
    if (result.timed_out) {
        const double seconds =
            std::chrono::duration<double>(finishing_deadline(limits, duration_seconds)).count();
        vlog::error("FFmpeg não finalizou mídia direta em %.1f s e foi encerrado: %s", seconds,
                    ffmpeg_error_tail(result.error));
        throw DownloadError(DownloadError::Kind::conversion_timed_out, FINISH_FAILED_TEXT);
    }
    // When FFmpeg was ended for writing too much, its exit status would mislead, so the log names
    // the excess instead.
    const std::string detail = result.output_exceeded ? "saída de erro excessiva do FFmpeg"
                                                      : result.status.describe() + ": " + ffmpeg_error_tail(result.error);
    vlog::error("FFmpeg não finalizou mídia direta: %s", detail);
    throw DownloadError(DownloadError::Kind::conversion_failed, FINISH_FAILED_TEXT);
}

void delete_finished_source(const fs::path& source) {
    std::error_code error;
    // remove() also answers false for a file that is already gone, so the error code decides. A
    // leftover source is only logged, since the finished target is good.
    if (!fs::remove(source, error) && error)
        vlog::warning("Não foi possível apagar o arquivo de origem após finalizar: %s (%s)",
                      source.filename().string(), error.message());
}

}  // namespace

// Case does not matter, and every text other than "video" means audio, the empty one included.
MediaMode parse_media_mode(std::string_view text) {
    return util::casefold(text) == "video" ? MediaMode::video : MediaMode::audio;
}

TargetFormat target_format_for(MediaMode mode, std::string_view configured) {
    const std::string wanted = util::to_lower_ascii(configured);
    // The format must also suit the mode: "MKV" for video gives mkv, while "mp3" for video matches
    // no row and falls back to mp4.
    for (const auto& [format, extension] : TARGET_FORMAT_EXTENSIONS)
        if (wanted == extension && is_video_format(format) == (mode == MediaMode::video)) return format;
    return mode == MediaMode::video ? TargetFormat::mp4 : TargetFormat::mp3;
}

std::string_view format_extension(TargetFormat format) {
    for (const auto& [known, extension] : TARGET_FORMAT_EXTENSIONS)
        if (known == format) return extension;
    return "mp3";
}

bool is_video_format(TargetFormat format) {
    return format == TargetFormat::mp4 || format == TargetFormat::mkv || format == TargetFormat::webm;
}

// Gives the fixed floor plus time in proportion to the media length. With a floor of 60 s and 2 s
// per media second, a 300 s item gets 60 + 600 = 660 s. A negative factor counts as 0, leaving
// just the floor.
util::Clock::duration finishing_deadline(const FinishingLimits& limits, double duration_seconds) {
    // Written as a negated comparison so that NaN lands here too, along with zero and negative
    // lengths.
    if (!(duration_seconds > 0) || !std::isfinite(duration_seconds)) return limits.floor + limits.without_duration;
    // Capped so that a nonsense length cannot overflow the clock's arithmetic: a week is past any real run.
    const double scaled = std::min(duration_seconds * std::max(0.0, limits.per_media_second), 7.0 * 24 * 3600);
    return limits.floor + util::Clock::seconds(scaled);
}

std::vector<std::string> audio_conversion_arguments(const fs::path& source, const fs::path& target,
                                                    TargetFormat format) {
    // "-y" keeps FFmpeg from asking about an existing file, which nobody could answer with null
    // input. "-vn" drops pictures such as cover art, which would otherwise be treated as a video
    // stream.
    std::vector<std::string> arguments{"-y", "-i", source.string(), "-vn"};
    switch (format) {
        case TargetFormat::m4a:
            arguments.insert(arguments.end(), {"-codec:a", "aac", "-b:a", "192k"});
            break;
        case TargetFormat::opus:
            arguments.insert(arguments.end(), {"-codec:a", "libopus", "-b:a", "160k"});
            break;
        case TargetFormat::wav:
            arguments.insert(arguments.end(), {"-codec:a", "pcm_s16le"});
            break;
        // Covers mp3 and also the video formats, which finish_direct_media never sends here.
        default:
            arguments.insert(arguments.end(), {"-codec:a", "libmp3lame", "-q:a", "2"});
            break;
    }
    arguments.push_back(target.string());
    return arguments;
}

// "-map 0" takes all the source's streams instead of FFmpeg's usual one per type. Copying is quick
// and loses no quality, but fails when the container does not accept one of the streams;
// video_encode_arguments is the answer to that.
std::vector<std::string> video_copy_arguments(const fs::path& source, const fs::path& target) {
    return {"-y", "-i", source.string(), "-map", "0", "-c", "copy", target.string()};
}

// Has no "-map 0", so FFmpeg picks the streams itself and one that spoiled the copy need not spoil
// the encode.
std::vector<std::string> video_encode_arguments(const fs::path& source, const fs::path& target,
                                                TargetFormat format) {
    // WebM takes only VP8/VP9/AV1 video with Vorbis/Opus audio: H.264 and AAC would make FFmpeg refuse it.
    if (format == TargetFormat::webm)
        return {"-y",         "-i",        source.string(), "-c:v", "libvpx-vp9", "-deadline", "realtime",
                "-cpu-used",  "8",         "-c:a",          "libopus", "-b:a", "160k", target.string()};
    return {"-y",       "-i",  source.string(), "-c:v", "libx264", "-preset", "veryfast",
            "-c:a",     "aac", "-b:a",          "192k", target.string()};
}

// Converts `source` into `target` and then deletes the source. The two must be different paths,
// and an existing target is overwritten, so callers choose a free name first.
void finish_direct_media(const fs::path& source, const fs::path& target, TargetFormat format,
                         double duration_seconds, const FinishingContext& context, std::stop_token stop) {
    if (context.ffmpeg.executable.empty()) {
        vlog::error("Nenhum FFmpeg disponível para finalizar mídia baixada: %s", source.filename().string());
        throw DownloadError(DownloadError::Kind::no_ffmpeg, NO_FFMPEG_TEXT);
    }
    // Removing a failed target must never remove the source.
    if (source.lexically_normal() == target.lexically_normal()) {
        vlog::error("FFmpeg não finalizou mídia direta: origem e destino são o mesmo arquivo (%s)",
                    source.filename().string());
        throw DownloadError(DownloadError::Kind::conversion_failed, FINISH_FAILED_TEXT);
    }
    if (stop.stop_requested()) throw DownloadError(DownloadError::Kind::stopped, DOWNLOAD_STOPPED_TEXT);

    util::RunResult result;
    if (is_video_format(format)) {
        result = run_finishing_ffmpeg(context, video_copy_arguments(source, target), duration_seconds, stop);
        if (!result.ok()) {
            // A copy that ran out of time or was stopped would not fare better encoding.
            if (!result.finished()) fail_finishing(result, target, duration_seconds, context.limits);
            vlog::info("Cópia direta do vídeo não serviu para %s (%s); codificando novamente.",
                       target.filename().string(), result.status.describe());
            // Clears what the copy left, so that the existence check at the end can only find a
            // file the encode wrote.
            remove_finishing_leftover(target);
            result = run_finishing_ffmpeg(context, video_encode_arguments(source, target, format), duration_seconds, stop);
        }
    } else {
        result = run_finishing_ffmpeg(context, audio_conversion_arguments(source, target, format), duration_seconds,
                                      stop);
    }
    // Judges the last run made: the audio conversion, the copy that worked or the encode that
    // replaced it.
    if (!result.ok()) fail_finishing(result, target, duration_seconds, context.limits);
    // A good exit status alone is not enough to delete the source; the target must really be
    // there.
    if (!finishing_name_taken(target)) {
        vlog::error("FFmpeg não finalizou mídia direta: terminou sem criar %s", target.filename().string());
        throw DownloadError(DownloadError::Kind::conversion_failed, FINISH_FAILED_TEXT);
    }
    delete_finished_source(source);
}

fs::path finalize_downloaded_media(const fs::path& file, TargetFormat format, double duration_seconds,
                                   const FinishingContext& context, std::stop_token stop) {
    const std::string name = file.filename().string();
    // "clip.download.webm" gives the stem "clip". Without the marker only the last extension goes,
    // so "clip.webm" gives "clip" too.
    const std::size_t marker = name.rfind(".download");
    std::string stem = marker != std::string::npos ? name.substr(0, marker) : file.stem().string();
    // Reached by a name that starts with the marker, such as ".download.mp4".
    if (stem.empty()) stem = "download";
    const std::string_view extension = format_extension(format);
    const fs::path directory = file.parent_path();
    const fs::path target = directory / (stem + "." + std::string(extension));
    if (file == target) return file;

    std::string own_extension = file.extension().string();
    if (!own_extension.empty()) own_extension.erase(0, 1);
    // Compares without regard to case and looks at the extension alone, not the contents:
    // "clip.download.mp3" for an mp3 target only becomes "clip.mp3", with no loss from a second
    // encoding.
    if (util::equals_folded(own_extension, extension)) {
        const fs::path destination = first_free_media_name(directory, stem, extension);
        std::error_code error;
        // Source and destination share a folder, so this is a plain rename, without copying
        // between file systems.
        fs::rename(file, destination, error);
        if (error) {
            vlog::error("Não foi possível renomear o arquivo baixado %s: %s", name, error.message());
            throw DownloadError(DownloadError::Kind::file_system, FINISH_FAILED_TEXT);
        }
        return destination;
    }
    // The source still exists, so its own name counts as taken and the destination can never be
    // the source.
    const fs::path destination = first_free_media_name(directory, stem, extension);
    if (context.set_status) context.set_status(STATUS_FINISHING, destination.filename().string());
    finish_direct_media(file, destination, format, duration_seconds, context, std::move(stop));
    return destination;
}

}  // namespace velmora::downloads
