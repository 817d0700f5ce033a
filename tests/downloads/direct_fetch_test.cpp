// Direct fetches against loopback servers: names, the size cap, the stall limit, stop requests and the
// private-address rule of users' links.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "downloads/direct_fetch.h"
#include "downloads/download_error.h"
#include "downloads/media_files.h"
#include "media/link_guard.h"
#include "playback/fault_server.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
namespace dl = velmora::downloads;
using dl::DownloadError;
using dl::TargetFormat;
using velmora::testing::Fault;
using velmora::testing::download_failure;
using velmora::testing::FaultServer;
using velmora::testing::TempDir;
using Kind = velmora::testing::Fault::Kind;

// Builds a body whose pattern drifts, so that a lost or repeated block shows up in a comparison.
// The i / 251 term does this: without it the bytes would repeat every 256, but byte 0 is 0 and
// byte 256 is (1792 + 1) & 0xFF, which is 1.
std::string direct_fetch_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The default leaves public_only off, since the test servers sit on loopback addresses that the
// private-address rule would refuse. Only the test of that rule turns it on.
velmora::media::StreamRecord direct_stream_of(const std::string& url, bool public_only = false) {
    velmora::media::StreamRecord stream;
    stream.stream_url = url;
    stream.title = "Song";
    stream.duration = 1.0;
    stream.public_only = public_only;
    return stream;
}

// Lists every name in the folder, so a leftover partial or intermediate file fails a comparison as
// surely as a missing result does. The names are sorted because directory_iterator gives no fixed
// order.
std::vector<std::string> fetch_folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DirectFetch, SourceExtensionsAndWrittenNames) {
    struct Case {
        const char* url;
        std::string extension;
    };
    // The extension is taken from the last path segment, without query or fragment, and in lower
    // case: "b.MP3?sig=x.wav#frag" gives ".mp3". A dot in a folder name, a leading dot, nothing
    // after the dot, a character other than a letter or digit, or too long an ending all fall back
    // to ".bin". Four characters pass and eight do not.
    const Case cases[] = {
        {"https://host/a/b.MP3?sig=x.wav#frag", ".mp3"}, {"https://host/a/file", ".bin"},
        {"https://host/a.tar.gz", ".gz"},                 {"https://host/a.verylong", ".bin"},
        {"https://host/a.opus", ".opus"},                 {"https://host/a.m4a7", ".m4a7"},
        {"https://host/.mp3", ".bin"},                    {"https://host/dir.mp3/", ".bin"},
        {"https://host/dir.x/file", ".bin"},              {"https://host/a.m%2Fp3", ".bin"},
        {"https://host/a.mp3;x", ".bin"},                 {"https://host/a.", ".bin"},
        {"https://host", ".bin"},                         {"no url at all.mp3", ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(dl::direct_source_extension(c.url), c.extension);
    }
    const fs::path dir = "/tmp/job";
    // Source and target formats match and nothing is deferred, so the bytes go straight to the
    // final name.
    auto plan = dl::plan_direct_file("https://h/x.mp3", dir, "Song", TargetFormat::mp3, false);
    EXPECT_EQ(plan.target, dir / "Song.mp3");
    EXPECT_EQ(plan.written, dir / "Song.mp3");
    // When a conversion is due, the fetched file keeps its source extension and gains ".download",
    // which keeps the input and the output of the conversion apart.
    plan = dl::plan_direct_file("https://h/x.mp3", dir, "Song", TargetFormat::m4a, false);
    EXPECT_EQ(plan.target, dir / "Song.m4a");
    EXPECT_EQ(plan.written, dir / "Song.download.mp3");
    // The last argument defers finishing, which forces the intermediate name even though the
    // formats match.
    plan = dl::plan_direct_file("https://h/x.mp3", dir, "Song", TargetFormat::mp3, true);
    EXPECT_EQ(plan.written, dir / "Song.download.mp3");
    // The address gives no extension, so the file cannot be taken for an MP3 and is written under
    // the intermediate name.
    plan = dl::plan_direct_file("https://h/feed?id=3", dir, "Song", TargetFormat::mp3, false);
    EXPECT_EQ(plan.written, dir / "Song.download.bin");
}

TEST(DirectFetch, AnMp3WithTheMp3FormatIsWrittenStraightToItsName) {
    FaultServer server;
    const std::string body = direct_fetch_bytes(700000);  // several reads of 256 KiB
    server.serve("/ep/episode.mp3", body);
    TempDir job;
    auto stream = direct_stream_of(server.url("/ep/episode.mp3"));
    stream.http_headers = {{"Referer", "https://podcast.example/"}};
    std::vector<std::uint64_t> progress;
    dl::DirectFetchLimits limits;
    limits.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
        // The callback reports a running total, not the size of each read, which is why the last
        // value must equal the body size.
        progress.push_back(bytes);
        EXPECT_EQ(total, body.size());
    };
    // No FFmpeg: a conversion would fail.
    const fs::path file = dl::download_direct_stream({stream, job.path(), "Song", TargetFormat::mp3}, limits, {});
    EXPECT_EQ(file, job / "Song.mp3");
    EXPECT_EQ(velmora::testing::read_file(file), body);
    // Nothing but the final file may remain.
    EXPECT_EQ(fetch_folder_names(job.path()), std::vector<std::string>{"Song.mp3"});
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), body.size());
    const auto request = server.requests().at(0);
    // The server's record is looked up by lower-case header names, although the stream gave
    // "Referer".
    EXPECT_EQ(request.headers.at("referer"), "https://podcast.example/");
    EXPECT_EQ(request.headers.at("user-agent"), "Mozilla/5.0");
    // Asking for identity keeps the server from compressing the body, so the announced length is
    // also the length of the file.
    EXPECT_EQ(request.headers.at("accept-encoding"), "identity");
}

TEST(DirectFetch, AnotherFormatIsFetchedAsDownloadAndConverted) {
    const velmora::testing::MediaFiles media;
    FaultServer server;
    server.serve("/tone.mp3", velmora::testing::read_file(media.mp3()));
    TempDir job;
    const auto stream = direct_stream_of(server.url("/tone.mp3"));
    const fs::path file = dl::download_direct_stream({stream, job.path(), "Song", TargetFormat::m4a}, {},
                                                     velmora::testing::system_finishing());
    EXPECT_EQ(file, job / "Song.m4a");
    EXPECT_EQ(velmora::testing::probe_media(file).codec["audio"], "aac");
    // The intermediate "Song.download.mp3" must be gone once the conversion has succeeded.
    EXPECT_EQ(fetch_folder_names(job.path()), std::vector<std::string>{"Song.m4a"});

    // Deferred, a list's item stays as fetched, even in the right format.
    for (const TargetFormat format : {TargetFormat::m4a, TargetFormat::mp3}) {
        // The empty finishing context shows that a deferred fetch does not need one: the
        // conversion is left to a later step.
        const fs::path fetched = dl::download_direct_stream(
            {stream, job.path(), "Item", format, /*defer_finishing=*/true}, {}, {});
        EXPECT_EQ(fetched, job / "Item.download.mp3");
        // Both formats produce the same name, so the file is removed to let the second pass start
        // without it, and to leave only "Song.m4a" for the last check.
        fs::remove(fetched);
    }
    // A conversion that fails leaves nothing of the fetch.
    server.serve("/broken.mp3", std::string(5000, 'x'));
    const DownloadError error = download_failure([&] {
        dl::download_direct_stream({direct_stream_of(server.url("/broken.mp3")), job.path(), "Bad", TargetFormat::m4a}, {},
                                   velmora::testing::system_finishing());
    });
    EXPECT_EQ(error.kind(), DownloadError::Kind::conversion_failed);
    // The failed item leaves neither its fetched file nor a partial result, and the earlier song
    // is untouched.
    EXPECT_EQ(fetch_folder_names(job.path()), std::vector<std::string>{"Song.m4a"});
}

TEST(DirectFetch, TheSizeCapRefusesAnnouncedAndEndlessBodies) {
    FaultServer server;
    // 3 << 20 is 3145728 bytes, three times the cap of 1048576 set below.
    server.serve("/big.mp3", direct_fetch_bytes(3 << 20));
    // This body is smaller than the cap, so only the endless fault can carry the fetch past it.
    server.serve("/stream.mp3", direct_fetch_bytes(100000));
    TempDir job;
    struct Case {
        const char* name;
        std::string path;
        std::vector<Fault> faults;
        // Tells whether the server states a length, and so whether the fetch can be refused before
        // a byte is counted.
        bool announced;
    };
    const Case cases[] = {
        {"a length above the cap is refused before its body", "/big.mp3", {}, true},
        {"a body without a length is cut at the cap", "/stream.mp3", {{.kind = Kind::endless}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts the server anew for each case; the first case passes no faults and gets the
        // plain answer.
        server.script(c.faults);
        std::uint64_t received = 0;
        dl::DirectFetchLimits limits;
        limits.max_bytes = 1 << 20;
        limits.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) { received = bytes; };
        const DownloadError error = download_failure(
            [&] { dl::fetch_to_file(direct_stream_of(server.url(c.path)), job / "Song.mp3", limits); });
        EXPECT_EQ(error.kind(), DownloadError::Kind::too_large);
        EXPECT_STREQ(error.what(), "O arquivo passa do limite de 1 MB para downloads.");
        if (c.announced)
            EXPECT_EQ(received, 0u);
        else
            EXPECT_GT(received, 900000u);
        // Even without a length, progress must not report more bytes than the cap allows.
        EXPECT_LE(received, limits.max_bytes);
        // What was written before the cut must be deleted.
        EXPECT_TRUE(fetch_folder_names(job.path()).empty());
    }
}

TEST(DirectFetch, OnlyAStallEndsASlowFetch) {
    FaultServer server;
    server.serve("/slow.mp3", direct_fetch_bytes(20000));
    TempDir job;
    // The fetch measures silence on this clock, and only the progress callback moves it. The test
    // can thus cover eighty seconds of slow transfer while really waiting only for the short
    // pauses of the server.
    auto clock = std::make_shared<velmora::util::ManualClock>();
    dl::DirectFetchLimits limits;
    limits.clock = clock;
    limits.stall_timeout = std::chrono::seconds(5);

    // Twenty blocks, four seconds apart on the fetch's clock: eighty seconds in all, never five without a byte.
    server.script({{.kind = Kind::drip, .bytes = 1000, .drip_pause = std::chrono::milliseconds(2)}});
    limits.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) { clock->advance(std::chrono::seconds(4)); };
    // 20000 bytes in blocks of 1000 make the twenty steps. Each advances the clock by four
    // seconds, under the limit of five, so the limit has to restart with each block and must not
    // count the whole transfer.
    EXPECT_EQ(dl::fetch_to_file(direct_stream_of(server.url("/slow.mp3")), job / "slow.mp3", limits), 20000u);

    // One block, then nothing: the next look at the clock finds six seconds without a byte.
    server.script({{.kind = Kind::drip, .bytes = 1000, .drip_pause = std::chrono::minutes(10)}});
    limits.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) { clock->advance(std::chrono::seconds(6)); };
    const DownloadError error =
        download_failure([&] { dl::fetch_to_file(direct_stream_of(server.url("/slow.mp3")), job / "stalled.mp3", limits); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::stalled);
    EXPECT_STREQ(error.what(), "O download parou de receber dados e foi interrompido.");
    // The stalled fetch removes its own partial file and leaves the finished one from before.
    EXPECT_EQ(fetch_folder_names(job.path()), std::vector<std::string>{"slow.mp3"});
}

TEST(DirectFetch, AStopRequestEndsAFetchThatWaits) {
    FaultServer server;
    server.serve("/slow.mp3", direct_fetch_bytes(20000));
    server.script({{.kind = Kind::drip, .bytes = 1000, .drip_pause = std::chrono::minutes(10)}});
    TempDir job;
    std::stop_source stop;
    std::promise<void> first_block;
    dl::DirectFetchLimits limits;
    // A promise accepts a value only once and throws on a second try, so the flag lets just the
    // first block set it. The lambda is mutable because it changes its own copy of that flag.
    limits.on_progress = [&, once = false](std::uint64_t, std::optional<std::uint64_t>) mutable {
        if (!std::exchange(once, true)) first_block.set_value();
    };
    // The stop comes from another thread while the fetch waits for bytes that never come.
    std::thread closer([&] {
        // Waiting for the first block makes sure that the stop arrives during the transfer and not
        // before it.
        first_block.get_future().wait();
        stop.request_stop();
    });
    const auto began = std::chrono::steady_clock::now();
    const DownloadError error = download_failure(
        [&] { dl::fetch_to_file(direct_stream_of(server.url("/slow.mp3")), job / "Song.mp3", limits, stop.get_token()); });
    // A thread must be joined before it is destroyed, or the program terminates, so this comes
    // ahead of the checks.
    closer.join();
    // The server would stay silent for ten minutes, so ending within ten seconds shows that the
    // stop cut the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(error.kind(), DownloadError::Kind::stopped);
    EXPECT_STREQ(error.what(), "O download foi cancelado.");
    EXPECT_TRUE(fetch_folder_names(job.path()).empty());
}

TEST(DirectFetch, RefusedAnswersAndSchemesLeaveNoFile) {
    FaultServer server;
    server.serve("/gone.mp3", "x");
    server.serve("/empty.mp3", "");
    // The scripted 403 goes to the first request, so the refusal case has to stay first in the
    // table. Later requests get the server's normal answers.
    server.script({{.kind = Kind::status, .status = 403}});
    TempDir job;
    struct Case {
        const char* name;
        std::string url;
        DownloadError::Kind kind;
        std::string message;
    };
    // An answer without a single byte counts as a network failure, even though the server accepted
    // the request. A file address is refused too, so a link cannot be used to copy a local file.
    const Case cases[] = {
        {"a refusal", server.url("/gone.mp3"), DownloadError::Kind::http_status, "O servidor recusou o download (HTTP 403)."},
        {"a missing file", server.url("/missing.mp3"), DownloadError::Kind::http_status,
         "O servidor recusou o download (HTTP 404)."},
        {"an empty body", server.url("/empty.mp3"), DownloadError::Kind::network,
         "O servidor não enviou nenhum dado do arquivo."},
        {"a local file", "file:///etc/hostname", DownloadError::Kind::network,
         "Não foi possível baixar o arquivo do endereço informado."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DownloadError error = download_failure([&] { dl::fetch_to_file(direct_stream_of(c.url), job / "Song.mp3", {}); });
        EXPECT_EQ(error.kind(), c.kind);
        // One side is a std::string, so this compares the text and not the pointers.
        EXPECT_EQ(error.what(), c.message);
        EXPECT_TRUE(fetch_folder_names(job.path()).empty());
    }
}

// 127.0.0.2 stands for a public host, so the real rule refuses 127.0.0.1 at connect time.
TEST(DirectFetch, AUserLinkNeverReachesAPrivateAddress) {
    FaultServer outside("127.0.0.2");
    FaultServer local("127.0.0.1");
    outside.serve("/episode.mp3", "public bytes");
    local.serve("/router.mp3", "private bytes");
    outside.redirect("/moved.mp3", local.url("/router.mp3"));
    velmora::media::set_link_guard_test_policy({{"127.0.0.2"}, {}});
    // The policy is set through a free function and outlives this test. The destructor restores
    // the default on every way out, including an exception, so that later tests do not inherit the
    // exception.
    struct PolicyReset {
        ~PolicyReset() { velmora::media::set_link_guard_test_policy({}); }
    } reset;
    TempDir job;

    // The returned count is the length of "public bytes", 12.
    EXPECT_EQ(dl::fetch_to_file(direct_stream_of(outside.url("/episode.mp3"), true), job / "a.mp3", {}), 12u);
    // The first address passes the rule and then redirects to the private one, and the second is
    // private from the start. Both must fail alike, so checking only the address given is not
    // enough.
    for (const std::string& url : {outside.url("/moved.mp3"), local.url("/router.mp3")}) {
        SCOPED_TRACE(url);
        const DownloadError error =
            download_failure([&] { dl::fetch_to_file(direct_stream_of(url, true), job / "b.mp3", {}); });
        EXPECT_EQ(error.kind(), DownloadError::Kind::private_address);
        EXPECT_STREQ(error.what(), velmora::media::PRIVATE_LINK_REFUSED);
        EXPECT_FALSE(fs::exists(job / "b.mp3"));
    }
    // No request was recorded, so the refusal came before anything was sent to the private server.
    EXPECT_TRUE(local.requests().empty());
    // The operator's own sources follow the same redirect.
    EXPECT_EQ(dl::fetch_to_file(direct_stream_of(outside.url("/moved.mp3")), job / "c.mp3", {}), 13u);
    // The single request proves that the private server was reachable all along, and that the rule
    // alone kept the earlier fetches away.
    EXPECT_EQ(local.requests().size(), 1u);
}

}  // namespace
