/*
 * Checks the path of a log record into the journal: the logging thread's name picks the profile,
 * that profile's sink turns the record into a row, and the shared writer stores it. Sinks are
 * registered with the logger through attach() and must be taken down before the writer closes,
 * which detach_all() and TearDown() do in that order. Rows are read back through a separate SQLite
 * connection once closing a sink has drained them.
 */
#include "profiles/profile_log_sink.h"

#include <atomic>
#include <regex>
#include <gtest/gtest.h>
#include <thread>

#include "logging/thread_name.h"
#include "profiles/profile_monitor.h"
#include "storage/bot_database.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"
#include "util/thread.h"

namespace fs = std::filesystem;
using velmora::profiles::EventWriter;
using velmora::profiles::SQLiteProfileLogHandler;
using velmora::storage::BotDatabase;
using velmora::testing::SqliteProbe;
using velmora::testing::TempDir;
namespace logging = velmora::logging;

namespace {

// Runs `body` on a new thread carrying `name` (empty: the default unnamed thread) and waits for it.
void on_thread(const std::string& name, const std::function<void()>& body) {
    // Capturing by reference works here because the thread is joined before the function returns,
    // while `name` and `body` still exist.
    std::thread([&] {
        if (!name.empty()) logging::set_thread_name(name);
        body();
    }).join();
}

class ProfileLogSinkTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "velmora-bot.db";
    std::shared_ptr<BotDatabase> db = std::make_shared<BotDatabase>(path);

    // The process's one journal writer, shared by every profile's destination.
    std::shared_ptr<EventWriter> writer = velmora::profiles::journal_writer(db);

    // The sink is also kept in `attached`, so that detach_all() can unregister and close it even
    // when the test ignores the returned pointer.
    std::shared_ptr<SQLiteProfileLogHandler> attach(const std::string& id) {
        auto sink = std::make_shared<SQLiteProfileLogHandler>(writer, id);
        logging::add_sink(sink);
        attached.push_back(sink);
        return sink;
    }
    void detach_all() {
        for (auto& sink : attached) {
            // Unregistering comes first, so that records logged from here on are no longer sent to
            // a sink that is being closed. Clearing the list afterwards makes a second call, such
            // as the one from TearDown(), do nothing.
            logging::remove_sink(sink);
            sink->close();
        }
        attached.clear();
    }
    void TearDown() override {
        detach_all();
        writer->close();
    }

    std::vector<std::string> journal(const std::string& id) {
        return SqliteProbe(path).texts("SELECT message FROM ui_events WHERE kind='technical_log' AND profile_id='" +
                                       id + "' ORDER BY id");
    }

    std::vector<std::shared_ptr<SQLiteProfileLogHandler>> attached;
};

TEST_F(ProfileLogSinkTest, StoresOnlyRecordsOfThreadsNamedForItsProfile) {
    attach("radio-0000aaaa");
    attach("bot-0000bbbb");
    on_thread("VelmoraBotProfile-radio-0000aaaa", [] { vlog::debug("depuração %d", 1); });
    on_thread("VelmoraBotCommand-radio-0000aaaa", [] { vlog::info("comando"); });
    on_thread("VelmoraBotProfile-bot-0000bbbb", [] { vlog::warning("outro perfil"); });
    on_thread("", [] { vlog::error("sem perfil"); });
    on_thread("VelmoraBotWebUI", [] { vlog::error("manager"); });
    detach_all();

    const auto mine = journal("radio-0000aaaa");
    ASSERT_EQ(mine.size(), 2u);
    // The main log's layout: time, level, thread, logger, message.
    EXPECT_TRUE(std::regex_match(
        mine[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} DEBUG VelmoraBotProfile-radio-0000aaaa root depuração 1)")))
        << mine[0];
    EXPECT_NE(mine[1].find(" INFO VelmoraBotCommand-radio-0000aaaa root comando"), std::string::npos) << mine[1];
    const auto other = journal("bot-0000bbbb");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0].find("outro perfil"), std::string::npos);
    // Two rows of the first profile and one of the second make 3, so the records of the unnamed
    // thread and of the web thread were stored under no profile at all.
    EXPECT_EQ(SqliteProbe(path).integer("SELECT COUNT(*) FROM ui_events"), 3);
}

// 3000 rows are far more than a quick insert can keep up with unnoticed, and the journal is read
// right after closing, so a close that returned early would leave the count short.
TEST_F(ProfileLogSinkTest, CloseDrainsEverythingQueued) {
    attach("p-00000001");
    constexpr int LINES = 3000;
    on_thread("VelmoraBotProfile-p-00000001", [] {
        for (int i = 0; i < LINES; ++i) vlog::info("linha %d", i);
    });
    detach_all();
    const auto rows = journal("p-00000001");
    ASSERT_EQ(rows.size(), static_cast<size_t>(LINES));
    EXPECT_NE(rows.back().find("linha 2999"), std::string::npos);
}

TEST_F(ProfileLogSinkTest, LoggingNeverWaitsOnTheDatabaseAndDropsWhenFull) {
    // The small writer must replace the fixture's own before attach(), because the sink is given
    // the writer when it is built.
    writer->close();
    writer = velmora::profiles::journal_writer(db, 4);
    attach("p-00000002");
    SqliteProbe blocker(path);
    blocker.exec("BEGIN IMMEDIATE");  // another writer holds the file: every insert now waits
    ::testing::internal::CaptureStderr();
    // Were the insert done on the logging thread, this would hang on the busy time-out.
    on_thread("VelmoraBotProfile-p-00000002", [] {
        for (int i = 0; i < 100; ++i) vlog::info("linha %d", i);
    });
    // The lock has to go before detach_all(), since closing the sink waits for rows that cannot be
    // inserted while the file is held.
    blocker.exec("COMMIT");
    detach_all();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("fila do log do perfil p-00000002 cheia"), std::string::npos) << err;
    const auto rows = journal("p-00000002");
    // At least the 4 rows that fit in the queue survive, and fewer than 100 proves that some were
    // dropped.
    EXPECT_GE(rows.size(), 4u);
    EXPECT_LT(rows.size(), 100u);
}

TEST_F(ProfileLogSinkTest, ProfilesShareOneWriterEachInItsOwnOrderAndCloseOnTheirOwn) {
    auto first = attach("p-0000000a");
    attach("p-0000000b");
    constexpr int LINES = 400;
    std::jthread other([&] {
        logging::set_thread_name("VelmoraBotProfile-p-0000000b");
        for (int i = 0; i < LINES; ++i) vlog::info("b %d", i);
    });
    on_thread("VelmoraBotProfile-p-0000000a", [] {
        for (int i = 0; i < LINES; ++i) vlog::info("a %d", i);
    });
    // One profile ends while the other may still log: its lines are all stored, the writer goes on.
    logging::remove_sink(first);
    // The count is read while the shared writer is still open, so this close alone must have
    // waited for all 400 rows of its profile.
    first->close();
    EXPECT_EQ(journal("p-0000000a").size(), static_cast<size_t>(LINES));
    // The second thread must finish before its sink is detached, or its last lines would have
    // nowhere to go.
    other.join();
    detach_all();
    for (const auto& [id, letter] : {std::pair{"p-0000000a", "a"}, std::pair{"p-0000000b", "b"}}) {
        const auto rows = journal(id);
        ASSERT_EQ(rows.size(), static_cast<size_t>(LINES)) << id;
        // Row i has to end in the profile's letter and the number i, for example " a 7" for the
        // eighth row, which proves both the order and that no line strayed from the other profile.
        for (int i = 0; i < LINES; ++i)
            ASSERT_TRUE(rows[i].ends_with(std::string(" ") + letter + " " + std::to_string(i))) << rows[i];
    }
}

TEST_F(ProfileLogSinkTest, ClosingWhileOtherThreadsLogIsSafe) {
    auto sink = attach("p-00000003");
    std::atomic<bool> run{true};
    std::atomic<int> logged{0};
    std::vector<std::jthread> loggers;
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([&, t] {
            logging::set_thread_name("VelmoraBotCommand-p-00000003");
            while (run) {
                vlog::info("t%d", t);
                ++logged;
            }
        });
    while (logged < 200) std::this_thread::yield();
    // Close first, with the destination still registered: records that still arrive are ignored.
    sink->close();
    // The count is taken after the close and must not grow, although the loggers go on until at
    // least 400 records have been sent.
    const auto stored = journal("p-00000003").size();
    while (logged < 400) std::this_thread::yield();
    // The registration, the list entry and the local pointer are given up one after the other, so
    // that the test itself keeps nothing of the sink alive while records are still being logged.
    logging::remove_sink(sink);
    attached.clear();
    sink.reset();  // destroyed while the loggers keep going
    for (int i = 0; i < 100; ++i) vlog::info("x");
    run = false;
    // Clearing the vector joins the threads. `run` must be false by then, because the loops watch
    // only that flag and the join would otherwise never end.
    loggers.clear();
    EXPECT_GT(stored, 0u);
    EXPECT_EQ(journal("p-00000003").size(), stored);
}

}  // namespace
