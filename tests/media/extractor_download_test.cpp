// The extractor worker's download mode, with the real extractor (its generic extractor, offline) against a
// loopback server: progress as it happens, the files it wrote, a stalled fetch ended, the private-address
// rule for a user's link.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "media/errors.h"
#include "media/link_guard.h"
#include "media/worker_pool.h"
#include "playback/fault_server.h"
#include "support/temp_dir.h"

namespace extractor_download_test {

using namespace std::chrono_literals;
using velmora::media::DownloadRequest;
using velmora::media::ExtractorError;
using velmora::media::ExtractorErrorKind;
using velmora::media::WorkerPool;
using velmora::media::WorkerPoolSettings;
using velmora::testing::Fault;
using velmora::testing::FaultServer;
using Json = nlohmann::ordered_json;

// One worker and no warm ones keep a test's download on a single worker of its own pool. The -u
// flag leaves Python's output unbuffered, so progress lines are not held back until a buffer
// fills, and -X utf8 fixes the text encoding whatever the machine's locale.
WorkerPool download_pool() {
    WorkerPoolSettings settings;
    settings.command = {"/usr/bin/python3", "-u", "-X", "utf8", VELMORA_SOURCE_DIR "/src/media/extractor_worker.py"};
    settings.workers = 1;
    settings.warm_workers = 0;
    return WorkerPool(std::move(settings));
}

// Byte i is (i * 31 + 7) mod 256: 7, 38, 69, then 255 at i = 8 and 30 at i = 9. As 31 is odd, the
// pattern runs through 256 different values before it repeats, so a lost or shifted piece shows up
// in a comparison unless the shift is a multiple of 256.
std::string audio_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return body;
}

// Options common to these tests; a test then adds its own callback, stall limit or address rule to
// the returned request. With retries at 0 a failed fetch is reported at once instead of being
// tried again, and the empty proxy keeps proxy settings of the environment out of the loopback
// traffic.
DownloadRequest fetch(const std::string& url, const std::filesystem::path& folder) {
    DownloadRequest request;
    request.url = url;
    // A title with the template's own marks, escaped as the download names do: it must come out literally.
    request.options = {{"outtmpl", (folder / "100%% Hits %%(id)s.%(ext)s").string()},
                       {"proxy", ""},
                       {"retries", 0},
                       {"noplaylist", true}};
    return request;
}

TEST(ExtractorDownload, FetchesIntoTheFolderReportingProgressAndTheFilesItWrote) {
    FaultServer server;
    const std::string body = audio_body(300000);
    server.serve("/tone.mp3", body, {"Content-Type: audio/mpeg"});
    velmora::testing::TempDir folder;
    WorkerPool pool = download_pool();

    // The callback may run on another thread than the test's, hence the lock. The checks below
    // read the records without it, which relies on no callback coming after download() has
    // returned.
    std::mutex mutex;
    std::vector<Json> records;
    DownloadRequest request = fetch(server.url("/tone.mp3"), folder.path());
    request.on_progress = [&](const Json& record) {
        std::lock_guard lock(mutex);
        records.push_back(record);
    };
    const auto result = pool.download(request);

    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_EQ(result.files[0].parent_path(), folder.path());
    // rfind with position 0 is a starts-with test. "%%" must come out as one "%", so "%%(id)s"
    // stays as text and is not filled in; the extension after the dot is left open.
    EXPECT_EQ(result.files[0].filename().string().rfind("100% Hits %(id)s.", 0), 0u) << result.files[0];
    std::ifstream written(result.files[0], std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 300000-byte strings.
    EXPECT_TRUE(got == body);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value("status", ""), "finished");
    EXPECT_EQ(records.back().value("total_bytes", 0), 300000);
    EXPECT_TRUE(result.info.contains("title"));
}

TEST(ExtractorDownload, AFetchThatStopsProgressingEndsWithItsWorkerAtTheStallLimit) {
    FaultServer server;
    server.serve("/slow.mp3", audio_body(300000), {"Content-Type: audio/mpeg"});
    // The extractor's look at the link goes through; the fetch then drips a byte now and then.
    std::vector<Fault> faults(1);
    // Faults are used up in order, so the default one pushed first must stay in front for the look
    // at the link. The 400 ms pause is well below the 2 s stall limit set below: a trickle of
    // bytes must not count as progress.
    for (int i = 0; i < 4; ++i) faults.push_back({Fault::Kind::drip, 1, 0, 400ms});
    server.script(faults);
    velmora::testing::TempDir folder;
    WorkerPool pool = download_pool();
    DownloadRequest request = fetch(server.url("/slow.mp3"), folder.path());
    request.stall_timeout = 2s;

    const auto began = std::chrono::steady_clock::now();
    try {
        pool.download(request);
        // FAIL returns from the test, so the time and worker checks further down run only after
        // the expected error.
        FAIL() << "a stalled fetch succeeded";
    } catch (const ExtractorError& error) {
        EXPECT_EQ(error.kind(), ExtractorErrorKind::timed_out);
    }
    // A loose bound: the 2 s limit plus room for starting Python and looking at the link.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    // The worker (and whatever it started in its group) is gone.
    for (const int pid : pool.worker_pids()) ADD_FAILURE() << "worker " << pid << " still listed";
}

TEST(ExtractorDownload, AUserLinkFetchNeverConnectsToAPrivateAddress) {
    FaultServer server;
    server.serve("/router.mp3", audio_body(1000), {"Content-Type: audio/mpeg"});
    velmora::testing::TempDir folder;
    WorkerPool pool = download_pool();
    DownloadRequest request = fetch(server.url("/router.mp3"), folder.path());
    // The "public" list names addresses to be taken as public; left empty it exempts none, so the
    // loopback server counts as private.
    request.options[velmora::media::PUBLIC_ONLY_OPTION] = Json{{"public", Json::array()}};
    try {
        pool.download(request);
        FAIL() << "a private address was fetched";
    } catch (const ExtractorError& error) {
        EXPECT_STREQ(error.what(), velmora::media::PRIVATE_LINK_REFUSED);
    }
    // The refusal has to come before the request is sent, not after the answer: the server saw
    // nothing and no partial file was left.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace extractor_download_test
