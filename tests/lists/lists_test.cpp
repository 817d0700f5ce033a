/*
 * Checks the two stores of media items: favorites, kept in a bot database and addressed by user
 * and index, and a queue addressed by a key and by entry ids. Items are built as JSON, put in
 * through the store and read back as lists, mostly compared by title. In both stores the scope
 * decides whether users have lists of their own or share one. The final test runs adding, moving
 * and taking in parallel and accounts for each entry by its id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "lists/favorites_store.h"
#include "lists/media_queue_store.h"
#include "storage/bot_database.h"
#include "support/temp_dir.h"

namespace {

using velmora::config::Json;
using velmora::lists::FavoritesStore;
using velmora::lists::MediaQueueStore;
using velmora::lists::QueueEntry;
using velmora::testing::TempDir;

// An empty url leaves the field out altogether, which is what makes a store fall back on the
// metadata to tell items apart. The stream_url is there so that tests can check it is not kept.
Json item(const std::string& title, const std::string& url = {}, const std::string& kind = "video") {
    Json out = {{"title", title}, {"kind", kind}, {"service", "youtube"}, {"stream_url", "https://cdn/secret"}};
    if (!url.empty()) out["url"] = url;
    return out;
}

std::vector<std::string> titles(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["title"].get<std::string>());
    return out;
}

// Both profiles exist before a test starts. Each call of store() builds a new FavoritesStore over
// the same database, so a test can look at one set of data through several scopes and profiles.
class Favorites : public ::testing::Test {
protected:
    void SetUp() override {
        database = std::make_shared<velmora::storage::BotDatabase>(dir / "velmora-bot.db");
        database->upsert_profile("perfil", "Perfil", Json::object());
        database->upsert_profile("outro", "Outro", Json::object());
    }
    FavoritesStore store(const std::string& scope = "user", const std::string& profile = "perfil") {
        return FavoritesStore(dir / "favorites/favorites.json", scope, database, profile);
    }
    TempDir dir;
    // Declared after `dir` so that it is released first: members are destroyed in reverse order,
    // and the file should not be in use when its folder goes.
    std::shared_ptr<velmora::storage::BotDatabase> database;
};

TEST_F(Favorites, OneEntryPerKeyInListOrderWithOnlyTheSavedFields) {
    auto favorites = store();
    EXPECT_TRUE(favorites.add("Ana", item("Um", "https://y/1")));
    // User names are trimmed and compared without regard to case, so " ana " is Ana. The title
    // plays no part once there is a link.
    EXPECT_FALSE(favorites.add(" ana ", item("Um de novo", "https://y/1")));  // same link, same list
    EXPECT_TRUE(favorites.add("ana", item("Um", "https://y/1?t=2")));          // another URL of the same video
    // Without a URL the metadata decides, whatever the letter case.
    EXPECT_TRUE(favorites.add("ana", item("Rock Antigo")));
    EXPECT_FALSE(favorites.add("ana", item("  rock antigo ")));
    EXPECT_EQ(titles(favorites.list("ANA")), (std::vector<std::string>{"Um", "Um", "Rock Antigo"}));
    const Json first = favorites.list("ana").front();
    EXPECT_EQ(first, (Json{{"title", "Um"}, {"display_title", nullptr}, {"url", "https://y/1"}, {"kind", "video"},
                           {"service", "youtube"}}));

    // Removing the second of three leaves a gap; a new one still comes last.
    favorites.remove("ana", 1);
    // The entries left stood first and third. A place derived from the count, 2, would tie with
    // Rock Antigo at index 2 of the old numbering, so the new entry must go after the highest
    // place in use.
    EXPECT_TRUE(favorites.add("ana", item("Novo", "https://y/novo")));
    EXPECT_EQ(titles(favorites.list("ana")), (std::vector<std::string>{"Um", "Rock Antigo", "Novo"}));
    // Indexes start at 0 and three entries are left, so 3 is the first invalid one.
    EXPECT_THROW(favorites.remove("ana", 3), std::out_of_range);

    // toggle returns the state it leaves behind: false once the item is removed, true once it is
    // added. An item added again goes to the end and does not regain its old place.
    EXPECT_FALSE(favorites.toggle("ana", item("Um", "https://y/1")));
    EXPECT_FALSE(favorites.contains("ana", item("Um", "https://y/1")));
    EXPECT_TRUE(favorites.toggle("ana", item("Um", "https://y/1")));
    EXPECT_EQ(titles(favorites.list("ana")).back(), "Um");
    EXPECT_THROW(favorites.add("ana", Json{{"kind", "queue"}, {"title", "Fila"}}), std::invalid_argument);
}

TEST_F(Favorites, ScopesKeepTheirListsAcrossSwitchesAndRestarts) {
    {
        auto favorites = store();
        favorites.add("ana", item("Da Ana", "https://y/a"));
        favorites.set_scope("global");
        favorites.add("bruno", item("De todos", "https://y/g"));
        // Carla added nothing: under the global scope the user name does not select a list.
        EXPECT_EQ(titles(favorites.list("carla")), std::vector<std::string>{"De todos"});
        favorites.set_scope("qualquer coisa");  // anything but "global" is per user
        EXPECT_EQ(favorites.scope(), "user");
        EXPECT_EQ(titles(favorites.list("ana")), std::vector<std::string>{"Da Ana"});
        EXPECT_TRUE(favorites.list("bruno").empty());
        store("user", "outro").add("ana", item("De outro perfil", "https://y/o"));
    }
    // A new store over the same database: a restart of the profile or of the program.
    database.reset();
    // The stores used above ended with their block, so the file is opened anew and what is read
    // below must have come from disk.
    database = std::make_shared<velmora::storage::BotDatabase>(dir / "velmora-bot.db");
    EXPECT_EQ(titles(store("user").list("Ana")), std::vector<std::string>{"Da Ana"});
    EXPECT_EQ(titles(store("global").list("")), std::vector<std::string>{"De todos"});
    EXPECT_EQ(titles(store("user", "outro").list("ana")), std::vector<std::string>{"De outro perfil"});
}

TEST(MediaQueue, PositionsIdsAndBounds) {
    MediaQueueStore queue("user");
    const std::string ana = queue.key(" Ana ");
    EXPECT_EQ(ana, "ana");
    EXPECT_EQ(queue.key(""), "");
    for (const char* title : {"a", "b", "c"}) queue.add(ana, item(title, std::string("https://y/") + title));
    // add returns the length of the queue after the insertion. Unlike favorites, the queue does
    // not look for duplicates.
    EXPECT_EQ(queue.add(ana, item("a", "https://y/a")), 4u);  // the same item may stand twice
    // A bad index is reported with false here, where the favorites throw.
    EXPECT_FALSE(queue.remove(ana, 5));
    EXPECT_EQ(queue.count(ana), 4u);

    // A snapshot of a, b, c, a. Its ids stay usable while the queue changes: after the pop and the
    // take of c, b and a are left, and moving entries[3] to the front makes that a, b.
    auto entries = queue.list(ana);
    EXPECT_FALSE(entries.front().item.contains("stream_url"));
    // By id: the entry a user saw is the one removed, although the one before it left meanwhile.
    ASSERT_TRUE(queue.pop_next(ana));
    EXPECT_EQ(queue.take(ana, entries[2].id)->item["title"], "c");
    EXPECT_FALSE(queue.take(ana, entries[2].id));
    EXPECT_TRUE(queue.move(ana, entries[3].id, 0));
    EXPECT_EQ(queue.peek_next(ana)->id, entries[3].id);
    // entries[0] left with pop_next, so its id no longer matches anything, and the move reports
    // false.
    EXPECT_FALSE(queue.move(ana, entries[0].id, 0));

    // A negative count takes nothing, and one beyond the length takes what is there.
    EXPECT_TRUE(queue.pop_count(ana, -1).empty());
    EXPECT_EQ(queue.pop_count(ana, 10).size(), 2u);
    EXPECT_EQ(queue.count(ana), 0u);

    queue.set_scope("global");
    queue.add(queue.key("bruno"), item("g", "https://y/g"));
    EXPECT_EQ(queue.list(queue.key("carla")).size(), 1u);
    EXPECT_THROW(queue.add(ana, Json{{"kind", "favorites"}, {"title", "Favoritos"}}), std::invalid_argument);
}

// Users add and remove while the player takes the next entry at each track end: every entry leaves the
// queue exactly once, through one door or the other.
TEST(MediaQueueConcurrency, NoEntryIsLostOrTakenTwice) {
    MediaQueueStore queue;
    const std::string key = "ana";
    std::mutex seen_mutex;
    // A multiset keeps an id that was taken twice; a plain set would hide the very error looked
    // for.
    std::multiset<std::uint64_t> taken;
    std::atomic<int> added{0};
    auto record = [&](const std::vector<QueueEntry>& entries) {
        std::lock_guard lock(seen_mutex);
        for (const auto& e : entries) taken.insert(e.id);
    };
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                queue.add(key, item("t" + std::to_string(t) + "-" + std::to_string(i), "https://y/x"));
                ++added;
                auto shown = queue.list(key);
                if (i % 3 == 0 && !shown.empty()) {
                    // The list may be out of date by now. take returns nothing if another thread
                    // got the entry first, and then nothing is recorded.
                    if (auto removed = queue.take(key, shown.back().id)) record({*removed});
                }
                if (i % 7 == 0 && shown.size() > 1) queue.move(key, shown[1].id, 0);
            }
        });
    threads.emplace_back([&] {  // the player at each track end
        for (int i = 0; i < 500; ++i) {
            if (auto next = queue.peek_next(key)) {
                // Taking by id and not simply the head matters: between the peek and the take
                // another thread may have moved or removed that entry.
                if (auto entry = queue.take(key, next->id)) record({*entry});
            }
        }
    });
    // Destroying the jthreads joins them, so the rest is collected only after the last add, and no
    // lock is needed for `taken` from here on.
    threads.clear();
    record(queue.pop_all(key));
    // An entry lost makes the total too small; one taken twice could make up for it, so the loop
    // below checks the ids as well.
    EXPECT_EQ(static_cast<int>(taken.size()), added.load());
    for (auto id : taken) EXPECT_EQ(taken.count(id), 1u) << id;
}

}  // namespace
