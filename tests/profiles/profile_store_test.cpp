/*
 * Checks how profiles are kept in one SQLite file: how ids are formed, how a row and its settings
 * document stay in step, and what happens to both when other writers or deletions come in between.
 * A profile's name and enabled flag exist twice, in the row and in the document, so many checks
 * read both after a change. The store answers from rows it has loaded and reloads them after its
 * own changes, while its documents save just the keys that were changed. Tests with a second store
 * on the same file rely on these two rules.
 */
#include "profiles/profile_store.h"

#include <deque>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "platform/app_paths.h"
#include "support/log_capture.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmora::config::ConfigChanges;
using velmora::config::Json;
using velmora::config::MissingKeyError;
using velmora::profiles::ProfileStore;
using velmora::profiles::StoreUnavailableError;
using velmora::profiles::profile_id_base;
using velmora::storage::ProfileRow;
using velmora::testing::LogCapture;
using velmora::testing::SqliteProbe;
using velmora::testing::TempDir;

namespace {

// Compared word for word with the exception's text, so any change to the message has to be made
// here too.
const char* const FATAL =
    "O banco local do Velmora-bot não pôde ser aberto. Perfis, favoritos, configurações e logs precisam "
    "permanecer no banco local.";

class ProfileStoreTest : public ::testing::Test {
protected:
    // GoogleTest calls this after the fixture's members are built, so the store below is opened
    // before the paths are set; calls made in the test bodies come after.
    void SetUp() override { velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR}); }

    TempDir dir;
    fs::path root = dir / "data";
    std::unique_ptr<ProfileStore> store = std::make_unique<ProfileStore>(root);

    // Turns the exception into its text so that a test can compare it; "no error" stands for a
    // lookup that did not throw.
    std::string missing_message(const std::string& id) {
        try {
            (void)store->config(id);
        } catch (const MissingKeyError& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST(ProfileIdBase, FoldsAndCollapsesNicknames) {
    // A run of characters that cannot be used becomes one hyphen, so "DJ  ::  Nina" gives
    // "dj-nina". Hyphens at the ends are cut, while typed ones inside stay, as in "r-dio_um--2".
    // Accented letters are replaced, not stripped of the accent, and ß folds to ss. When nothing
    // is left, as with "!!!" or "ÀÉÎ", the result is "bot".
    const std::pair<const char*, const char*> cases[] = {
        {"Música Bot", "m-sica-bot"}, {"!!!", "bot"},          {"", "bot"},
        {"  Velmora Bot  ", "velmora-bot"}, {"-Rádio_Um--2-", "r-dio_um--2"}, {"Straße", "strasse"},
        {"ÀÉÎ", "bot"},              {"DJ  ::  Nina", "dj-nina"},
    };
    for (const auto& [nickname, id] : cases) EXPECT_EQ(profile_id_base(nickname), id) << nickname;
}

TEST_F(ProfileStoreTest, CreatesOwnerOnlyDataRootWithDatabase) {
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // The mask leaves only the permission bits; 0700 gives access to the owner and to nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(root / "velmora-bot.db"));
    EXPECT_EQ(store->database()->path(), root / "velmora-bot.db");
    // The id makes no difference here: profiles have no folder of their own and share the data
    // root.
    EXPECT_EQ(store->profile_dir("anything"), root);
}

TEST_F(ProfileStoreTest, UnavailableDatabaseIsFatalAndLogged) {
    const fs::path blocked_db = dir / "blocked";
    fs::create_directories(blocked_db / "velmora-bot.db");  // a folder where the file should be
    velmora::testing::write_file(dir / "plain-file", "x");  // a file where the data root should be
    for (const fs::path& bad_root : {blocked_db, dir / "plain-file" / "data"}) {
        // A fresh capture for each root makes each failure log its own record; the first one
        // cannot stand in for the second.
        LogCapture log;
        try {
            ProfileStore broken(bad_root);
            ADD_FAILURE() << "opened " << bad_root;
        } catch (const StoreUnavailableError& e) {
            EXPECT_STREQ(e.what(), FATAL);
        }
        auto record = log.find("SQLite local indisponível");
        ASSERT_TRUE(record) << bad_root;
        EXPECT_FALSE(record->trace.empty());
    }
}

TEST_F(ProfileStoreTest, CreateDerivesIdsAndNames) {
    // An id is the folded nickname plus eight hexadecimal digits. The suffix is what keeps two
    // profiles with the same nickname apart.
    const std::regex music("m-sica-bot-[0-9a-f]{8}");
    auto first = store->create(Json{{"nickname", " Música Bot "}});
    auto second = store->create(Json{{"nickname", "Música Bot"}});
    EXPECT_TRUE(std::regex_match(first.id, music)) << first.id;
    EXPECT_TRUE(std::regex_match(second.id, music)) << second.id;
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.name, "Música Bot");

    auto symbols = store->create(Json{{"nickname", "!!!"}});
    EXPECT_TRUE(std::regex_match(symbols.id, std::regex("bot-[0-9a-f]{8}"))) << symbols.id;

    // A missing, an empty and a blank nickname all count as none. The default name then goes into
    // both the row and the document, and the id is built from it.
    for (const Json& values : {Json::object(), Json{{"nickname", ""}}, Json{{"nickname", "   "}}}) {
        auto unnamed = store->create(values);
        EXPECT_EQ(unnamed.name, "Velmora-bot");
        EXPECT_TRUE(std::regex_match(unnamed.id, std::regex("velmora-bot-[0-9a-f]{8}"))) << unnamed.id;
        EXPECT_EQ(store->config(unnamed.id).section("teamtalk").text("nickname"), "Velmora-bot");
    }
    // Two profiles named alike, one of symbols and three unnamed make 6.
    EXPECT_EQ(store->list().size(), 6u);
}

TEST_F(ProfileStoreTest, CreateWritesConnectionValuesAndAutoStart) {
    auto row = store->create(Json{{"nickname", "Bot"}, {"host", "tt.example.org"}, {"tcp_port", 10444},
                                  {"password", "s3nha"}, {"auto_start", false}});
    EXPECT_FALSE(row.enabled);
    EXPECT_EQ(store->get(row.id), row);
    auto config = store->config(row.id);
    auto teamtalk = config.section("teamtalk");
    EXPECT_EQ(teamtalk.text("host"), "tt.example.org");
    EXPECT_EQ(teamtalk.integer("tcp_port", 0), 10444);
    EXPECT_EQ(teamtalk.text("password"), "s3nha");
    // auto_start arrives among the connection values but belongs to the "profile" section, so it
    // must not be left in "teamtalk" as well.
    EXPECT_FALSE(teamtalk.contains("auto_start"));
    // The fallback is true, so the check passes only if false was really written; a missing key
    // would fail it.
    EXPECT_FALSE(config.section("profile").boolean("auto_start", true));
    // The rest comes from the default document.
    EXPECT_TRUE(config.section("player").contains("default_volume"));
    EXPECT_TRUE(store->create(Json{{"nickname", "Outro"}}).enabled);
    // Values that are not a JSON object are refused with an error, not taken as an empty set.
    EXPECT_THROW(store->create(Json::array()), velmora::config::ConfigError);
}

// Suffixes handed out in order, as the random source would.
std::function<std::string()> suffixes(std::deque<std::string> values) {
    // The queue is shared because copying a std::function copies the lambda inside it. With a
    // queue held by value, each copy would start again from the first suffix. Once it is empty,
    // every call returns "ffffffff".
    auto queue = std::make_shared<std::deque<std::string>>(std::move(values));
    return [queue] {
        if (queue->empty()) return std::string("ffffffff");
        std::string next = queue->front();
        queue->pop_front();
        return next;
    };
}

TEST_F(ProfileStoreTest, CreateRetriesOnIdCollisionInsteadOfOverwriting) {
    TempDir other;
    ProfileStore::Options options;
    // The first profile takes "deadbeef". The second draws it twice more, finds the id in use both
    // times, and gets through with "cafebabe".
    options.id_suffix = suffixes({"deadbeef", "deadbeef", "deadbeef", "cafebabe"});
    ProfileStore forced(other.path(), options);
    auto first = forced.create(Json{{"nickname", "Rádio"}, {"host", "first.example"}});
    ASSERT_EQ(first.id, "r-dio-deadbeef");
    // The favorite is a witness: replacing the first profile's row or deleting and inserting it
    // again could lose it, even if the name still matched.
    forced.database()->favorite_add(first.id, "global", "k", Json{{"title", "t"}});

    auto second = forced.create(Json{{"nickname", "Rádio"}, {"host", "second.example"}, {"auto_start", false}});
    EXPECT_EQ(second.id, "r-dio-cafebabe");
    EXPECT_EQ(forced.config(first.id).section("teamtalk").text("host"), "first.example");
    // The second profile was created with auto_start off, so an overwrite would show here as a
    // false flag.
    EXPECT_EQ(forced.get(first.id), (ProfileRow{first.id, "Rádio", true}));
    EXPECT_EQ(forced.database()->favorite_rows(first.id, "global").size(), 1u);
    EXPECT_EQ(forced.list().size(), 2u);
}

TEST_F(ProfileStoreTest, ANewProfileUnderAnIdDeletedEarlierIsVisible) {
    TempDir other;
    ProfileStore::Options options;
    // The same suffix each time makes both profiles come out as "eco-0badf00d", the case where an
    // id is used again after its deletion.
    options.id_suffix = suffixes({"0badf00d", "0badf00d", "0badf00d"});
    ProfileStore forced(other.path(), options);
    auto gone = forced.create(Json{{"nickname", "Eco"}});
    forced.delete_profile(gone.id);
    auto again = forced.create(Json{{"nickname", "Eco"}, {"host", "again.example"}});
    // A store keeps hiding ids it has deleted. Creating a profile under such an id must lift that,
    // or the new one would exist in the file but not be listed.
    EXPECT_EQ(forced.get(again.id), again);
    EXPECT_EQ(forced.list(), std::vector<ProfileRow>{again});
    EXPECT_EQ(forced.config(again.id).section("teamtalk").text("host"), "again.example");
    forced.update_metadata(again.id, "Eco Novo");
    EXPECT_EQ(forced.get(again.id)->name, "Eco Novo");
}

TEST_F(ProfileStoreTest, ListFollowsDatabaseOrder) {
    store->database()->upsert_profile("p3", "Alpha", Json::object());
    store->database()->upsert_profile("p2", "beta", Json::object());
    store->database()->upsert_profile("p1", "alpha", Json::object());
    // Rows are reloaded after this store's own changes only.
    EXPECT_TRUE(store->list().empty());
    // Given no new values, this call is used just for its side effect: it counts as a change by
    // this store and makes it load the rows again.
    store->update_metadata("p1");
    std::vector<std::string> ids;
    for (const auto& row : store->list()) ids.push_back(row.id);
    // Names are compared without regard to case, which makes p1 and p3 equal and puts both before
    // "beta". p1 leads although p3 was inserted first and a capital A comes earlier in byte order.
    EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p3", "p2"}));
}

TEST_F(ProfileStoreTest, UpdateMetadataRenamesAndEnables) {
    auto row = store->create(Json{{"nickname", "Velho"}});
    store->update_metadata(row.id, "  Novo Nome ");
    EXPECT_EQ(store->get(row.id)->name, "Novo Nome");
    EXPECT_EQ(store->config(row.id).section("teamtalk").text("nickname"), "Novo Nome");

    // A blank name is taken as no name: neither the row nor the document changes.
    store->update_metadata(row.id, "   ");
    EXPECT_EQ(store->get(row.id)->name, "Novo Nome");
    EXPECT_EQ(store->config(row.id).section("teamtalk").text("nickname"), "Novo Nome");

    // std::nullopt leaves the name alone, so the flag can be changed by itself, again in the row
    // and in the document.
    store->update_metadata(row.id, std::nullopt, false);
    EXPECT_FALSE(store->get(row.id)->enabled);
    EXPECT_FALSE(store->config(row.id).section("profile").boolean("auto_start", true));
    EXPECT_EQ(row.id.rfind("velho-", 0), 0u);  // the id never follows the nickname

    EXPECT_THROW(store->update_metadata("ghost", "X"), MissingKeyError);
}

TEST_F(ProfileStoreTest, ConfigSaveWritesDocumentNameAndEnabled) {
    auto row = store->create(Json{{"nickname", "Bot"}});
    auto config = store->config(row.id);
    ASSERT_TRUE(config.can_save());
    config.section("teamtalk").set("nickname", "Outro Nome");
    config.section("profile").set("auto_start", false);
    config.section("player").set("default_volume", 77);
    // This section is put into the document but must not reach the database: the save leaves it
    // out, as the check on the stored JSON shows.
    config.update([](Json& data) { data["velmora_server"] = Json{{"url", "x"}}; });
    config.save();

    EXPECT_EQ(store->get(row.id), (ProfileRow{row.id, "Outro Nome", false}));
    auto stored = store->database()->get_config(row.id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("velmora_server"));
    EXPECT_EQ((*stored)["player"]["default_volume"], 77);
    EXPECT_EQ(store->config(row.id).section("player").integer("default_volume", 0), 77);

    // Empty nickname: the row is named by the id. No auto_start: the row keeps its flag.
    auto again = store->config(row.id);
    again.section("teamtalk").set("nickname", "");
    again.section("profile").erase("auto_start");
    again.save();
    // The flag is still false from the save above. Taking the missing key for the default would
    // have switched the profile on again.
    EXPECT_EQ(store->get(row.id), (ProfileRow{row.id, row.id, false}));
}

TEST_F(ProfileStoreTest, ConfigOfUnknownProfileIsMissing) {
    EXPECT_EQ(missing_message("nope"), "Perfil não encontrado: nope");
    // The template belongs to no profile, so it has no row to be saved to.
    EXPECT_FALSE(store->template_config().can_save());
    EXPECT_EQ(store->template_config().section("teamtalk").text("nickname"), "Velmora-bot");
}

TEST_F(ProfileStoreTest, DeleteHidesProfileEvenFromStaleRows) {
    auto keep = store->create(Json{{"nickname", "Fica"}});
    auto gone = store->create(Json{{"nickname", "Sai"}});
    store->database()->favorite_add(gone.id, "global", "k", Json::object());
    // The second store and the held document both have to be made before the delete, so that each
    // still knows the profile afterwards.
    ProfileStore other(root);
    auto held = store->config(gone.id);

    store->delete_profile(gone.id);
    EXPECT_FALSE(store->get(gone.id));
    EXPECT_EQ(store->list(), std::vector<ProfileRow>{keep});
    EXPECT_EQ(missing_message(gone.id), "Perfil não encontrado: " + gone.id);
    EXPECT_TRUE(other.get(gone.id));  // the other store keeps its rows until its own next change
    // The delete takes the profile's favorites with it, leaving no rows that point to a missing
    // profile.
    EXPECT_EQ(SqliteProbe(root / "velmora-bot.db").integer("SELECT COUNT(*) FROM favorites"), 0);

    // A stale row written back by the other store stays hidden here: not listed, not served, not changed
    // (a manager could otherwise start or edit it again).
    other.database()->upsert_profile(gone.id, "Sai", Json::object());
    // Changing the kept profile makes this store reload its rows. The stale row is in the file by
    // now, so it stays out of sight only because the store remembers the deletion.
    store->update_metadata(keep.id, "Fica");
    EXPECT_FALSE(store->get(gone.id));
    EXPECT_EQ(store->list().size(), 1u);
    EXPECT_EQ(missing_message(gone.id), "Perfil não encontrado: " + gone.id);
    EXPECT_THROW(store->update_settings(gone.id, {{"player", "seek_step", Json(3)}}), MissingKeyError);
    // The stale row is removed again so that the last check starts without one; a row found there
    // could then only come from the save.
    other.database()->delete_profile(gone.id);

    // A document still held by a stopped bot does not bring the profile back when saved.
    held.section("player").set("default_volume", 10);
    // The save must neither throw nor insert: it updates a row that exists and otherwise writes
    // nothing.
    held.save();
    EXPECT_FALSE(store->database()->get_profile(gone.id));
}

TEST_F(ProfileStoreTest, UpdateSettingsChangesOnlyTheGivenKeys) {
    auto row = store->create(Json{{"nickname", "Chaves"}, {"host", "tt.example"}});
    struct Case {
        const char* name;
        ConfigChanges changes;
        ProfileRow expected_row;
    };
    // The cases run in order on one profile and build on each other. "Outro" from the second case
    // is therefore expected in all later ones, and the flag goes from true to false, back to true
    // through the text "sim", and stays true when the key is removed.
    const Case cases[] = {
        {"plain key", {{"player", "seek_step", Json(9)}}, {row.id, "Chaves", true}},
        {"nickname renames", {{"teamtalk", "nickname", Json("Outro")}}, {row.id, "Outro", true}},
        {"auto_start disables", {{"profile", "auto_start", Json(false)}}, {row.id, "Outro", false}},
        {"auto_start as text", {{"profile", "auto_start", Json("sim")}}, {row.id, "Outro", true}},
        {"removed auto_start keeps the flag", {{"profile", "auto_start", std::nullopt}}, {row.id, "Outro", true}},
        {"new section", {{"nova", "chave", Json("ç")}}, {row.id, "Outro", true}},
    };
    for (const auto& c : cases) {
        store->update_settings(row.id, c.changes);
        EXPECT_EQ(store->get(row.id), c.expected_row) << c.name;
    }
    auto stored = *store->database()->get_config(row.id);
    EXPECT_EQ(stored["player"]["seek_step"], 9);
    // The host was set at creation and named in no case, so it shows that the updates left the
    // other keys of a section alone.
    EXPECT_EQ(stored["teamtalk"]["host"], "tt.example");
    EXPECT_FALSE(stored["profile"].contains("auto_start"));
    EXPECT_EQ(stored["nova"]["chave"], "ç");
    // Stored compact, with non-ASCII kept.
    EXPECT_NE(SqliteProbe(root / "velmora-bot.db")
                  .texts("SELECT config_json FROM profiles WHERE id='" + row.id + "'")
                  .front()
                  .find(R"("nova":{"chave":"ç"})"),
              std::string::npos);

    const ConfigChanges any = {{"player", "seek_step", Json(1)}};
    EXPECT_THROW(store->update_settings("ghost", any), MissingKeyError);
    // A deleted profile must fail just like one that never existed, so that late changes cannot
    // bring it back.
    store->delete_profile(row.id);
    EXPECT_THROW(store->update_settings(row.id, any), MissingKeyError);
}

TEST_F(ProfileStoreTest, TwoWritersChangingDifferentKeysOfOneProfileBothKeepTheirChanges) {
    auto row = store->create(Json{{"nickname", "Disputado"}});
    ProfileStore other(root);  // another database object on the same file, as a second manager has
    constexpr int ROUNDS = 150;
    auto writer = [&](ProfileStore& through, const char* key) {
        // Each thread reads its document once, so its copy of the other thread's key soon falls
        // behind. Saving just the changed key keeps the other's progress; saving the whole
        // document would set it back.
        auto document = through.config(row.id);  // held for all rounds, like a running bot's
        for (int round = 1; round <= ROUNDS; ++round) {
            document.section("player").set(key, round);
            document.save();
        }
    };
    {
        // Both threads are joined at the closing brace, when the jthread objects are destroyed, so
        // the checks below read the final values.
        std::jthread bot([&] { writer(*store, "bot_key"); });
        std::jthread manager([&] { writer(other, "manager_key"); });
    }
    auto player = store->config(row.id).section("player");
    // Each key has to hold 150, the value of its last round. A lower number would mean that the
    // other writer put an older value back.
    EXPECT_EQ(player.integer("bot_key", 0), ROUNDS);
    EXPECT_EQ(player.integer("manager_key", 0), ROUNDS);
    EXPECT_EQ(store->get(row.id)->name, "Disputado");
}

}  // namespace
