// The extractor worker's own requests for a user's link: every address it connects to is checked, at each
// redirect and each new resolution. Loopback fixtures: 127.0.0.2 stands for a public host.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "media/errors.h"
#include "media/link_guard.h"
#include "media/worker_pool.h"
#include "playback/fault_server.h"

namespace {

using velmora::media::ExtractRequest;
using velmora::media::ExtractorError;
using velmora::media::WorkerPool;
using velmora::media::WorkerPoolSettings;
using velmora::testing::FaultServer;
using Json = nlohmann::ordered_json;

constexpr const char* WORKER = VELMORA_SOURCE_DIR "/src/media/extractor_worker.py";

WorkerPoolSettings worker(std::vector<std::string> command) {
    WorkerPoolSettings settings;
    settings.command = std::move(command);
    settings.workers = 1;
    return settings;
}

// The options of a user's link, as media search sends them; no proxy from the environment.
Json guarded() {
    return {{velmora::media::PUBLIC_ONLY_OPTION, {{"public", {"127.0.0.2"}}}}, {"proxy", ""}};
}

// What the worker answers for `url`: the error's text, or "ok".
std::string outcome(WorkerPool& pool, const std::string& url, const Json& options) {
    try {
        pool.extract(ExtractRequest{url, options, false, std::chrono::seconds(60)});
        return "ok";
    } catch (const ExtractorError& error) {
        return error.what();
    }
}

struct Fixtures {
    FaultServer outside{"127.0.0.2"};
    std::unique_ptr<FaultServer> local;  // the same port on 127.0.0.1: the operator's router, say

    Fixtures() {
        try {
            local = std::make_unique<FaultServer>("127.0.0.1", outside.port());
        } catch (const std::runtime_error&) {
        }
        if (!local) return;
        local->serve("/router.mp3", std::string(4096, '\x55'));
        outside.redirect("/moved.mp3", local->url("/router.mp3"));
        outside.redirect("/again.mp3", "http://rebound.test:" + std::to_string(outside.port()) + "/router.mp3");
    }
};

TEST(ExtractorWorkerGuard, ARedirectToTheLocalNetworkIsNeverFollowed) {
    Fixtures f;
    ASSERT_TRUE(f.local) << "port " << f.outside.port() << " is taken on 127.0.0.1";
    WorkerPool pool(worker({"/usr/bin/python3", "-u", "-X", "utf8", WORKER}));
    EXPECT_EQ(outcome(pool, f.outside.url("/moved.mp3"), guarded()), velmora::media::PRIVATE_LINK_REFUSED);
    EXPECT_EQ(outcome(pool, f.local->url("/router.mp3"), guarded()), velmora::media::PRIVATE_LINK_REFUSED);
    EXPECT_EQ(f.outside.requests().size(), 1u);  // the public page was asked
    EXPECT_TRUE(f.local->requests().empty());

    // Without the mark (the operator's own check, or a profile that accepts private links) it is followed.
    outcome(pool, f.outside.url("/moved.mp3"), {{"proxy", ""}});
    EXPECT_FALSE(f.local->requests().empty());
}

TEST(ExtractorWorkerGuard, ANameReboundToTheLocalNetworkIsRefusedAtTheSecondConnection) {
    Fixtures f;
    ASSERT_TRUE(f.local) << "port " << f.outside.port() << " is taken on 127.0.0.1";
    WorkerPool pool(worker({"/usr/bin/python3", "-u", "-X", "utf8", VELMORA_SOURCE_DIR "/tests/media/fixtures/rebinding_worker.py",
                            "rebound.test", WORKER}));
    const std::string link = "http://rebound.test:" + std::to_string(f.outside.port()) + "/again.mp3";
    EXPECT_EQ(outcome(pool, link, guarded()), velmora::media::PRIVATE_LINK_REFUSED);
    ASSERT_EQ(f.outside.requests().size(), 1u);  // the first answer was the public one
    EXPECT_EQ(f.outside.requests().front().path, "/again.mp3");
    EXPECT_TRUE(f.local->requests().empty());
}

}  // namespace
