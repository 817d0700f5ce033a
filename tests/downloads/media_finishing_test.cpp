// Finishing downloads with the system's FFmpeg on generated media, checked with ffprobe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "downloads/download_error.h"
#include "downloads/download_texts.h"
#include "downloads/media_finishing.h"
#include "downloads/media_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace dl = velmora::downloads;
using dl::DownloadError;
using dl::TargetFormat;
using velmora::testing::MediaFiles;
using velmora::testing::download_failure;
using velmora::testing::TempDir;
using velmora::testing::probe_media;
using velmora::testing::system_finishing;

// The generated media is made once and shared by the suite, while GoogleTest builds a new object,
// and so a new folder, for each test. A successful conversion deletes its source, so tests must
// work on copies from place() and not on the shared files.
class MediaFinishing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { media_ = new MediaFiles(); }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }
    // A copy of a generated file in the test's folder, under `name`.
    fs::path place(const fs::path& original, const std::string& name) {
        const fs::path copy = dir_ / name;
        fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
        return copy;
    }
    // A named pipe that FFmpeg can open but that no one writes: FFmpeg waits on it forever.
    fs::path silent_pipe() {
        const fs::path pipe = dir_ / "stuck.download.mp3";
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        return pipe;
    }
    static bool pipe_has_reader(const fs::path& pipe) {
        // Opening a pipe for writing without blocking fails at once when no process has it open
        // for reading, so the open itself is the test. Without O_NONBLOCK it would wait for a
        // reader.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0;  // ENXIO: nobody has it open for reading
    }

    // A process that is no child of ours, killed a moment ago: the kernel tears it down on its own time.
    static bool process_ends_within(int pid, std::chrono::milliseconds limit) {
        // waitpid works only on children, so the process is watched through a pidfd, which becomes
        // readable when the process ends. ESRCH means that it is already gone, which counts as
        // ended.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) return errno == ESRCH;
        pollfd ended{fd, POLLIN, 0};
        // poll returns 1 when the process has ended, 0 when the limit has passed and -1 on an
        // error, and the last two both count as not ended.
        const bool done = ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
        ::close(fd);
        return done;
    }

    static MediaFiles* media_;
    TempDir dir_;
};

MediaFiles* MediaFinishing::media_ = nullptr;

// Unknown input falls back instead of failing: a mode other than "video" in plain letters means
// audio, and a format that does not suit its mode gives the mode's default.
TEST_F(MediaFinishing, FormatsFollowTheModeAndItsDefaults) {
    using dl::MediaMode;
    EXPECT_EQ(dl::parse_media_mode(" VIDEO"), MediaMode::audio);  // commands trim before
    EXPECT_EQ(dl::parse_media_mode("VIDEO"), MediaMode::video);
    EXPECT_EQ(dl::parse_media_mode("vídeo"), MediaMode::audio);
    EXPECT_EQ(dl::parse_media_mode(""), MediaMode::audio);
    struct Case {
        MediaMode mode;
        const char* configured;
        TargetFormat format;
    };
    // "mp4" is a valid format for video but not for audio, so audio falls back to mp3; "mp3" under
    // video likewise becomes mp4.
    const Case cases[] = {
        {MediaMode::audio, "M4A", TargetFormat::m4a},  {MediaMode::audio, "opus", TargetFormat::opus},
        {MediaMode::audio, "wav", TargetFormat::wav},  {MediaMode::audio, "mp4", TargetFormat::mp3},
        {MediaMode::audio, "", TargetFormat::mp3},     {MediaMode::video, "WebM", TargetFormat::webm},
        {MediaMode::video, "mkv", TargetFormat::mkv},  {MediaMode::video, "mp3", TargetFormat::mp4},
        {MediaMode::video, "avi", TargetFormat::mp4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(dl::target_format_for(c.mode, c.configured), c.format);
    }
    // Five minutes plus three times the length; two hours more when the length is unknown.
    const dl::FinishingLimits limits;
    // 600 seconds of media add 1800 seconds, or 30 minutes, to the fixed 5. A length of zero or
    // less counts as unknown and gives 5 + 120 = 125 minutes.
    EXPECT_EQ(dl::finishing_deadline(limits, 600), std::chrono::minutes(35));
    EXPECT_EQ(dl::finishing_deadline(limits, 0), std::chrono::minutes(125));
    EXPECT_EQ(dl::finishing_deadline(limits, -1), std::chrono::minutes(125));
}

TEST_F(MediaFinishing, AudioIsEncodedInTheChosenFormat) {
    struct Case {
        const char* name;
        fs::path source;
        TargetFormat format;
        std::string codec;
        std::string container;  // a part of ffprobe's format name
    };
    // The container is compared as a part of the name because ffprobe lists several names for one
    // family, such as "mov,mp4,m4a" and more for an M4A file.
    const Case cases[] = {
        {"m4a to mp3", media_->m4a(), TargetFormat::mp3, "mp3", "mp3"},
        {"mp3 to m4a", media_->mp3(), TargetFormat::m4a, "aac", "m4a"},
        {"mp3 to opus", media_->mp3(), TargetFormat::opus, "opus", "ogg"},
        {"m4a to wav", media_->m4a(), TargetFormat::wav, "pcm_s16le", "wav"},
        {"the sound of a video", media_->mp4(), TargetFormat::mp3, "mp3", "mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = place(c.source, "item.download" + c.source.extension().string());
        const fs::path target = dir_ / ("item." + std::string(dl::format_extension(c.format)));
        dl::finish_direct_media(source, target, c.format, 1.0, system_finishing());
        auto probe = probe_media(target);
        ASSERT_TRUE(probe.readable);
        EXPECT_NE(probe.format.find(c.container), std::string::npos) << probe.format;
        EXPECT_EQ(probe.codec["audio"], c.codec);
        // Looks the key up with contains because operator[] on a map would add a missing entry.
        EXPECT_FALSE(probe.codec.contains("video"));
        // Encoders work in whole frames and may pad the ends, so the length can differ slightly
        // from the one second that was generated.
        EXPECT_NEAR(probe.duration, 1.0, 0.15);
        EXPECT_FALSE(fs::exists(source));
        // Two cases write "item.mp3". Without this removal the later one could pass on the file
        // left by the earlier one.
        fs::remove(target);
    }
}

TEST_F(MediaFinishing, VideoIsCopiedWhenItFitsAndEncodedWhenNot) {
    // The capture lasts for both conversions, so the counts below add up: none after the MKV, one
    // after the WebM.
    velmora::testing::LogCapture log;
    const fs::path into_mkv = place(media_->mp4(), "clip.download.mp4");
    dl::finish_direct_media(into_mkv, dir_ / "clip.mkv", TargetFormat::mkv, 1.0, system_finishing());
    auto probe = probe_media(dir_ / "clip.mkv");
    EXPECT_NE(probe.format.find("matroska"), std::string::npos);
    // The codecs of the generated clip come through unchanged, and no line about encoding again
    // was logged, so only the container was replaced.
    EXPECT_EQ(probe.codec["video"], "h264");
    EXPECT_EQ(probe.codec["audio"], "aac");
    EXPECT_EQ(log.count("codificando novamente"), 0u);
    EXPECT_FALSE(fs::exists(into_mkv));

    // H.264 does not go into WebM as it is.
    const fs::path into_webm = place(media_->mp4(), "clip.download.mp4");
    dl::finish_direct_media(into_webm, dir_ / "clip.webm", TargetFormat::webm, 1.0, system_finishing());
    probe = probe_media(dir_ / "clip.webm");
    EXPECT_NE(probe.format.find("webm"), std::string::npos);
    // The file has been encoded to VP9 and Opus, codecs that WebM accepts, and the log line
    // counted below tells of this second route.
    EXPECT_EQ(probe.codec["video"], "vp9");
    EXPECT_EQ(probe.codec["audio"], "opus");
    EXPECT_EQ(log.count("codificando novamente"), 1u);
    EXPECT_FALSE(fs::exists(into_webm));
}

TEST_F(MediaFinishing, AFailedConversionKeepsTheSourceAndSaysWhy) {
    // 4096 equal letters are no media, so FFmpeg rejects the input itself and the failure does not
    // depend on the target format.
    velmora::testing::write_file(dir_ / "bad.download.bin", std::string(4096, 'x'));
    for (const TargetFormat format : {TargetFormat::mp3, TargetFormat::mp4}) {
        // A new capture for each format starts the count at zero, so exactly one line is expected
        // from the audio route and one from the video route.
        velmora::testing::LogCapture log;
        const fs::path target = dir_ / ("bad." + std::string(dl::format_extension(format)));
        const DownloadError error = download_failure(
            [&] { dl::finish_direct_media(dir_ / "bad.download.bin", target, format, 1.0, system_finishing()); });
        EXPECT_EQ(error.kind(), DownloadError::Kind::conversion_failed);
        EXPECT_STREQ(error.what(), "Não foi possível finalizar o arquivo baixado.");
        // Asserts instead of expecting, because the next line reads the first match and there must
        // be one.
        ASSERT_EQ(log.count("FFmpeg não finalizou mídia direta: "), 1u) << log.text();
        EXPECT_NE(log.matching("FFmpeg não finalizou mídia direta: ")[0].find("Invalid data"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir_ / "bad.download.bin"));
        EXPECT_FALSE(fs::exists(target));
    }
    dl::FinishingContext without = system_finishing();
    // An empty executable stands for a system without FFmpeg. It gets its own kind and message, so
    // it can be told from a conversion that was started and failed.
    without.ffmpeg.executable.clear();
    const DownloadError error = download_failure(
        [&] { dl::finish_direct_media(dir_ / "bad.download.bin", dir_ / "bad.mp3", TargetFormat::mp3, 1, without); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::no_ffmpeg);
    EXPECT_STREQ(error.what(), "Não foi possível finalizar o arquivo no formato escolhido.");
}

// FFmpeg started through a shell that puts it in the background: only ending the whole group ends it.
TEST_F(MediaFinishing, AStuckConversionIsKilledWithItsGroupAtTheDeadline) {
    const fs::path wrapper = dir_ / "ffmpeg-wrapper";
    // The script records the mark and the process id, then waits for the FFmpeg it put in the
    // background. Killing the shell alone would leave that FFmpeg waiting on the pipe.
    velmora::testing::write_file(wrapper, "#!/bin/sh\n"
                                          "printf %s \"$VELMORA_TEST_MARK\" > \"$VELMORA_TEST_DIR/mark\"\n"
                                          "/usr/bin/ffmpeg \"$@\" &\n"
                                          "echo $! > \"$VELMORA_TEST_DIR/ffmpeg.pid\"\n"
                                          "wait\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    const fs::path pipe = silent_pipe();
    dl::FinishingContext context;
    context.ffmpeg.executable = wrapper;
    // The wrapper knows where to write only through these variables, so the mark file also proves
    // that the context's environment reaches the child.
    context.ffmpeg.environment = {{"VELMORA_TEST_MARK", "ambiente do FFmpeg"}, {"VELMORA_TEST_DIR", dir_.path().string()}};
    // With nothing added for the media's length the deadline is 300 ms, the "0.3 s" expected in
    // the log line. The short grace before the kill keeps the test quick.
    context.limits.floor = std::chrono::milliseconds(300);
    context.limits.per_media_second = 0;
    context.limits.kill_grace = std::chrono::milliseconds(100);

    velmora::testing::LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    const DownloadError error =
        download_failure([&] { dl::finish_direct_media(pipe, dir_ / "stuck.mp3", TargetFormat::mp3, 1.0, context); });
    // The bound is far above the 0.4 seconds of deadline and grace, so a slow machine passes but a
    // call that waits for FFmpeg to finish does not.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(error.kind(), DownloadError::Kind::conversion_timed_out);
    EXPECT_STREQ(error.what(), "Não foi possível finalizar o arquivo baixado.");
    EXPECT_EQ(log.count("FFmpeg não finalizou mídia direta em 0.3 s e foi encerrado"), 1u) << log.text();
    EXPECT_EQ(velmora::testing::read_file(dir_ / "mark"), "ambiente do FFmpeg");
    // The script's echo leaves a newline after the number, which stoi ignores. The mark was
    // written with printf and has none, so it is compared exactly.
    const int ffmpeg = std::stoi(velmora::testing::read_file(dir_ / "ffmpeg.pid"));
    EXPECT_TRUE(process_ends_within(ffmpeg, std::chrono::seconds(5))) << "FFmpeg outlived its deadline";
    // Checked after the wait above, because a process that is still being torn down may hold the
    // pipe open a little longer.
    EXPECT_FALSE(pipe_has_reader(pipe));
    EXPECT_TRUE(fs::exists(pipe));
    EXPECT_FALSE(fs::exists(dir_ / "stuck.mp3"));
}

TEST_F(MediaFinishing, AStopRequestEndsARunningConversion) {
    const fs::path pipe = silent_pipe();
    std::stop_source stop;
    // Opening the pipe for writing returns once FFmpeg has opened it: the conversion is under way.
    std::thread stopper([&] {
        // The stop is requested before the descriptor is closed. Closing first would give FFmpeg
        // an end of file, and it could fail on its own before the stop arrived.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        stop.request_stop();
        if (fd >= 0) ::close(fd);
    });
    const DownloadError error = download_failure(
        [&] { dl::finish_direct_media(pipe, dir_ / "stuck.mp4", TargetFormat::mp4, 1.0, system_finishing(), stop.get_token()); });
    // Should FFmpeg have failed on its own, the stopper must still get past its open.
    const int unblock = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    stopper.join();
    if (unblock >= 0) ::close(unblock);
    // A requested stop has its own kind, so it is not taken for a failed or timed-out conversion,
    // although FFmpeg is ended early here as well.
    EXPECT_EQ(error.kind(), DownloadError::Kind::stopped);
    EXPECT_STREQ(error.what(), "O download foi cancelado.");
    EXPECT_FALSE(fs::exists(dir_ / "stuck.mp4"));
    EXPECT_TRUE(fs::exists(pipe));
}

TEST_F(MediaFinishing, FinalizingRenamesOrConvertsIntoAFreeName) {
    struct Case {
        const char* name;
        std::string fetched;                 // the fetched file's name
        std::vector<std::string> existing;  // files already beside it
        TargetFormat format;
        std::string result;
        bool converted;
    };
    // The base name loses its last extension and then ".download", so "a.b.download.m4a" gives
    // "a.b" and keeps its inner dot. Numbers start at 2: with "Song.mp3" and "Song (2).mp3" taken,
    // the result is "Song (3).mp3".
    const Case cases[] = {
        {"a deferred file of the right format is renamed", "Song.download.mp3", {}, TargetFormat::mp3, "Song.mp3", false},
        {"the extension's case does not matter", "Song.MP3", {}, TargetFormat::mp3, "Song.mp3", false},
        {"the target itself stays", "Song.mp3", {}, TargetFormat::mp3, "Song.mp3", false},
        {"a taken name is never overwritten", "Song.download.mp3", {"Song.mp3", "Song (2).mp3"}, TargetFormat::mp3,
         "Song (3).mp3", false},
        {"another format is converted", "a.b.download.m4a", {}, TargetFormat::mp3, "a.b.mp3", true},
        {"a name without .download loses its extension", "Faixa.m4a", {"Faixa.mp3"}, TargetFormat::mp3,
         "Faixa (2).mp3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        for (const auto& name : c.existing) velmora::testing::write_file(folder / name, "earlier " + name);
        const fs::path fetched = folder / c.fetched;
        // The content follows the expected route: an MP3 where a rename is enough and an M4A where
        // FFmpeg has to convert. The codec check below therefore holds for both.
        fs::copy_file(c.converted ? media_->m4a() : media_->mp3(), fetched);
        std::vector<std::pair<std::string, std::string>> statuses;
        // Without an FFmpeg, only a conversion can fail.
        dl::FinishingContext context = c.converted ? system_finishing() : dl::FinishingContext{};
        // The arguments are views, so they are copied into strings here and can still be read
        // after the callback has returned.
        context.set_status = [&](std::string_view status, std::string_view progress) {
            statuses.emplace_back(status, progress);
        };
        const fs::path result = dl::finalize_downloaded_media(fetched, c.format, 1.0, context);
        EXPECT_EQ(result, folder / c.result);
        EXPECT_EQ(probe_media(result).codec["audio"], "mp3");
        // When the fetched file already has the target name, source and result are the same path,
        // and that file has to stay.
        if (result != fetched) {
            EXPECT_FALSE(fs::exists(fetched));
        }
        for (const auto& name : c.existing) EXPECT_EQ(velmora::testing::read_file(folder / name), "earlier " + name);
        using Statuses = std::vector<std::pair<std::string, std::string>>;
        // Only a conversion reports a status, and it carries the final name, such as "Faixa
        // (2).mp3", so the free name is settled before the status is sent.
        const Statuses expected = c.converted ? Statuses{{std::string(dl::STATUS_FINISHING), c.result}} : Statuses{};
        EXPECT_EQ(statuses, expected);
    }
}

}  // namespace
