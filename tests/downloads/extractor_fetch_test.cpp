// Fetching an item with the extractor: the player clients' loop with its probes, over the stand-in worker.
#include <gtest/gtest.h>

#include "downloads/extractor_fetch.h"
#include "media/errors.h"
#include "media/stand_in.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace extractor_fetch_test {

using velmora::downloads::ExtractorFetch;
using velmora::downloads::fetch_with_extractor;
using velmora::media::ExtractionService;
using velmora::testing::client_of;
using velmora::testing::rule;
using velmora::testing::StandIn;
using Json = nlohmann::ordered_json;

// A YouTube address makes the fetch go through the player clients one after another; the address
// in the last test does not.
const std::string VIDEO = "https://www.youtube.com/watch?v=abc123";
// The single format has sound and the id 140, which is where the "140" in the expected fetch calls
// comes from.
const Json AUDIO_INFO = {{"title", "Música"},
                         {"formats", {{{"format_id", "140"}, {"url", "https://cdn/a"}, {"acodec", "mp4a"},
                                       {"vcodec", "none"}, {"protocol", "https"}}}}};
// Playable, but no sound: nothing for an audio download.
const Json VIDEO_ONLY = {{"title", "Música"},
                         {"formats", {{{"format_id", "137"}, {"url", "https://cdn/v"}, {"acodec", "none"},
                                       {"vcodec", "avc1"}, {"protocol", "https"}}}}};

// Builds the worker's answer for a failed request. The message decides what happens next: a 403 is
// tried again, while a missing format ends the fetch.
Json fetch_failure(const std::string& message) {
    return {{"error", {{"kind", "extractor"}, {"message", message}, {"download_error", true}}}};
}

struct Fixture {
    StandIn stand_in;
    velmora::testing::TempDir folder;
    std::shared_ptr<velmora::media::WorkerPool> searches = stand_in.pool();
    std::shared_ptr<velmora::media::WorkerPool> downloads = stand_in.pool();
    std::unique_ptr<ExtractionService> extraction;

    // The service gets only the search pool; the tests hand the download pool to
    // fetch_with_extractor themselves, as the program's two kinds of work use separate workers.
    Fixture() {
        ExtractionService::Parts parts;
        parts.pool = searches;
        parts.settings.source_address = "system";
        parts.counters = std::make_shared<velmora::media::ClientCounters>();
        parts.token_cache = std::make_shared<velmora::media::PoTokenCache>();
        extraction = std::make_unique<ExtractionService>(std::move(parts));
    }
    // The output template points into the fixture's own folder, so a file the worker names
    // "Música.m4a" is expected back as a path in that folder.
    ExtractorFetch item(const std::string& url) const {
        ExtractorFetch fetch;
        fetch.url = url;
        fetch.options = {{"outtmpl", (folder.path() / "Música.%(ext)s").string()}};
        return fetch;
    }
    // "probe:client" or "fetch:client:format" for every request, in order.
    std::vector<std::string> calls() const {
        // Missing fields read as defaults, so a request without "download" counts as a probe. A
        // request without a client leaves its place empty, as in "fetch::140".
        std::vector<std::string> out;
        for (const auto& request : stand_in.requests()) {
            if (request.value("download", false))
                out.push_back("fetch:" + client_of(request) + ":" + request["options"].value("format", ""));
            else
                out.push_back("probe:" + client_of(request));
        }
        return out;
    }
};

// Web fails with a 403 on both of its tries, and then android is probed and succeeds.
TEST(ExtractorFetch, EachClientProbesOnceAndAFailingClientGivesWayToTheNext) {
    Fixture f;
    f.stand_in.rules({
        rule({{"download", true}, {"client", "web"}}, fetch_failure("HTTP Error 403: Forbidden")),
        rule({{"download", true}, {"client", "android"}},
             {{"files", {"Música.m4a"}}, {"progress", {{{"status", "downloading"}, {"_percent_str", "50%"}}}}}),
        rule({{"process", false}}, {{"info", AUDIO_INFO}}),
    });
    std::vector<Json> progress;
    ExtractorFetch fetch = f.item(VIDEO);
    // The callback keeps a reference to the vector above, which has to live until the fetch has
    // returned.
    fetch.on_progress = [&](const Json& record) { progress.push_back(record); };
    velmora::testing::LogCapture log;
    const auto files = fetch_with_extractor(*f.extraction, *f.downloads, fetch);

    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], f.folder.path() / "Música.m4a");
    // The second web fetch reuses the format found by the first probe, so there is one probe for
    // each client but two fetches for web.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"probe:web", "fetch:web:140", "fetch:web:140", "probe:android",
                                                   "fetch:android:140"}));
    // Only the rule for android carries a progress record, so the failed web tries add none.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].value("_percent_str", ""), "50%");
    // One line is logged for each failed web try, hence two.
    EXPECT_EQ(log.count("Download YouTube com cliente web falhou na tentativa"), 2u);
}

TEST(ExtractorFetch, FailuresThatEndEveryTryAtOnce) {
    struct Case {
        const char* name;
        Json rules;
        std::string error;
        std::vector<std::string> calls;
    };
    // In each case the call list stops after web: no second try and no android. Another client is
    // not asked, because these failures are treated as final.
    const Case cases[] = {
        {"the format vanished after the probe",
         {rule({{"download", true}}, fetch_failure("ERROR: Requested format is not available")),
          rule({{"process", false}}, {{"info", AUDIO_INFO}})},
         "ERROR: Requested format is not available",
         {"probe:web", "fetch:web:140"}},
        {"no audio format at all",
         {rule({{"process", false}}, {{"info", VIDEO_ONLY}})},
         "Não foi encontrado um formato de áudio disponível para este conteúdo.",
         {"probe:web"}},
        {"a fetch that wrote no file",
         {rule({{"download", true}}, {{"files", Json::array()}}), rule({{"process", false}}, {{"info", AUDIO_INFO}})},
         "O download não gerou arquivo.",
         {"probe:web", "fetch:web:140"}},
    };
    for (const auto& c : cases) {
        // A new fixture for each case starts with an empty request list; a shared one would mix
        // the calls of earlier cases into the comparison.
        Fixture f;
        f.stand_in.rules(c.rules);
        try {
            fetch_with_extractor(*f.extraction, *f.downloads, f.item(VIDEO));
            // Reached only when the fetch returns normally, so a missing exception is reported
            // instead of passing silently.
            ADD_FAILURE() << c.name << ": fetched";
        } catch (const velmora::media::MediaError& error) {
            EXPECT_EQ(error.what(), c.error) << c.name;
        }
        EXPECT_EQ(f.calls(), c.calls) << c.name;
    }
}

TEST(ExtractorFetch, AnyOtherSiteIsProbedAndFetchedOnce) {
    Fixture f;
    f.stand_in.rules({
        rule({{"download", true}}, {{"files", {"Música.mp3"}}}),
        rule({{"process", false}}, {{"info", AUDIO_INFO}}),
    });
    const auto files = fetch_with_extractor(*f.extraction, *f.downloads, f.item("https://example.invalid/song"));
    ASSERT_EQ(files.size(), 1u);
    // Outside YouTube no client is chosen, so the client part is empty in both calls, and one
    // probe still supplies the format 140.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"probe:", "fetch::140"}));
}

}  // namespace extractor_fetch_test
