/*
 * Checks that journal rows reach the ui_events table in the order they were added, that adding
 * does not block on a locked database, and that a failed insert costs only its own row. Rows are
 * inserted apart from the add() call, so each test waits with flush() or close() before it reads
 * the table back through a separate SQLite connection.
 */
#include "profiles/event_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/bot_database.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace {

using velmora::profiles::EventWriter;
using velmora::storage::BotDatabase;
using velmora::testing::SqliteProbe;
using velmora::testing::TempDir;

class EventWriterTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path path = dir / "velmora-bot.db";
    std::shared_ptr<BotDatabase> db = std::make_shared<BotDatabase>(path);

    // `where` is pasted into the SQL as it stands, and the default 1 keeps every row. The coalesce
    // is needed because joining text with NULL gives NULL, which would lose the whole line of a
    // row without a profile.
    std::vector<std::string> rows(const std::string& where = "1") {
        return SqliteProbe(path).texts("SELECT coalesce(profile_id, '-') || ' ' || kind || ' ' || message "
                                       "FROM ui_events WHERE " + where + " ORDER BY id");
    }
};

TEST_F(EventWriterTest, StoresRowsInTheOrderTheyCameAndFlushWaitsForThem) {
    EventWriter writer(db, {});
    std::vector<std::string> expected;
    for (int i = 0; i < 500; ++i) {
        // Row 0 becomes "b message linha 0" and row 1 "a detail linha 1", so a swapped row,
        // profile or kind shows up in the comparison.
        const std::string profile = i % 3 ? "a" : "b";
        ASSERT_TRUE(writer.add({profile, i % 2 ? "detail" : "message", "linha " + std::to_string(i)}));
        expected.push_back(profile + (i % 2 ? " detail" : " message") + " linha " + std::to_string(i));
    }
    ASSERT_TRUE(writer.add({std::nullopt, "detail", "sem perfil"}));
    expected.push_back("- detail sem perfil");
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(rows(), expected);

    writer.close();
    EXPECT_FALSE(writer.add({"a", "detail", "tarde"}));
    EXPECT_TRUE(writer.flush()) << "nothing left to wait for";
    EXPECT_EQ(rows().size(), expected.size());
}

TEST_F(EventWriterTest, AddingNeverWaitsOnTheDatabaseAndCloseDrains) {
    std::atomic<int> drops{0};
    EventWriter::Options options;
    options.capacity = 8;
    options.on_drop = [&](const EventWriter::Row&) { ++drops; };
    EventWriter writer(db, options);
    SqliteProbe blocker(path);
    blocker.exec("BEGIN IMMEDIATE");  // every insert now waits for the file
    // Were the insert done while adding, this would hang on the busy time-out.
    int accepted = 0;
    for (int i = 0; i < 100; ++i) accepted += writer.add({"p", "detail", std::to_string(i)});
    blocker.exec("COMMIT");
    writer.close();
    // The writer takes at most one batch before its first insert waits: one queue's worth may follow.
    EXPECT_GE(accepted, 8);
    EXPECT_LE(accepted, 16);
    // A first run of drops can end when the writer takes its batch and empties the queue; a second
    // starts once that space is full again.
    EXPECT_GE(drops.load(), 1);
    EXPECT_LE(drops.load(), 2) << "one report per run of drops, not per dropped row";
    EXPECT_EQ(rows().size(), static_cast<size_t>(accepted));
}

TEST_F(EventWriterTest, AFailedInsertIsReportedAndTheNextRowsStillGetTheirTurn) {
    std::vector<std::string> failures;
    EventWriter::Options options;
    options.on_failure = [&](const EventWriter::Row& row, const std::string& error) {
        failures.push_back(row.message + ": " + error);
    };
    EventWriter writer(db, options);
    SqliteProbe probe(path);
    probe.exec("ALTER TABLE ui_events RENAME TO ui_events_away");
    writer.add({"p", "detail", "perdida"});
    // The flush has to finish before the table gets its name back, or the first row could still be
    // stored.
    ASSERT_TRUE(writer.flush());
    probe.exec("ALTER TABLE ui_events_away RENAME TO ui_events");
    writer.add({"p", "detail", "guardada"});
    writer.close();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("perdida: ", 0), 0u) << failures[0];
    EXPECT_EQ(rows(), std::vector<std::string>{"p detail guardada"});
}

}  // namespace
