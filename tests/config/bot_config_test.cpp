/*
 * Checks how a configuration is built from a stored document, read and changed through section
 * views, and saved. Loading merges the stored values over the default document and migrates old
 * keys. Changes made later are collected by section and key, and `save` hands them to the callback
 * given at construction. Copies of a configuration share the document and its pending changes.
 * Default documents are found through process-wide application paths, so tests that load one
 * depend on those being set first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "config/bot_config.h"
#include "platform/app_paths.h"
#include "support/temp_dir.h"

namespace {

using velmora::config::BotConfig;
using velmora::config::ConfigChanges;
using velmora::config::ConfigError;
using velmora::config::Json;
using velmora::config::MissingKeyError;
using velmora::testing::TempDir;
using velmora::testing::write_file;

class BotConfigTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture. This matters because one test points the paths at its
    // own temporary folder, which would otherwise stay in force for the tests after it.
    void SetUp() override { velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR}); }
};

TEST_F(BotConfigTest, StoredDocumentWithoutInteractionGetsDefaultsAndMigratedKeys) {
    BotConfig config = BotConfig::from_data(Json{{"teamtalk", {{"nickname", "Rádio"}}}});
    auto interaction = config.section("interaction");
    EXPECT_EQ(interaction.get("mode"), "private");
    EXPECT_EQ(interaction.get("channel_activation_command"), "@velmora");
    EXPECT_EQ(interaction.get("reject_private_when_channel"), false);
    // Every other key of the default document is present, the stored value wins.
    Json defaults = BotConfig::load_default();
    // A missing section would throw in `section`, while a missing key makes `contains` false, so
    // both kinds of gap fail the test.
    for (auto& [section, keys] : defaults.items())
        for (auto& [key, value] : keys.items()) EXPECT_TRUE(config.section(section).contains(key)) << section << key;
    EXPECT_EQ(config.section("teamtalk").get("nickname"), "Rádio");
    // The stored document has a teamtalk section without a host, so this shows that sections are
    // merged key by key and not replaced whole.
    EXPECT_EQ(config.section("teamtalk").get("host"), defaults["teamtalk"]["host"]);
}

TEST_F(BotConfigTest, MigrationSteps) {
    // One stored fragment and one key to look at after loading. A migration that both moves and
    // removes a value takes two cases, one for the new place and one for the old.
    struct Case {
        const char* name;
        Json stored;
        const char* section;
        const char* key;
        Json expected;  // null: the key must be absent
    };
    const Case cases[] = {
        {"unknown last service", {{"services", {{"last_service", "podcasts"}}}}, "services", "last_service", "youtube"},
        {"default copied", {{"services", {{"default", "spotify"}}}}, "services", "last_service", "spotify"},
        {"default removed", {{"services", {{"default", "spotify"}}}}, "services", "default", nullptr},
        {"last service kept", {{"services", {{"last_service", "youtube_music"}, {"default", "spotify"}}}},
         "services", "last_service", "youtube_music"},
        {"announcements mean channel mode", {{"interaction", {{"send_channel_announcements", true}}}},
         "interaction", "mode", "channel"},
        {"explicit mode wins", {{"interaction", {{"send_channel_announcements", true}, {"mode", "private"}}}},
         "interaction", "mode", "private"},
        {"limit moved to services", {{"interaction", {{"search_result_limit", 7}}}}, "services",
         "search_result_limit", 7},
        {"limit left interaction", {{"interaction", {{"search_result_limit", 7}}}}, "interaction",
         "search_result_limit", nullptr},
        // A document that has both: the one in services is the newer (the old one is never read again).
        {"newer limit kept", {{"interaction", {{"search_result_limit", 7}}}, {"services", {{"search_result_limit", 120}}}},
         "services", "search_result_limit", 120},
        {"results per page dropped", {{"interaction", {{"results_per_page", 5}}}}, "interaction",
         "results_per_page", nullptr},
    };
    for (const auto& c : cases) {
        BotConfig config = BotConfig::from_data(c.stored);
        auto section = config.section(c.section);
        // Absence has to be tested with `contains`, because `get` throws for a missing key.
        if (c.expected.is_null()) {
            EXPECT_FALSE(section.contains(c.key)) << c.name;
        } else {
            EXPECT_EQ(section.get(c.key), c.expected) << c.name;
        }
    }
}

TEST_F(BotConfigTest, MergeReplacesArraysKeepsUnknownKeysAndOrder) {
    Json defaults = Json::parse(R"({"a":{"list":[1,2,3],"x":1,"y":2},"b":{"k":1}})");
    Json supplied = Json::parse(R"({"a":{"list":[9],"y":5,"extra":"kept"},"b":"flat","c":{"new":true}})");
    Json merged = velmora::config::deep_merge(defaults, supplied);
    // Comparing the dumped text checks key order as well: default keys keep their places (list, x,
    // y) and new ones such as "extra" and "c" are appended. The list becomes [9] rather than a mix
    // of both, and the string replaces the whole object in "b".
    EXPECT_EQ(merged.dump(), R"({"a":{"list":[9],"x":1,"y":5,"extra":"kept"},"b":"flat","c":{"new":true}})");
    EXPECT_EQ(defaults["a"]["list"].size(), 3u) << "defaults are not modified";
}

TEST_F(BotConfigTest, SaveHandsOverOnlyTheKeysChangedSinceTheLastSave) {
    std::vector<ConfigChanges> saves;
    // The velmora_server section is dropped while loading. That removal does not count as a
    // pending change, so the save right after it never calls the callback.
    BotConfig config = BotConfig::from_data(Json{{"velmora_server", {{"url", "x"}}}, {"custom", {{"mine", 1}}}},
                                            [&](const ConfigChanges& changes) { saves.push_back(changes); });
    BotConfig holder = config;  // another holder of the same document
    config.save();
    EXPECT_TRUE(saves.empty()) << "nothing changed, nothing stored";
    EXPECT_FALSE(config.data().contains("velmora_server"));

    config.section("player").set("default_volume", 70);
    holder.section("custom").erase("mine");
    holder.section("custom").erase("never-there");  // no change
    config.update([](Json& data) {
        data["services"]["last_service"] = "spotify";
        // Assigning an equal value inside `update` leaves no trace in the saved changes below, so
        // what counts is the difference in the document and not the act of writing.
        data["teamtalk"]["host"] = Json(data["teamtalk"]["host"]);  // same value: no change
        // A whole new section is recorded key by key and appears below as ("extra", "a", 1).
        data["extra"] = {{"a", 1}};
        data["interaction"].erase("mode");
    });
    // Already stored elsewhere: applied, not saved again, and it drops a pending change of that key.
    config.section("player").set("seek_step", 3);
    // The 5 replaces the pending 3 for seek_step. Neither that key nor the nickname may appear in
    // the save that follows.
    holder.apply_saved({{"player", "seek_step", Json(5)}, {"teamtalk", "nickname", Json("Gravado")}});
    EXPECT_EQ(config.section("player").get("seek_step"), 5);
    config.save();
    ASSERT_EQ(saves.size(), 1u);
    // Changes come sorted by section and key, not by time: "custom" is first although the volume
    // was set before it. An empty optional marks a removed key, and the change made through the
    // other holder is included.
    EXPECT_EQ(saves[0], (ConfigChanges{{"custom", "mine", std::nullopt},
                                       {"extra", "a", Json(1)},
                                       {"interaction", "mode", std::nullopt},
                                       {"player", "default_volume", Json(70)},
                                       {"services", "last_service", Json("spotify")}}));
    holder.save();
    EXPECT_EQ(saves.size(), 1u) << "the holders share one document and one set of changes";
    // A template configuration cannot be saved: the call throws even though nothing was changed in
    // it.
    EXPECT_THROW(BotConfig::template_config().save(), ConfigError);
}

TEST_F(BotConfigTest, AFailedSaveKeepsItsChangesForTheNextOne) {
    bool fail = true;
    std::vector<ConfigChanges> saves;
    // The callback holds references to the flag and the vector, so both are declared before the
    // configuration and outlive it.
    BotConfig config = BotConfig::from_data(Json::object(), [&](const ConfigChanges& changes) {
        if (fail) throw std::runtime_error("banco ocupado");
        saves.push_back(changes);
    });
    config.section("player").set("default_volume", 10);
    // The callback's exception reaches the caller of `save` unchanged, and the pending change has
    // to survive it.
    EXPECT_THROW(config.save(), std::runtime_error);
    config.section("player").set("default_volume", 20);  // the newest value is what gets stored
    fail = false;
    config.save();
    ASSERT_EQ(saves.size(), 1u);
    // One entry, not two: the later 20 takes the place of the unsaved 10 under the same key.
    EXPECT_EQ(saves[0], (ConfigChanges{{"player", "default_volume", Json(20)}}));
    EXPECT_TRUE(config.pending_changes().empty());
}

TEST_F(BotConfigTest, ApplyChangesCreatesSectionsAndRemovesKeys) {
    Json document = Json::parse(R"({"a":{"x":1,"y":2},"b":"flat"})");
    // Covers the edge cases of a change list: setting a key in "b", which holds a string, turns it
    // into an object, and a missing section "d" is created on demand. Removing a key from the
    // missing section "c" must not create an empty "c".
    velmora::config::apply_changes(document, {{"a", "x", std::nullopt},
                                              {"a", "z", Json("ç")},
                                              {"b", "k", Json(true)},
                                              {"c", "gone", std::nullopt},
                                              {"d", "new", Json::array({1})}});
    EXPECT_EQ(document.dump(), R"({"a":{"y":2,"z":"ç"},"b":{"k":true},"d":{"new":[1]}})");
}

TEST_F(BotConfigTest, SectionsAreLiveViewsOfOneDocument) {
    BotConfig config = BotConfig::from_data(Json::object());
    auto a = config.section("teamtalk");
    BotConfig copy = config;
    // The write goes through a copy made after the view `a` was taken, yet `a` sees it, so neither
    // copying nor taking a view detaches from the document.
    copy.section("teamtalk").set("nickname", "Outro");
    EXPECT_EQ(a.get("nickname"), "Outro");
    EXPECT_EQ(config.data()["teamtalk"]["nickname"], "Outro");
    EXPECT_THROW(config.section("nope"), MissingKeyError);
    EXPECT_THROW(a.get("nope"), MissingKeyError);
}

TEST_F(BotConfigTest, ConcurrentReadersAndWritersOfASection) {
    BotConfig config = BotConfig::from_data(Json::object());
    auto section = config.section("player");
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread gets its own copy of the view, all leading to the same section. The lambda
        // is mutable because `set` is called on that captured copy.
        threads.emplace_back([section, t]() mutable {
            for (int i = 0; i < 500; ++i) {
                // Values run from 0 to 3 × 1000 + 499 = 3499, so no thread ever writes a negative
                // one. A read of -1 could only be the fallback, meaning that the key had no usable
                // number at that moment.
                section.set("default_volume", t * 1000 + i);
                EXPECT_GE(section.integer("default_volume", -1), 0);
            }
        });
    }
    // Destroying a jthread joins it, so the last read comes after every write.
    threads.clear();
    EXPECT_GE(section.integer("default_volume", -1), 0);
}

TEST_F(BotConfigTest, TypedReadsFallBack) {
    // Numbers may be stored as text: "10334" is read as 10334, while an empty string counts as no
    // number and gives the caller's fallback.
    BotConfig config = BotConfig::from_data(Json{{"teamtalk", {{"tcp_port", "10334"}, {"reconnect_seconds", ""}}}});
    auto tt = config.section("teamtalk");
    EXPECT_EQ(tt.integer("tcp_port", 0), 10334);
    EXPECT_EQ(tt.integer("reconnect_seconds", 10), 10);
    EXPECT_EQ(tt.integer("missing", 3), 3);
    EXPECT_TRUE(tt.boolean("missing", true));
    // The nickname is not in the stored fragment, so this value comes from the default document.
    EXPECT_EQ(tt.text("nickname"), "Velmora-bot");
}

TEST_F(BotConfigTest, Resolve) {
    const char* home = std::getenv("HOME");
    // Stops the test when HOME is unset, since building a std::string from a null pointer below
    // would be undefined behaviour.
    ASSERT_NE(home, nullptr);
    // A relative path is placed under the given folder, whereas "~/" and absolute paths ignore
    // that folder.
    EXPECT_EQ(BotConfig::resolve("logs/x.log", "/data"), std::filesystem::path("/data/logs/x.log"));
    EXPECT_EQ(BotConfig::resolve("~/x.log", "/data"), std::filesystem::path(std::string(home) + "/x.log"));
    EXPECT_EQ(BotConfig::resolve("/var/x.log", "/data"), std::filesystem::path("/var/x.log"));
}

TEST_F(BotConfigTest, MissingOrBrokenDefaultDocument) {
    TempDir dir;
    // Both paths point at an empty folder, so the search starts with nothing to find. The steps
    // below add files one at a time and rely on this order.
    velmora::platform::set_app_paths({dir.path(), dir.path()});
    // Written as try and catch because the message itself is compared, which EXPECT_THROW cannot
    // do.
    try {
        BotConfig::load_default();
        FAIL() << "expected an error";
    } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "config.example.json não foi encontrado no pacote do Velmora-bot.");
    }
    // The _internal folder of the program folder is the last place looked at.
    write_file(dir / "_internal/config.example.json", R"({"logging":{"file":"a.log"}})");
    EXPECT_EQ(BotConfig::load_default()["logging"]["file"], "a.log");
    // The valid copy in _internal is still there, so the error shows that the outer file takes
    // precedence and that a broken one is not skipped in favour of the next.
    write_file(dir / "config.example.json", "{broken");
    EXPECT_THROW(BotConfig::load_default(), Json::parse_error);
}

// Does not use the fixture, so it has to set the paths itself rather than inherit whatever an
// earlier test left.
TEST(DefaultDocument, HasEveryKeyTheProgramReadsWithTheRightType) {
    velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
    Json doc = BotConfig::load_default();
    struct Key {
        const char* section;
        const char* key;
        // The exact JSON type counts. The parser stores a whole number without a sign as unsigned
        // and one with a decimal point as a float, so writing 1 instead of 1.0 for
        // volume_fading_interval would fail here.
        Json::value_t type;
    };
    using T = Json::value_t;
    const Key keys[] = {
        {"profile", "auto_start", T::boolean},
        {"teamtalk", "host", T::string}, {"teamtalk", "tcp_port", T::number_unsigned},
        {"teamtalk", "udp_port", T::number_unsigned}, {"teamtalk", "encrypted", T::boolean},
        {"teamtalk", "username", T::string}, {"teamtalk", "password", T::string},
        {"teamtalk", "nickname", T::string}, {"teamtalk", "gender", T::string},
        {"teamtalk", "status_message", T::string}, {"teamtalk", "channel", T::string},
        {"teamtalk", "channel_password", T::string}, {"teamtalk", "reconnect_seconds", T::number_unsigned},
        {"interaction", "menu_timeout_seconds", T::number_unsigned}, {"interaction", "mode", T::string},
        {"interaction", "channel_activation_command", T::string},
        {"interaction", "reject_private_when_channel", T::boolean}, {"interaction", "log_messages", T::boolean},
        {"administration", "users", T::array}, {"services", "search_result_limit", T::number_unsigned},
        {"player", "default_volume", T::number_unsigned}, {"player", "maximum_volume", T::number_unsigned},
        {"player", "volume_fading", T::boolean}, {"player", "volume_fading_interval", T::number_float},
        {"player", "seek_step", T::number_unsigned}, {"favorites", "scope", T::string},
        {"queue", "scope", T::string}, {"downloads", "uploaded_file_ttl_seconds", T::number_unsigned},
        {"downloads", "audio_format", T::string}, {"downloads", "video_format", T::string},
        {"logging", "file", T::string},
    };
    for (const auto& k : keys) {
        // Must stop the test before the next line: indexing a non-const document by a missing key
        // would insert a null there instead of reporting it.
        ASSERT_TRUE(doc.contains(k.section) && doc[k.section].contains(k.key)) << k.section << "." << k.key;
        EXPECT_EQ(doc[k.section][k.key].type(), k.type) << k.section << "." << k.key;
    }
    for (const char* section : {"cookies", "youtube"}) EXPECT_TRUE(doc[section].is_object()) << section;
}

}  // namespace
