#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "media/errors.h"
#include "media/worker_pool.h"
#include "media/stand_in.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using velmora::media::ExtractorError;
using velmora::media::ExtractorErrorKind;
using velmora::media::ExtractRequest;
using velmora::media::Json;
using velmora::media::WorkerPool;
using velmora::testing::eventually;
using velmora::testing::process_gone;
using velmora::testing::StandIn;

namespace {

const Json OK_RULE = {{"match", {{"url_contains", "ok"}}}, {"info", {{"title", "Certo"}}}};

// Requests for "http://slow/" answer once `gate` exists.
Json slow_rule(const std::filesystem::path& gate) {
    // One gate file releases every request that waits on it, so a test can hold several workers
    // busy and free them together.
    return {{"match", {{"url_contains", "slow"}}}, {"wait_for", gate.string()}, {"info", {{"title", "Lento"}}}};
}

// Turns an expected failure into a value that a test can compare or take from a future. If nothing
// is thrown the test is marked as failed, and the last return only satisfies the compiler.
ExtractorErrorKind kind_of(WorkerPool& pool, const ExtractRequest& request) {
    try {
        pool.extract(request);
    } catch (const ExtractorError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no error for " << request.url;
    return ExtractorErrorKind::extractor;
}

TEST(WorkerPool, StartsLazilyAndAnswersManyRequestsFromOneWarmWorker) {
    StandIn stand_in;
    stand_in.rules({OK_RULE});
    auto pool = stand_in.pool(2);
    // Building the pool starts no process; the first request does.
    EXPECT_TRUE(pool->worker_pids().empty());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool->extract({.url = "http://ok/"})["title"], "Certo");
    EXPECT_EQ(pool->starts(), 1u);
    const auto requests = stand_in.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The first and third answers come from the same process, so the bound of 2 did not cause a
    // second start.
    EXPECT_EQ(requests[0]["pid"], requests[2]["pid"]);
    EXPECT_EQ(requests[0]["process"], true);
}

TEST(WorkerPool, PassesOptionsAndTheProcessingFlagThroughStandardInput) {
    StandIn stand_in;
    stand_in.rules({OK_RULE});
    auto pool = stand_in.pool();
    pool->extract({.url = "http://ok/", .options = {{"cookiefile", "/nowhere"}, {"extract_flat", "in_playlist"}},
                   .process = false});
    const auto request = stand_in.requests().at(0);
    EXPECT_EQ(request["options"]["extract_flat"], "in_playlist");
    EXPECT_EQ(request["process"], false);
}

TEST(WorkerPool, ExtractorErrorsKeepTheirKindMessageAndTheWorker) {
    StandIn stand_in;
    stand_in.rules({{{"match", {{"url_contains", "bot"}}},
                     {"error", {{"kind", "bot_challenge"}, {"message", "Sign in to confirm you're not a bot"},
                                {"download_error", true}}}},
                    OK_RULE});
    auto pool = stand_in.pool();
    try {
        pool->extract({.url = "http://bot/"});
        FAIL();
    } catch (const ExtractorError& error) {
        EXPECT_EQ(error.kind(), ExtractorErrorKind::bot_challenge);
        EXPECT_TRUE(error.download_error());
        EXPECT_STREQ(error.what(), "Sign in to confirm you're not a bot");
    }
    pool->extract({.url = "http://ok/"});
    // An error sent as a proper answer is the extractor's failure, not the worker's, so the
    // process is kept.
    EXPECT_EQ(pool->starts(), 1u);
}

TEST(WorkerPool, LogLinesBeforeTheAnswerAreNotTakenForIt) {
    StandIn stand_in;
    stand_in.rules({{{"match", {{"url_contains", "ok"}}}, {"log", "aviso"}, {"info", {{"title", "Certo"}}}}});
    EXPECT_EQ(stand_in.pool()->extract({.url = "http://ok/"})["title"], "Certo");
}

TEST(WorkerPool, AWorkerThatOverrunsItsDeadlineIsKilledAndReplaced) {
    StandIn stand_in;
    stand_in.rules({{{"match", {{"url_contains", "hang"}}}, {"hang", true}}, OK_RULE});
    // The 10-second limit is measured on this clock, so the test can let it expire without real
    // waiting.
    auto clock = std::make_shared<velmora::util::ManualClock>();
    auto pool = stand_in.pool(1, clock);
    // extract() blocks until the deadline, so it runs on its own thread while this one moves the
    // clock.
    auto hanging = std::async(std::launch::async, [&] { return kind_of(*pool, {.url = "http://hang/", .timeout = 10s}); });
    // The marker shows that the request has reached the worker. Moving the clock before that could
    // start the deadline from the later time, and it would then never pass.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(stand_in.hang_marker()); }));
    // Read while the worker still hangs; after the timeout the pool no longer lists it.
    const int hung_pid = pool->worker_pids().at(0);
    // 11 seconds exceeds the limit of 10, so the request times out.
    clock->advance(11s);
    EXPECT_EQ(hanging.get(), ExtractorErrorKind::timed_out);
    EXPECT_TRUE(eventually([&] { return process_gone(hung_pid); }));

    EXPECT_EQ(pool->extract({.url = "http://ok/"})["title"], "Certo");
    EXPECT_EQ(pool->starts(), 2u);
}

TEST(WorkerPool, AWorkerKilledMidRequestFailsThatRequestAndTheNextOneSucceeds) {
    StandIn stand_in;
    stand_in.rules({{{"match", {{"url_contains", "hang"}}}, {"hang", true}}, OK_RULE});
    auto pool = stand_in.pool();
    auto pending = std::async(std::launch::async, [&] { return kind_of(*pool, {.url = "http://hang/"}); });
    // Makes sure the signal lands in the middle of a request, not while the worker is still
    // starting.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(stand_in.hang_marker()); }));
    ::kill(pool->worker_pids().at(0), SIGKILL);
    // Death by signal is reported as a worker failure and kept apart from a timeout.
    EXPECT_EQ(pending.get(), ExtractorErrorKind::worker_failed);
    EXPECT_EQ(pool->extract({.url = "http://ok/"})["title"], "Certo");
    EXPECT_EQ(pool->starts(), 2u);
}

TEST(WorkerPool, FailuresThatLeaveNoUsableWorkerAreReplaced) {
    struct Case {
        const char* name;
        Json rule;
        ExtractorErrorKind kind;
    };
    const Case cases[] = {
        {"dies while answering", {{"match", {{"url_contains", "bad"}}}, {"die", true}}, ExtractorErrorKind::worker_failed},
        {"answers too much", {{"match", {{"url_contains", "bad"}}}, {"big", 5000}}, ExtractorErrorKind::worker_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn stand_in;
        stand_in.rules({c.rule, OK_RULE});
        auto settings = stand_in.settings();
        // The "big" case answers with 5000 against this limit of 1000, so it goes over; the
        // ordinary answer stays well below.
        settings.max_answer_bytes = 1000;
        WorkerPool pool(settings);
        EXPECT_EQ(kind_of(pool, {.url = "http://bad/"}), c.kind);
        EXPECT_EQ(pool.extract({.url = "http://ok/"})["title"], "Certo");
        // Two starts in both cases: a worker that sent too much is replaced just like one that
        // died.
        EXPECT_EQ(pool.starts(), 2u);
    }
}

TEST(WorkerPool, AWorkerThatCannotStartGivesAClearError) {
    // A script without rules; set() adds an empty list. The worker fails at start, before any
    // request could be answered.
    StandIn stand_in(Json{{"start", "fail"}});
    auto pool = stand_in.pool();
    try {
        pool->extract({.url = "http://ok/"});
        FAIL();
    } catch (const ExtractorError& error) {
        EXPECT_EQ(error.kind(), ExtractorErrorKind::worker_failed);
        EXPECT_STREQ(error.what(), "O extrator de mídia não pôde ser iniciado.");
    }
}

TEST(WorkerPool, ConcurrentRequestsUseSeveralWorkersAndShutdownEndsThem) {
    StandIn stand_in;
    stand_in.rules({OK_RULE});
    auto pool = stand_in.pool(2);
    std::vector<std::future<Json>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return pool->extract({.url = "http://ok/"}); }));
    for (auto& answer : answers) EXPECT_EQ(answer.get()["title"], "Certo");
    // An upper bound and not an exact count: if answers come quickly, one worker may serve all six
    // requests.
    EXPECT_LE(pool->starts(), 2u);
    // Taken before shutdown, as the ids are needed afterwards to check that each process has
    // ended.
    const auto pids = pool->worker_pids();
    pool->shutdown();
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    // A pool that was shut down refuses the request and does not start a new worker.
    EXPECT_THROW(pool->extract({.url = "http://ok/"}), ExtractorError);
}

TEST(WorkerPool, AnotherExtractorCopyServesTheNextRequestWhileOneInFlightEndsOnTheOldWorker) {
    StandIn stand_in;
    const auto gate = stand_in.dir() / "gate";
    stand_in.rules({slow_rule(gate), OK_RULE});
    // Three workers leave room for the busy one, the idle one and the one on the new copy.
    auto settings = stand_in.settings(3);
    settings.import_paths = {stand_in.dir() / "old"};
    WorkerPool pool(settings);
    velmora::testing::LogCapture log;

    pool.extract({.url = "http://ok/"});
    auto in_flight = std::async(std::launch::async, [&] { return pool.extract({.url = "http://slow/"}); });
    // The log now holds the first quick request and the slow one, so index 1 below is the slow
    // request and its process is the busy one.
    ASSERT_TRUE(eventually([&] { return stand_in.requests().size() == 2; }));
    const int busy_pid = stand_in.requests().at(1)["pid"];
    pool.extract({.url = "http://ok/"});  // a second worker on the old copy, idle afterwards
    const int idle_pid = stand_in.requests().at(2)["pid"];
    ASSERT_NE(idle_pid, busy_pid);

    bool rejected = false;
    const auto copy = stand_in.dir() / "new";
    pool.use_import_paths({copy}, [&](const std::string&) { rejected = true; }, "a cópia nova");
    // The idle worker on the old copy ends at once, while the busy one is left alone because its
    // request is still running.
    EXPECT_TRUE(eventually([&] { return process_gone(idle_pid); }));
    EXPECT_EQ(log.count("passa a usar a cópia nova"), 1u);

    EXPECT_EQ(pool.extract({.url = "http://ok/"})["title"], "Certo");
    const auto after = stand_in.requests().back();
    EXPECT_EQ(after["import_path"], copy.string());
    // The new request must not go to the worker that still runs the old copy.
    EXPECT_NE(after["pid"], busy_pid);

    // Opening the gate lets the old request finish with its proper answer; only then may its
    // worker end.
    velmora::testing::write_file(gate, "");
    EXPECT_EQ(in_flight.get()["title"], "Lento");
    EXPECT_TRUE(eventually([&] { return process_gone(busy_pid); }));
    // Only the worker on the new copy remains.
    EXPECT_EQ(pool.worker_pids().size(), 1u);
    EXPECT_FALSE(rejected);
}

TEST(WorkerPool, GrowsOnDemandUpToItsBoundAndEndsIdleWorkersDownToTheWarmOne) {
    StandIn stand_in;
    const auto gate = stand_in.dir() / "gate";
    stand_in.rules({slow_rule(gate), OK_RULE});
    auto clock = std::make_shared<velmora::util::ManualClock>();
    auto settings = stand_in.settings(3, clock);
    settings.idle_timeout = 60s;
    WorkerPool pool(settings);

    std::vector<std::future<Json>> answers;
    for (int i = 0; i < 3; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return pool.extract({.url = "http://slow/"}); }));
    // All three workers must be taken before the fourth request is sent, otherwise it might find a
    // free one and never queue.
    ASSERT_TRUE(eventually([&] { return stand_in.requests().size() == 3; }));
    EXPECT_EQ(pool.starts(), 3u);
    // Beyond the bound a request waits for a free worker, and that wait counts.
    answers.push_back(std::async(std::launch::async, [&] { return pool.extract({.url = "http://slow/"}); }));
    // Advancing earlier could miss the start of the queued request's wait, and the figure below
    // would not be 5 seconds.
    ASSERT_TRUE(clock->wait_for_waiters(2));  // the queued request and the reaper
    clock->advance(5s);
    velmora::testing::write_file(gate, "");
    for (auto& answer : answers) EXPECT_EQ(answer.get()["title"], "Lento");
    EXPECT_EQ(pool.starts(), 3u);
    // Four requests were made but only the last had to wait, so the longest and the total wait are
    // both 5 seconds.
    const auto figures = pool.take_queue_figures();
    EXPECT_EQ(figures.requests, 4u);
    EXPECT_EQ(figures.longest_wait, 5s);
    EXPECT_EQ(figures.total_wait, 5s);

    const auto pids = pool.worker_pids();
    ASSERT_EQ(pids.size(), 3u);
    // 61 seconds exceeds the idle limit of 60 for all three workers, yet one is kept warm.
    clock->advance(61s);
    EXPECT_TRUE(eventually([&] { return pool.worker_pids().size() == 1; }));
    const int warm = pool.worker_pids().at(0);
    for (int pid : pids) {
        if (pid == warm) continue;
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    }
    EXPECT_EQ(pool.extract({.url = "http://ok/"})["title"], "Certo");
    // The last request went to the warm worker, so the count stays at the three starts from the
    // busy phase.
    EXPECT_EQ(pool.starts(), 3u);
}

TEST(WorkerPool, LogsTheLastLinesOfAWorkersErrorOutputWhenItsRequestFails) {
    struct Case {
        const char* name;
        Json answer;
    };
    const Case cases[] = {
        {"the worker dies", {{"die", true}}},
        {"the extractor fails", {{"error", {{"kind", "extractor"}, {"message", "quebrou"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn stand_in;
        // The error output comes to 32 lines: this heading, "linha 0" to "linha 29", and the final
        // ValueError. The log must keep the end, where the cause stands, and drop early lines such
        // as "linha 5".
        std::string trace = "Traceback (most recent call last):";
        for (int i = 0; i < 30; ++i) trace += "\n  linha " + std::to_string(i);
        trace += "\nValueError: resposta estranha";
        Json bad = c.answer;
        // The case supplies only the way of failing; the match and the error output are added
        // here, so both cases write the same trace.
        bad["match"] = {{"url_contains", "bad"}};
        bad["stderr"] = trace;
        stand_in.rules({bad, OK_RULE});
        auto pool = stand_in.pool();
        velmora::testing::LogCapture log;
        EXPECT_THROW(pool->extract({.url = "http://bad/"}), ExtractorError);
        const auto logged = log.matching("erro padrão do extrator");
        ASSERT_EQ(logged.size(), 1u) << log.text();
        EXPECT_NE(logged[0].find("ValueError: resposta estranha"), std::string::npos);
        EXPECT_NE(logged[0].find("linha 29"), std::string::npos);
        EXPECT_EQ(logged[0].find("linha 5\n"), std::string::npos);  // only the last lines
        EXPECT_EQ(pool->extract({.url = "http://ok/"})["title"], "Certo");
        // Still one entry: the successful request neither logs error output nor repeats the
        // earlier lines.
        EXPECT_EQ(log.matching("erro padrão do extrator").size(), 1u);
    }
}

}  // namespace
