/*
 * Checks BotDatabase against real SQLite files in temporary folders. Most tests write through the
 * fixture's object and read back either through its own methods or through SqliteProbe, a separate
 * connection to the same file that shows the raw rows and can also plant unreadable JSON.
 * LogCapture is created after such damage and before the read that should report it. Other tests
 * open a second BotDatabase on the same path, so that threads compete both inside one object and
 * between two, and then compare the stored totals with the work done.
 */
#include "storage/bot_database.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmora::storage::BotDatabase;
using velmora::storage::DatabaseError;
using velmora::storage::DatabaseOptions;
using velmora::storage::Json;
using velmora::storage::ProfileRow;
using velmora::testing::LogCapture;
using velmora::testing::SqliteProbe;
using velmora::testing::TempDir;

namespace {

// Gives the permission bits only, or 0 when stat fails, so a missing file can't pass for one with
// mode 0600.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Open descriptors of this process on the database file or its companions.
int open_files_on(const fs::path& db) {
    int count = 0;
    std::error_code ec;
    // The descriptor of this directory listing is among the entries too, and a link that can't be
    // read is skipped through ec instead of throwing.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        fs::path target = fs::read_symlink(entry.path(), ec);
        // A match at position 0 is a prefix test, so the names ending in -wal and -shm count as
        // well as the database itself.
        if (!ec && target.string().rfind(db.string(), 0) == 0) ++count;
    }
    return count;
}

class BotDatabaseTest : public ::testing::Test {
protected:
    // The order of these members matters: path is built from dir and db from path. Destruction
    // runs the other way, so the database object goes before its folder does.
    TempDir dir;
    fs::path path = dir / "data" / "velmora-bot.db";
    BotDatabase db{path};

    std::vector<std::string> titles(const std::string& profile, const std::string& scope) {
        std::vector<std::string> out;
        for (const auto& item : db.favorite_rows(profile, scope)) out.push_back(item.value("title", "?"));
        return out;
    }
    void add_titles(const std::string& profile, const std::string& scope, std::initializer_list<const char*> keys) {
        // The key is stored as the title too, so titles() shows which keys are in a list and in
        // what order. A failed ASSERT returns from this helper only, and the calling test goes on.
        for (const char* key : keys) ASSERT_TRUE(db.favorite_add(profile, scope, key, Json{{"title", key}}));
    }
};

TEST_F(BotDatabaseTest, CreatesOwnerOnlyFolderAndFilesInWalMode) {
    // With the common umask 022 SQLite alone would leave the database world-readable.
    struct UmaskGuard {
        // The umask belongs to the whole process, so the guard puts the old one back even when an
        // ASSERT leaves the test early.
        mode_t old = ::umask(022);
        ~UmaskGuard() { ::umask(old); }
    } umask_guard;
    TempDir other;
    const fs::path file = other / "new" / "velmora-bot.db";
    {
        // The block keeps the object alive during the checks, because SQLite normally deletes the
        // -wal and -shm files when the last connection closes.
        BotDatabase fresh(file);
        fresh.setting_set("web_secret", "segredo");
        EXPECT_EQ(mode_of(other / "new"), 0700u);
        EXPECT_EQ(mode_of(file), 0600u);
        ASSERT_TRUE(fs::exists(fs::path(file.string() + "-wal")));
        EXPECT_EQ(mode_of(fs::path(file.string() + "-wal")), 0600u);
        EXPECT_EQ(mode_of(fs::path(file.string() + "-shm")), 0600u);
        SqliteProbe probe(file);
        EXPECT_EQ(probe.texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    }
}

TEST_F(BotDatabaseTest, OpenFailurePassesSqliteError) {
    // A folder stands where the database file should be, so SQLite can't open it and the
    // constructor has to throw.
    fs::create_directories(dir / "folder.db");
    EXPECT_THROW(BotDatabase(dir / "folder.db"), DatabaseError);
}

TEST_F(BotDatabaseTest, ListsProfilesByNameIgnoringCaseThenId) {
    db.upsert_profile("p3", "Alpha", Json::object());
    db.upsert_profile("p2", "beta", Json::object(), false);
    db.upsert_profile("p1", "alpha", Json::object());
    // "alpha" and "Alpha" are equal when case is ignored, so the id decides and p1 comes before
    // p3. "beta" is last although its id p2 lies between them. Leaving out the last argument of
    // upsert_profile means enabled.
    EXPECT_EQ(db.list_profiles(), (std::vector<ProfileRow>{{"p1", "alpha", true}, {"p3", "Alpha", true},
                                                            {"p2", "beta", false}}));
    EXPECT_EQ(db.get_profile("p2"), (ProfileRow{"p2", "beta", false}));
    EXPECT_FALSE(db.get_profile("nope"));
    EXPECT_FALSE(db.get_config("nope"));
}

TEST_F(BotDatabaseTest, StoresCompactJsonWithNonAsciiKept) {
    db.upsert_profile("p", "Música", Json{{"teamtalk", {{"nickname", "Música"}, {"tcp_port", 10333}}}});
    SqliteProbe probe(path);
    EXPECT_EQ(probe.texts("SELECT config_json FROM profiles"),
              std::vector<std::string>{R"({"teamtalk":{"nickname":"Música","tcp_port":10333}})"});
    EXPECT_EQ(db.get_config("p"), (Json{{"teamtalk", {{"nickname", "Música"}, {"tcp_port", 10333}}}}));
    // Broken UTF-8 in a value is replaced, never a failed write.
    EXPECT_NO_THROW(db.favorite_add("p", "g", "k", Json{{"title", std::string("a\xff")}}));
    // The single byte FF is not valid UTF-8 and comes back as U+FFFD, which takes the three bytes
    // EF BF BD.
    EXPECT_EQ(db.favorite_rows("p", "g").at(0)["title"], "a\xEF\xBF\xBD");
}

TEST_F(BotDatabaseTest, UpsertUpdatesInPlaceKeepingCreatedAtAndFavorites) {
    db.upsert_profile("p", "Old", Json{{"v", 1}});
    add_titles("p", "user", {"a", "b"});
    SqliteProbe probe(path);
    const double created = probe.real("SELECT created_at FROM profiles WHERE id='p'");

    db.upsert_profile("p", "New", Json{{"v", 2}}, false);
    EXPECT_EQ(probe.real("SELECT created_at FROM profiles WHERE id='p'"), created);
    // Greater or equal, because both writes may get the same clock reading.
    EXPECT_GE(probe.real("SELECT updated_at FROM profiles WHERE id='p'"), created);
    EXPECT_EQ(db.get_profile("p"), (ProfileRow{"p", "New", false}));
    EXPECT_EQ(db.get_config("p"), (Json{{"v", 2}}));
    // A delete-and-insert upsert would have cascaded into the favorites.
    EXPECT_EQ(titles("p", "user"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(BotDatabaseTest, InsertAndUpdateOnlyTouchTheirOwnCase) {
    EXPECT_TRUE(db.insert_profile("p", "First", Json{{"v", 1}}));
    // insert_profile reports an id that is already taken with false and leaves name, document and
    // enabled flag as they were. update_profile is the opposite case: it returns false for a
    // missing id and creates no row. upsert_profile covers both.
    EXPECT_FALSE(db.insert_profile("p", "Second", Json{{"v", 2}}, false));
    EXPECT_EQ(db.get_profile("p"), (ProfileRow{"p", "First", true}));
    EXPECT_EQ(db.get_config("p"), (Json{{"v", 1}}));

    EXPECT_FALSE(db.update_profile("ghost", "Ghost", Json::object(), true));
    EXPECT_FALSE(db.get_profile("ghost"));
    EXPECT_TRUE(db.update_profile("p", "Third", Json{{"v", 3}}, false));
    EXPECT_EQ(db.get_profile("p"), (ProfileRow{"p", "Third", false}));
}

TEST_F(BotDatabaseTest, UpdatesNameAndEnabledAndIgnoresUnknownIds) {
    db.upsert_profile("p", "Old", Json::object());
    db.update_profile_name("p", "New");
    db.update_profile_enabled("p", false);
    // These two setters return nothing that the test looks at, so an unknown id must neither throw
    // nor add a row. The list below, with its single entry, shows both.
    db.update_profile_name("ghost", "X");
    db.update_profile_enabled("ghost", true);
    EXPECT_EQ(db.list_profiles(), (std::vector<ProfileRow>{{"p", "New", false}}));
}

TEST_F(BotDatabaseTest, UnreadableConfigIsAbsentAndLogged) {
    db.upsert_profile("p", "P", Json::object());
    // The damage goes in through the probe, since the class writes serialized JSON. The temporary
    // probe is gone at the end of the statement and holds no lock during the read that follows.
    SqliteProbe(path).exec("UPDATE profiles SET config_json='{broken' WHERE id='p'");
    LogCapture log;
    EXPECT_FALSE(db.get_config("p"));
    auto record = log.find("Falha ao ler JSON persistido no banco local");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->trace.empty());
}

TEST_F(BotDatabaseTest, DeletingProfileRemovesFavoritesInEveryScope) {
    db.upsert_profile("p", "P", Json::object());
    db.upsert_profile("q", "Q", Json::object());
    add_titles("p", "user:a", {"x"});
    add_titles("p", "global", {"y"});
    // Profile q has a favorite with the same scope and key as one of p, so a deletion that matched
    // on these without the profile would be noticed.
    add_titles("q", "global", {"y"});
    db.delete_profile("p");
    SqliteProbe probe(path);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM favorites WHERE profile_id='p'"), 0);
    EXPECT_EQ(titles("q", "global"), std::vector<std::string>{"y"});
    EXPECT_FALSE(db.get_profile("p"));
}

TEST_F(BotDatabaseTest, FavoriteAddIsUniquePerList) {
    db.upsert_profile("p", "P", Json::object());
    db.upsert_profile("q", "Q", Json::object());
    EXPECT_TRUE(db.favorite_add("p", "s", "k", Json{{"title", "first"}}));
    // A favorite is identified by profile, scope and key together. The repeated add returns false
    // and keeps the first title, while the same key in another scope or profile is a new row. That
    // leaves three: p/s, p/other and q/s.
    EXPECT_FALSE(db.favorite_add("p", "s", "k", Json{{"title", "second"}}));
    EXPECT_EQ(titles("p", "s"), std::vector<std::string>{"first"});
    EXPECT_TRUE(db.favorite_contains("p", "s", "k"));
    EXPECT_FALSE(db.favorite_contains("p", "other", "k"));
    EXPECT_TRUE(db.favorite_add("p", "other", "k", Json::object()));
    EXPECT_TRUE(db.favorite_add("q", "s", "k", Json::object()));
    EXPECT_EQ(SqliteProbe(path).integer("SELECT COUNT(*) FROM favorites"), 3);
    // Favorites belong to an existing profile.
    EXPECT_THROW(db.favorite_add("ghost", "s", "k", Json::object()), DatabaseError);
}

TEST_F(BotDatabaseTest, PositionsKeepGrowingAfterRemovalWithoutRenumbering) {
    db.upsert_profile("p", "P", Json::object());
    add_titles("p", "s", {"first", "second", "third"});
    EXPECT_TRUE(db.favorite_remove_item("p", "s", "second"));
    EXPECT_FALSE(db.favorite_remove_item("p", "s", "second"));
    add_titles("p", "s", {"new"});
    EXPECT_EQ(titles("p", "s"), (std::vector<std::string>{"first", "third", "new"}));
    // The three adds take positions 0, 1 and 2, and removing "second" leaves 0 and 2. The new item
    // gets 3, one past the largest. Numbering by row count would give 2 again and tie with
    // "third".
    EXPECT_EQ(SqliteProbe(path).integer("SELECT position FROM favorites WHERE item_key='new'"), 3);
}

TEST_F(BotDatabaseTest, RemoveByIndexFollowsListOrderAndRejectsInvalidIndexes) {
    db.upsert_profile("p", "P", Json::object());
    add_titles("p", "s", {"a", "b", "c", "d"});
    db.favorite_remove_item("p", "s", "b");  // leaves a gap in the positions
    // The remaining positions are 0, 2 and 3, so the index has to count rows in list order.
    // Looking for position 1 would find nothing.
    db.favorite_remove_index("p", "s", 1);    // index 1 is now "c"
    EXPECT_EQ(titles("p", "s"), (std::vector<std::string>{"a", "d"}));
    // Two items are left, so 0 and 1 are valid and 2 is the first index past the end. The value
    // 2^40 becomes 0 when cut to 32 bits, which would remove "a" instead of throwing.
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{2}, std::int64_t{1} << 40}) {
        EXPECT_THROW(db.favorite_remove_index("p", "s", bad), std::out_of_range) << bad;
    }
    EXPECT_THROW(db.favorite_remove_index("p", "empty", 0), std::out_of_range);
    EXPECT_EQ(titles("p", "s"), (std::vector<std::string>{"a", "d"}));
}

TEST_F(BotDatabaseTest, UnreadableFavoriteBecomesEmptyObject) {
    db.upsert_profile("p", "P", Json::object());
    add_titles("p", "s", {"a", "b"});
    SqliteProbe(path).exec("UPDATE favorites SET item_json='not json' WHERE item_key='a'");
    LogCapture log;
    auto rows = db.favorite_rows("p", "s");
    ASSERT_EQ(rows.size(), 2u);
    // The unreadable row stays in the list as an empty object. Dropping it would shift the items
    // after it, and an index taken from this list would no longer suit favorite_remove_index.
    EXPECT_EQ(rows[0], Json::object());
    EXPECT_EQ(rows[1]["title"], "b");
    EXPECT_TRUE(log.find("Falha ao ler JSON persistido no banco local"));
}

TEST_F(BotDatabaseTest, SettingsRoundTripWithFallbacks) {
    EXPECT_FALSE(db.setting_get("web_config"));
    // The fallback is only returned, not stored, and without one a missing key gives an empty
    // result.
    EXPECT_EQ(db.setting_get("web_config", Json{{"port", 1}}), (Json{{"port", 1}}));

    db.setting_set("web_config", Json{{"user", "admin"}, {"título", "Ação"}});
    // A second write replaces the whole value and does not merge: the other field of the first
    // object is gone in the comparison below.
    db.setting_set("web_config", Json{{"user", "root"}});
    EXPECT_EQ(db.setting_get("web_config"), (Json{{"user", "root"}}));
    db.setting_set("web_secret", "abc");
    EXPECT_EQ(db.setting_get("web_secret", nullptr), "abc");

    db.setting_delete("web_config");
    EXPECT_FALSE(db.setting_get("web_config"));
    EXPECT_EQ(db.setting_get("web_secret"), Json("abc"));

    SqliteProbe(path).exec("UPDATE app_settings SET value_json='{oops' WHERE key='web_secret'");
    LogCapture log;
    // Unreadable text gives the fallback just as a missing key does. Only the error record with
    // its trace tells the two cases apart.
    EXPECT_EQ(db.setting_get("web_secret", "fallback"), "fallback");
    auto record = log.find("Falha ao ler JSON persistido no banco local");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, velmora::logging::Level::error);
    EXPECT_FALSE(record->trace.empty());
}

TEST_F(BotDatabaseTest, EventsKeepOnlyTheNewestRowsPerProfile) {
    DatabaseOptions options;
    options.event_retention = 5;
    options.prune_interval = 3;
    TempDir other;
    BotDatabase small(other / "velmora-bot.db", options);
    // The kinds alternate, but the checks below look at the profile alone: both kinds share one
    // limit, and the kept rows must be an unbroken run up to p19.
    for (int i = 0; i < 20; ++i) small.add_event("p", i % 2 ? "detail" : "technical_log", "p" + std::to_string(i));
    for (int i = 0; i < 4; ++i) small.add_event("q", "message", "q" + std::to_string(i));
    // Events without a profile are stored with NULL, which an equals sign never matches in SQL.
    // The pruning needs a NULL-aware comparison, or this group would grow past its limit.
    for (int i = 0; i < 9; ++i) small.add_event(std::nullopt, "detail", "n" + std::to_string(i));

    SqliteProbe probe(other / "velmora-bot.db");
    const auto kept = probe.texts("SELECT message FROM ui_events WHERE profile_id='p' ORDER BY id");
    // Pruned at every third insert: at most retention + interval - 1 rows, always the newest ones.
    ASSERT_GE(kept.size(), 5u);
    ASSERT_LE(kept.size(), 7u);
    EXPECT_EQ(kept.back(), "p19");
    // Messages are numbered from 0, so the first kept one is 20 minus the number kept: p13 with
    // seven rows, p15 with five. A gap or an old survivor would break this.
    EXPECT_EQ(kept.front(), "p" + std::to_string(20 - kept.size()));
    // Other profiles are pruned on their own count.
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM ui_events WHERE profile_id='q'"), 4);
    const auto none = probe.texts("SELECT message FROM ui_events WHERE profile_id IS NULL ORDER BY id");
    EXPECT_EQ(none.front(), "n" + std::to_string(9 - none.size()));
    EXPECT_LE(none.size(), 7u);

    // 0 keeps everything.
    for (int i = 0; i < 30; ++i) db.add_event("p", "detail", "x");
    EXPECT_EQ(SqliteProbe(path).integer("SELECT COUNT(*) FROM ui_events"), 30);
}

TEST_F(BotDatabaseTest, ConcurrentWritersFromTwoObjectsLoseNothing) {
    db.upsert_profile("p", "P", Json::object());
    BotDatabase second(path);
    constexpr int THREADS = 8;
    constexpr int EACH = 40;
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is copied because the loop changes t while the threads run. The rest
        // is captured by reference, which holds because the threads are joined before those
        // variables go away.
        threads.emplace_back([&, t] {
            // Even threads share db and odd ones share second. This covers threads inside one
            // object as well as two objects that have only the file in common and can't rely on a
            // shared mutex.
            BotDatabase& mine = t % 2 ? second : db;
            try {
                for (int i = 0; i < EACH; ++i) {
                    const std::string key = std::to_string(t) + ":" + std::to_string(i);
                    if (!mine.favorite_add("p", "global", key, Json{{"title", key}})) ++failures;
                    mine.add_event("p", "detail", key);
                    if (i % 8 == 0) (void)mine.favorite_rows("p", "global");
                    if (i % 10 == 0) mine.setting_set("k" + std::to_string(t), i);
                }
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole test program
                // through std::terminate, so it is turned into a failure here.
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    // Destroying a jthread joins it, so all writes are finished before the totals are read.
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    SqliteProbe probe(path);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM favorites"), THREADS * EACH);
    EXPECT_EQ(probe.integer("SELECT COUNT(DISTINCT position) FROM favorites"), THREADS * EACH);
    // 8 threads with 40 adds make 320 rows. With 320 distinct positions and a maximum of 319, the
    // numbers are 0 to 319 without a gap or a repeat. Finding the next position and inserting the
    // row therefore have to be one atomic step.
    EXPECT_EQ(probe.integer("SELECT MAX(position) FROM favorites"), THREADS * EACH - 1);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM ui_events"), THREADS * EACH);
}

TEST_F(BotDatabaseTest, UpdateConfigEditsDocumentAndRowTogether) {
    db.upsert_profile("p", "P", Json{{"player", {{"volume", 1}}}}, true);
    // The edit function changes the document and the row in place, and both are saved together.
    // The id is the exception: a change to it is ignored, so the profile is still found as "p".
    EXPECT_TRUE(db.update_config("p", [](Json& document, ProfileRow& row) {
        document["player"]["volume"] = 2;
        row.name = "Novo";
        row.enabled = false;
        row.id = "ignored";
    }));
    EXPECT_EQ(db.get_profile("p"), (ProfileRow{"p", "Novo", false}));
    EXPECT_EQ((*db.get_config("p"))["player"]["volume"], 2);
    // For a missing profile the result is false and the edit function is not called at all.
    EXPECT_FALSE(db.update_config("ghost", [](Json&, ProfileRow&) { ADD_FAILURE() << "edited a missing row"; }));

    // A failing edit writes nothing and leaves no transaction open on a pooled connection.
    EXPECT_THROW(db.update_config("p",
                                  [](Json& document, ProfileRow&) {
                                      document["player"]["volume"] = 3;
                                      throw std::runtime_error("edição falhou");
                                  }),
                 std::runtime_error);
    // The edit had already set 3 in its copy of the document when it threw. Reading 2 here shows
    // that nothing of it was stored.
    EXPECT_EQ((*db.get_config("p"))["player"]["volume"], 2);
    SqliteProbe other(path);
    // BEGIN IMMEDIATE asks for SQLite's single write lock at once, so it only succeeds while no
    // other connection has a write transaction open.
    other.exec("BEGIN IMMEDIATE");  // would wait 30 s on an open transaction of ours
    other.exec("COMMIT");

    // An unreadable document is edited as an empty one.
    other.exec("UPDATE profiles SET config_json = '{broken' WHERE id = 'p'");
    LogCapture log;
    EXPECT_TRUE(db.update_config("p", [](Json& document, ProfileRow&) {
        EXPECT_EQ(document, Json::object());
        document["ok"] = true;
    }));
    EXPECT_EQ(db.get_config("p"), (Json{{"ok", true}}));
    // Only the read inside update_config met the broken text. By the time get_config ran, the edit
    // had replaced it with a valid document, so the message is logged once.
    EXPECT_EQ(log.count("Falha ao ler JSON persistido no banco local"), 1u);
}

TEST_F(BotDatabaseTest, ConcurrentConfigUpdatesFromTwoObjectsLoseNothing) {
    db.upsert_profile("p", "P", Json::object());
    BotDatabase second(path);
    constexpr int THREADS = 4;
    constexpr int EACH = 50;
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            BotDatabase& mine = t % 2 ? second : db;
            for (int i = 0; i < EACH; ++i) {
                mine.update_config("p", [&](Json& document, ProfileRow&) {
                    document["counts"][std::to_string(t)] = i + 1;
                    // This is a read and a write of the same number. If two threads both read 7,
                    // both store 8 and one step is lost, so update_config must hold the write lock
                    // from the read of the document until the commit.
                    document["total"] = document.value("total", 0) + 1;
                });
            }
        });
    }
    threads.clear();
    const Json stored = *db.get_config("p");
    // 4 threads with 50 edits each make 200, and any lost edit leaves the total lower. The count
    // per thread ends at 50 and also shows that a thread's last edit was not overwritten by an
    // older copy of the document.
    EXPECT_EQ(stored["total"], THREADS * EACH);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(stored["counts"][std::to_string(t)], EACH) << t;
}

TEST_F(BotDatabaseTest, ConnectionsOfEndedThreadsDoNotPileUp) {
    db.upsert_profile("p", "P", Json::object());
    for (int round = 0; round < 50; ++round) {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // These calls come from short-lived threads, four in each of 50 rounds, and the
                // vector joins them at the end of the round. A connection tied to its thread and
                // not given back would leave descriptors behind each time.
                db.add_event("p", "detail", "x");
                (void)db.list_profiles();
            });
    }
    // Each connection holds the file, its -wal and its -shm open: bounded by the idle limit, not by
    // the 200 threads that came and went.
    EXPECT_LE(open_files_on(path), 3 * static_cast<int>(DatabaseOptions{}.max_idle_connections));
    db.close();
    // With no other thread running, close() has to release each connection, including those kept
    // idle for reuse.
    EXPECT_EQ(open_files_on(path), 0);
    EXPECT_EQ(db.list_profiles().size(), 1u);  // usable again after close
}

TEST_F(BotDatabaseTest, UploadRecordsAreKeptPerProfileServerAndChannelAndRemovedOnlyWhileUnchanged) {
    using velmora::storage::ChannelUploadRow;
    db.upsert_profile("p", "P", Json::object());
    db.upsert_profile("q", "Q", Json::object());
    // The newer record is added first and has the smaller upload id, 1 against 7. The expected
    // list puts the older one first, so neither insertion order nor id can produce it; the times
    // 100.25 and 200.5 do.
    const ChannelUploadRow newer{"p", "tt.example", 10333, 2, 1, "b.mp3", 20, 200.5};
    const ChannelUploadRow older{"p", "tt.example", 10333, 2, 7, "a.mp3", 10, 100.25};
    db.channel_upload_add(newer);
    db.channel_upload_add(older);
    // Each of these rows differs from the queried place in one part: profile, port, host or
    // channel. A query that left out one of the four would return an extra row.
    for (const auto& elsewhere : {ChannelUploadRow{"q", "tt.example", 10333, 2, 3, "q.mp3", 1, 1},
                                  ChannelUploadRow{"p", "tt.example", 10334, 2, 3, "port.mp3", 1, 1},
                                  ChannelUploadRow{"p", "other", 10333, 2, 3, "host.mp3", 1, 1},
                                  ChannelUploadRow{"p", "tt.example", 10333, 3, 3, "canal.mp3", 1, 1}})
        db.channel_upload_add(elsewhere);
    EXPECT_EQ(db.channel_uploads("p", "tt.example", 10333, 2), (std::vector<ChannelUploadRow>{older, newer}));

    // A restarted server gives the id to a new upload: the record is replaced, and removing the old one
    // (a scheduled removal that found its file gone) leaves the new one alone.
    const ChannelUploadRow reused{"p", "tt.example", 10333, 2, 1, "c.mp3", 30, 300};
    db.channel_upload_add(reused);
    // The stale record and the stored one agree in profile, host, port, channel and upload id.
    // Name, size and time differ, so the removal has to compare more than the key before it
    // deletes.
    EXPECT_FALSE(db.channel_upload_remove(newer));
    EXPECT_EQ(db.channel_uploads("p", "tt.example", 10333, 2), (std::vector<ChannelUploadRow>{older, reused}));
    EXPECT_TRUE(db.channel_upload_remove(reused));

    // Records belong to a profile: none without one, and they go with it.
    EXPECT_THROW(db.channel_upload_add(ChannelUploadRow{"nope", "tt.example", 10333, 2, 9, "x.mp3", 1, 1}),
                 DatabaseError);
    db.delete_profile("p");
    SqliteProbe probe(path);
    // Rows for p on the other port, host and channel were still stored before the deletion, so the
    // zero covers all its servers and channels, and not just the one queried above.
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM channel_uploads WHERE profile_id = 'p'"), 0);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM channel_uploads WHERE profile_id = 'q'"), 1);
}

TEST_F(BotDatabaseTest, ADatabaseOfAnEarlierVersionGainsTheUploadRecordsAndKeepsItsRows) {
    const fs::path earlier = dir / "earlier.db";
    velmora::testing::write_file(earlier, "");  // an empty file is an empty database
    {
        // The probe lives in its own block so that its connection is closed before BotDatabase
        // opens the file.
        SqliteProbe probe(earlier);
        probe.exec("CREATE TABLE profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                   "enabled INTEGER NOT NULL DEFAULT 1, config_json TEXT NOT NULL, created_at REAL NOT NULL, "
                   "updated_at REAL NOT NULL)");
        probe.exec("INSERT INTO profiles VALUES ('p', 'P', 1, '{}', 1, 1)");
    }
    // The file has only the profiles table at this point. Opening it must add the tables that are
    // missing and leave the existing one with its row alone; the add and the query below would
    // fail without the upload table.
    BotDatabase opened(earlier);
    EXPECT_EQ(opened.list_profiles(), (std::vector<ProfileRow>{{"p", "P", true}}));
    const velmora::storage::ChannelUploadRow row{"p", "h", 1, 2, 3, "a.mp3", 4, 5};
    opened.channel_upload_add(row);
    EXPECT_EQ(opened.channel_uploads("p", "h", 1, 2), std::vector<velmora::storage::ChannelUploadRow>{row});
}

}  // namespace
