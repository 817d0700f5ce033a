// The real media extractor (the system's yt-dlp) behind the real driver script, against generated media
// served on 127.0.0.1: its generic extractor works offline.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "config/bot_config.h"
#include "media/errors.h"
#include "media/format_selection.h"
#include "media/media_search.h"
#include "platform/app_paths.h"
#include "support/temp_dir.h"
#include "util/process.h"

using velmora::media::ExtractorError;
using velmora::media::ExtractorErrorKind;
using velmora::media::Json;
using velmora::media::MediaSearch;
using velmora::media::MediaSearchParts;
using velmora::media::SearchMemoryCache;
using velmora::media::WorkerPool;
using velmora::media::WorkerPoolSettings;
using velmora::testing::TempDir;
using velmora::testing::write_file;

namespace {

// A folder of generated media (an AAC tone as an HLS stream, an MP3) and the HTML page that embeds the
// stream, served on an ephemeral loopback port.
class MediaSite {
public:
    // The order matters: the media and pages are written first, then the folder is mounted, the
    // port bound and the server started, so the first request already finds every file. The
    // 4-second tone is cut at about 2 seconds per segment, which gives a short but real segmented
    // stream.
    MediaSite() {
        run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "aac",
             "-b:a", "64k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename",
             (dir_ / "seg%d.ts").string(), (dir_ / "audio.m3u8").string()});
        run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", (dir_ / "tone.mp3").string()});
        // The single variant declares 70000 bits per second, and the extractor names its format
        // after that figure in thousands: 70000 / 1000 gives "hls-70", which the probe test
        // expects.
        write_file(dir_ / "master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=70000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n");
        write_file(dir_ / "page.html", "<html><head><title>Página de teste</title></head><body><video controls>"
                                       "<source src=\"/master.m3u8\" type=\"application/x-mpegURL\"></video></body></html>");
        write_file(dir_ / "radio.html", "<html><head><title>Rádio da página</title></head><body>"
                                        "<audio controls src=\"/tone.mp3\"></audio></body></html>");
        server_.set_mount_point("/", dir_.path().string());
        // Binding is separate from listening so that the chosen port is known here, before the
        // thread starts; url() builds each link from it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until stop(), hence the thread. The loop after it holds the
        // constructor back until the server runs, so no test can send a request too early.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() makes the listening call return, which lets join() finish. In the other order join()
    // would wait forever, and a thread left unjoined would end the process when destroyed.
    ~MediaSite() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    // ASSERT_TRUE needs a function that returns void, which a constructor is not, so the check on
    // ffmpeg sits in this helper.
    static void run(std::vector<std::string> argv) {
        const auto result = velmora::util::run_process({.argv = std::move(argv)}, {.timeout = std::chrono::seconds(60)});
        ASSERT_TRUE(result.ok()) << result.error;
    }

    // First member, so last destroyed: the served files remain until the server and its thread are
    // gone.
    TempDir dir_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// One worker keeps starts() meaningful: a count of 1 at the end of a test means the same process
// served every request. "-u" stops Python from holding answers back in its output buffer, and "-X
// utf8" keeps accented titles intact under any locale.
WorkerPoolSettings real_worker() {
    WorkerPoolSettings settings;
    settings.command = {"/usr/bin/python3", "-u", "-X", "utf8", VELMORA_SOURCE_DIR "/src/media/extractor_worker.py"};
    settings.workers = 1;
    return settings;
}

// The member order is a lifetime rule: `search` comes last and is destroyed first, while the site,
// the folder, the memory cache and the pool still exist.
struct RealSearch {
    MediaSite site;
    TempDir data;
    SearchMemoryCache memory{8};
    std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(real_worker());
    std::unique_ptr<MediaSearch> search;

    RealSearch() {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        MediaSearchParts parts;
        parts.config = velmora::config::BotConfig::from_data({{"services", {{"allow_private_media_links", true}}}});
        parts.data_dir = data.path();
        parts.extraction.pool = pool;
        parts.extraction.counters = std::make_shared<velmora::media::ClientCounters>();
        parts.extraction.token_cache = std::make_shared<velmora::media::PoTokenCache>();
        // A plain pointer to the member above, so this struct keeps ownership of the cache.
        parts.memory_cache = &memory;
        search = std::make_unique<MediaSearch>(std::move(parts));
    }
};

TEST(RealExtractor, ResolvesALoopbackPageIntoAStreamRecordThroughTheWarmWorker) {
    RealSearch r;
    const auto record = r.search->stream({{"title", "Entrada"}, {"url", r.site.url("/page.html")}});
    // The page names master.m3u8, yet the record holds audio.m3u8: the master playlist was opened
    // and its only variant chosen.
    EXPECT_EQ(record.stream_url, r.site.url("/audio.m3u8"));
    EXPECT_EQ(record.transport, "direct_stream");
    EXPECT_NE(record.title.find("Página de teste"), std::string::npos);
    // The headers are walked as name and value pairs, and the flags gather matches in whatever
    // order they come.
    bool referer = false, agent = false;
    for (const auto& [name, value] : record.http_headers) {
        referer = referer || (name == "Referer" && value == r.site.url("/page.html"));
        agent = agent || name == "User-Agent";
    }
    EXPECT_TRUE(referer);
    EXPECT_TRUE(agent);
    // This entry has no title, unlike the first one, and still hits: the link is enough to find
    // the cached record.
    EXPECT_TRUE(r.search->stream({{"url", r.site.url("/page.html")}}).cache_hit);
    EXPECT_EQ(r.pool->starts(), 1u);
}

TEST(RealExtractor, ProbesLinksAndReportsMissingPages) {
    RealSearch r;
    const Json probe = r.search->extract(r.site.url("/page.html"), velmora::media::probe_options());
    EXPECT_TRUE(velmora::media::has_selectable_formats(probe));
    EXPECT_EQ(velmora::media::best_selector(probe), "hls-70");

    const auto direct = r.search->resolve_url(r.site.url("/tone.mp3"));
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0]["kind"], "audio");
    EXPECT_EQ(r.search->stream(direct[0]).stream_url, r.site.url("/tone.mp3"));

    // The site has no such file and answers 404, which must arrive as "unavailable" and not as a
    // broken worker.
    try {
        r.search->extract(r.site.url("/ausente.html"), Json::object());
        FAIL();
    } catch (const ExtractorError& error) {
        EXPECT_EQ(error.kind(), ExtractorErrorKind::unavailable);
        EXPECT_TRUE(error.download_error());
    }
    // The worker that reported the error keeps serving.
    EXPECT_TRUE(velmora::media::has_selectable_formats(r.search->extract(r.site.url("/page.html"), velmora::media::probe_options())));
    // Still the first process after the probe, the direct file, the failure and the second probe.
    EXPECT_EQ(r.pool->starts(), 1u);
}

// A page with an <audio> element: a link the chat accepts, whose format names no codec and still plays.
TEST(RealExtractor, APageWithAnAudioElementIsALinkThatPlays) {
    RealSearch r;
    const auto items = r.search->resolve_url(r.site.url("/radio.html"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["service"], "html5");
    EXPECT_EQ(items[0]["kind"], "audio");
    // The item keeps the page's link, not the media address; stream() works out tone.mp3 from it
    // when it is played.
    EXPECT_EQ(items[0]["url"], r.site.url("/radio.html"));
    EXPECT_EQ(r.search->stream(items[0]).stream_url, r.site.url("/tone.mp3"));
}

}  // namespace
