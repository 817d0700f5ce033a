#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/list_commands.h"
#include "commands/media_fixture.h"
#include "lists/favorites_store.h"
#include "lists/media_queue_store.h"
#include "storage/bot_database.h"
#include "support/temp_dir.h"

using namespace velmora::commands;
using velmora::config::Json;
using velmora::lists::FavoritesStore;
using velmora::lists::MediaQueueStore;
using velmora::testing::chat_user;
using velmora::testing::eventually;
using velmora::testing::media_item;
using velmora::testing::media_rows;
using velmora::testing::MediaFixture;
using velmora::testing::menu_text;
using velmora::testing::TempDir;

namespace {

// In the individual scope the user name is the key of the stores, hence the "alice" in the direct
// store calls.
const auto alice = chat_user(1, "alice", "Alice");
// Without a user name there is no key for an individual queue or favorites list.
const auto nameless = chat_user(3, "", "Sem Nome");

// A collection, not a single item. It can be a favorite but cannot be queued.
const Json playlist = media_item("Mix", "https://www.youtube.com/playlist?list=mix", "playlist");

// The media commands with real stores behind the queue and favorites commands. Searches answer ten
// single items (v0 .. v9) followed by a playlist.
struct ListFixture : MediaFixture {
    // The scope is "user" for one list per user name, or "global" for one that everybody shares.
    explicit ListFixture(const std::string& favorites_scope = "user", const std::string& queue_scope = "user") {
        database = std::make_shared<velmora::storage::BotDatabase>(dir / "velmora-bot.db");
        database->upsert_profile("perfil", "Perfil", Json::object());
        favorites = std::make_shared<FavoritesStore>(dir / "favorites.json", favorites_scope, database, "perfil");
        queue = std::make_shared<MediaQueueStore>(queue_scope);
        provider.on_search = [](auto&&, auto&&, auto&&, int) {
            auto rows = media_rows(0, 10);
            // Comes after ten items, so its number in the results menu is 11.
            rows.push_back(playlist);
            return rows;
        };
        // Created last, since it works on the two stores made above.
        lists.emplace(commands, *media, favorites, queue);
    }
    // Ends the list commands while the stores and the base fixture's controller still exist.
    ~ListFixture() { lists.reset(); }

    // A search whose results menu stays open.
    void search(const velmora::teamtalk::TeamTalkUser& u) { say(u, "p abc", 2); }
    // The titles in queue order, for comparing a whole queue at once.
    std::vector<std::string> queued(const std::string& key = "alice") {
        std::vector<std::string> out;
        for (const auto& entry : queue->list(key)) out.push_back(entry.item.value("title", ""));
        return out;
    }
    // Runs `work` on another thread, moving the clock on until it returns (stream retries wait on it).
    template <typename Work>
    auto with_clock_running(Work work) {
        // The launch policy is needed: a deferred task would never report ready, and the loop
        // below would not end. An exception thrown by the work comes out again at get().
        auto result = std::async(std::launch::async, std::move(work));
        while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
            clock->manual.advance(std::chrono::seconds(1));
        return result.get();
    }

    // Declared first and so destroyed last, after the database and the stores that keep their
    // files in it.
    TempDir dir;
    std::shared_ptr<velmora::storage::BotDatabase> database;
    std::shared_ptr<FavoritesStore> favorites;
    std::shared_ptr<MediaQueueStore> queue;
    // Optional because it can be built only in the constructor's body, once the stores exist.
    std::optional<ListCommands> lists;
};

// With individual lists, a user without a name is told what is missing, both when opening a list
// and when adding a search result. A global list needs no name, so the same texts get the normal
// answers.
TEST(ListIdentity, IndividualScopeNeedsAUserNameGlobalScopeDoesNot) {
    struct Case {
        std::string scope;
        std::string text;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"user", "q", QUEUE_IDENTITY_MISSING_TEXT},
        {"user", "f", FAVORITES_IDENTITY_MISSING_TEXT},
        {"user", "q 2", QUEUE_IDENTITY_MISSING_TEXT},
        {"user", "f 2", FAVORITES_IDENTITY_MISSING_TEXT},
        {"global", "q", QUEUE_EMPTY_TEXT},
        {"global", "f", FAVORITES_EMPTY_TEXT},
        {"global", "q 2", "Item adicionado à fila. Total na fila: 1."},
        {"global", "f 2", FAVORITE_ADDED_TEXT},
    };
    for (const auto& c : cases) {
        // Queue and favorites share the case's scope, and the stores start empty, which is why the
        // first item added gives a total of 1.
        ListFixture f(c.scope, c.scope);
        if (c.text.size() > 1) f.search(nameless);  // the letter actions act on the results menu
        EXPECT_EQ(f.say(nameless, c.text, 1), std::vector<std::string>{c.reply}) << c.scope << " " << c.text;
    }
}

// In a results menu, "q" and a number queue that row: "q 2" takes the title v1, because titles
// count from zero. The action closes the menu, so the test searches again before each one. The
// same item may be queued twice.
TEST(QueueCommands, LetterQueuesSingleItemsAndPlayingInOrderEmptiesTheQueue) {
    ListFixture f;
    f.search(alice);
    EXPECT_EQ(f.say(alice, "q 2", 1).back(), "Item adicionado à fila. Total na fila: 1.");
    f.search(alice);
    EXPECT_EQ(f.say(alice, "q 11", 1).back(), QUEUE_ONLY_SINGLE_ITEMS_TEXT);  // the playlist
    f.search(alice);
    f.say(alice, "q 5", 1);
    f.search(alice);
    EXPECT_EQ(f.say(alice, "q 2", 1).back(), "Item adicionado à fila. Total na fila: 3.");  // again is fine
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"v1", "v4", "v1"}));

    EXPECT_EQ(f.say(alice, "q", 1).back(),
              menu_text("Fila de reprodução:", {"Listar itens da fila", "Reproduzir fila em ordem"}));
    // Both replies are awaited, and the player is then read without polling, so the second text
    // must not be sent before playback has started.
    EXPECT_EQ(f.say(alice, "2", 2), (std::vector<std::string>{"Preparando fila...", "Preparando fila com 3 itens..."}));
    ASSERT_EQ(f.player.played().size(), 1u);
    const auto played = f.player.played()[0];
    EXPECT_EQ(velmora::testing::titles(played.items), (std::vector<std::string>{"v1", "v4", "v1"}));
    EXPECT_EQ(played.index, 0);
    EXPECT_EQ(played.stream.title, "v1");
    EXPECT_EQ(played.source_collection, queue_collection());
    EXPECT_TRUE(played.auto_continue);
    // The identity handed to the player is the key under which it later asks for this user's
    // queue.
    EXPECT_EQ(played.queue_identity, "alice");
    EXPECT_TRUE(f.queued().empty());
    EXPECT_EQ(f.say(alice, "q", 1).back(), QUEUE_EMPTY_TEXT);
}

// The queue may be emptied only once playback has begun. A failure while getting the first stream
// and one inside the player both lead to the same answer, with the entries untouched.
TEST(QueueCommands, QueueStaysWhenTheFirstStreamFailsOrThePlayerRefuses) {
    for (bool player_fails : {false, true}) {
        ListFixture f;
        f.queue->add("alice", media_item("a"));
        f.queue->add("alice", media_item("b"));
        if (player_fails)
            f.player.during_play = [] { throw std::runtime_error("sem áudio"); };
        else
            f.provider.on_stream = [](const Json&, bool) -> velmora::media::StreamRecord {
                throw std::runtime_error("indisponível");
            };
        f.say(alice, "q", 1);
        // Counted before the choice is sent, so that the wait covers exactly the two replies that
        // follow it.
        const std::size_t before = f.host.replies().size();
        // A failing stream is tried again after a pause on the manual clock. With the clock
        // standing still, the failure text would never come.
        f.with_clock_running([&] {
            f.commands.handle(alice, "2");
            return f.wait_replies(before, 2);
        });
        EXPECT_EQ(f.host.replies().back().text, "Não foi possível reproduzir a fila.") << player_fails;
        EXPECT_EQ(f.queued(), (std::vector<std::string>{"a", "b"})) << player_fails;
    }
}

// A menu remembers which entry was chosen, not its place in the queue. With a, b and c listed and
// b chosen, the player takes a. Removing must still hit b and leave c, whereas going by position 2
// would have removed c.
TEST(QueueCommands, ListedEntriesAreActedOnByIdentityNotPosition) {
    ListFixture f;
    for (const char* title : {"a", "b", "c"}) f.queue->add("alice", media_item(title));
    f.say(alice, "q", 1);
    EXPECT_EQ(f.say(alice, "1", 1).back(), menu_text("Itens da fila:", {"a", "b", "c"}));
    EXPECT_EQ(f.say(alice, "2", 1).back(),
              menu_text("O que deseja fazer com b?", {"Reproduzir somente", "Remover da fila"}));
    f.queue->pop_next("alice");  // the player takes "a" meanwhile: "b" is now first
    EXPECT_EQ(f.say(alice, "2", 1).back(), "Item removido da fila.");
    EXPECT_EQ(f.queued(), std::vector<std::string>{"c"});

    // An entry that left the queue after the list was shown is not there to remove.
    f.say(alice, "q", 1);
    f.say(alice, "1", 1);
    f.say(alice, "1", 1);
    // The queue held just c, so the chosen entry is now gone and the removal has nothing to act
    // on.
    f.queue->pop_next("alice");
    EXPECT_EQ(f.say(alice, "2", 1).back(), QUEUE_ENTRY_MISSING_TEXT);

    // "Reproduzir somente" plays the entry alone and leaves it queued.
    f.queue->add("alice", media_item("d"));
    f.say(alice, "q", 1);
    f.say(alice, "1", 1);
    f.say(alice, "1", 1);
    EXPECT_EQ(f.say(alice, "1", 1).back(), PREPARING_PLAYBACK_TEXT);
    // Playback starts on a worker after the preparing text has been sent, hence the polling.
    ASSERT_TRUE(eventually([&] { return f.player.single().size() == 1; }));
    EXPECT_EQ(f.player.single()[0].first.value("title", ""), "d");
    EXPECT_EQ(f.queued(), std::vector<std::string>{"d"});
}

// Numbers refer to the queue as it stood before the command: "1 3" removes a and c, while removing
// one after the other with shifting positions would have taken a and d. One number out of range
// cancels the whole removal. Zero, words and numbers too large to hold get the usage text instead.
TEST(QueueCommands, RemoveSeveralAndMoveEntries) {
    struct Case {
        std::string text;
        std::string reply;
        std::vector<std::string> after;
    };
    const std::vector<std::string> start{"a", "b", "c", "d"};
    const std::vector<Case> cases{
        {"q remover 1 3", "2 itens removidos da fila.", {"b", "d"}},
        {"q remover 2,4", "2 itens removidos da fila.", {"a", "c"}},
        {"q remove 4", "Item removido da fila.", {"a", "b", "c"}},
        {"q remover 2 9", QUEUE_ENTRY_MISSING_TEXT, start},
        {"q remover dois", "Informe os números dos itens da fila, por exemplo: q remover 2 5.", start},
        {"q remover 0", "Informe os números dos itens da fila, por exemplo: q remover 2 5.", start},
        {"q remover 99999999999999999999", "Informe os números dos itens da fila, por exemplo: q remover 2 5.", start},
        {"q mover 4 1", "Item movido para a posição 1 da fila.", {"d", "a", "b", "c"}},
        {"q MOVER 1 4", "Item movido para a posição 4 da fila.", {"b", "c", "d", "a"}},
        {"q mover 5 1", QUEUE_ENTRY_MISSING_TEXT, start},
        {"q mover 1 5", "Essa posição não existe na fila.", start},
        {"q mover 1", "Informe o número do item e a nova posição, por exemplo: q mover 5 1.", start},
    };
    for (const auto& c : cases) {
        // A fresh queue for each case, since most of them change it.
        ListFixture f;
        for (const auto& title : start) f.queue->add("alice", media_item(title));
        EXPECT_EQ(f.say(alice, c.text, 1), std::vector<std::string>{c.reply}) << c.text;
        EXPECT_EQ(f.queued(), c.after) << c.text;
    }
}

// The provider is what the player calls for the next track. It removes an entry from the queue and
// returns it with its stream. If the stream cannot be had after the retries, the entry is dropped,
// its owner is told, and the same call goes on to the next one.
TEST(QueueProvider, NextEntryLeavesTheQueueAndAnEntryThatCannotPlayIsDroppedWithItsText) {
    ListFixture f;
    // Alice played something, so she owns her queue's failures.
    f.search(alice);
    f.say(alice, "1", 1);
    ASSERT_TRUE(eventually([&] { return f.player.played().size() == 1; }));
    for (const char* title : {"a", "quebrado", "c"}) f.queue->add("alice", media_item(title));
    // Fails for one title on every attempt, so the retries run out.
    f.provider.on_stream = [](const Json& item, bool) {
        if (item.value("title", "") == "quebrado") throw std::runtime_error("HTTP Error 503");
        velmora::media::StreamRecord record;
        record.stream_url = "http://127.0.0.1:9/" + item.value("title", std::string());
        return record;
    };
    auto provider = f.lists->queue_provider();

    auto first = provider("alice");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first.value("title", ""), "a");
    EXPECT_EQ(first->second.stream_url, "http://127.0.0.1:9/a");
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"quebrado", "c"}));

    const std::size_t before = f.host.replies().size();
    // The second call has to get past the broken entry, whose retries wait on the clock. The first
    // call needed no clock because its stream came at once.
    auto second = f.with_clock_running([&] { return provider("alice"); });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->first.value("title", ""), "c");
    EXPECT_TRUE(f.queued().empty());
    ASSERT_EQ(f.host.replies().size(), before + 1);
    EXPECT_EQ(f.host.replies().back().user_id, alice.id);
    EXPECT_EQ(f.host.replies().back().text, std::string(PLAYBACK_FAILED_TEXT) + " Item removido da fila: quebrado.");
    EXPECT_EQ(f.provider.calls_of("stream").size(), 2u + STREAM_ATTEMPTS + 1u);  // played, a, 3 × quebrado, c

    // An emptied queue and a key that was never used both give nothing.
    EXPECT_FALSE(provider("alice").has_value());
    EXPECT_FALSE(provider("bruno").has_value());
}

// Preparing a stream takes time, and the queue can change meanwhile. After preparing, the entry
// has to be looked up again. Here a is gone by then, so its stream is thrown away and the same
// call returns b.
TEST(QueueProvider, AnEntryRemovedWhileItsStreamIsPreparedIsNotPlayed) {
    ListFixture f;
    f.queue->add("alice", media_item("a"));
    f.queue->add("alice", media_item("b"));
    f.provider.on_stream = [&](const Json& item, bool) {
        if (item.value("title", "") == "a") f.queue->remove("alice", 0);  // the user removes it meanwhile
        velmora::media::StreamRecord record;
        record.stream_url = "http://127.0.0.1:9/" + item.value("title", std::string());
        return record;
    };
    auto next = f.lists->pop_queued_item("alice");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->first.value("title", ""), "b");
    EXPECT_EQ(next->second.stream_url, "http://127.0.0.1:9/b");
    EXPECT_TRUE(f.queued().empty());
}

// Two threads add 250 entries each and take some back, while a third pops as the player would.
// Together with what is left at the end, each of the 500 entries must turn up exactly once.
TEST(QueueConcurrency, AddsRemovalsAndTrackEndsLoseNothingAndPlayNothingTwice) {
    ListFixture f;
    std::mutex seen_mutex;
    // A multiset, because a plain set would hide an entry that was handed out twice.
    std::multiset<std::string> seen;  // every entry removed or played
    auto record = [&](const std::string& title) {
        std::lock_guard lock(seen_mutex);
        seen.insert(title);
    };
    std::atomic<int> added{0};
    {
        // The threads are joined where this block ends, so the leftovers are collected after the
        // last add.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 250; ++i) {
                    const std::string title = "t" + std::to_string(t) + "-" + std::to_string(i);
                    f.queue->add("alice", media_item(title));
                    ++added;
                    if (i % 3 == 0) {
                        // The listed entry may be popped before take() reaches it. Then take()
                        // returns nothing and nothing is recorded here, because the other thread
                        // has it.
                        const auto shown = f.queue->list("alice");
                        if (!shown.empty())
                            if (auto removed = f.queue->take("alice", shown.back().id))
                                record(removed->item.value("title", ""));
                    }
                }
            });
        threads.emplace_back([&] {  // the player at each track end
            for (int i = 0; i < 500; ++i)
                if (auto next = f.lists->pop_queued_item("alice")) record(next->first.value("title", ""));
        });
    }
    for (const auto& entry : f.queue->pop_all("alice")) record(entry.item.value("title", ""));
    // A lost entry makes this count too small and a doubled one makes it too large. The loop below
    // names the title in the second case.
    EXPECT_EQ(static_cast<int>(seen.size()), added.load());
    for (const auto& title : seen) EXPECT_EQ(seen.count(title), 1u) << title;
}

// Goes through the words after "f". "tocar" and "remover" act on a number in the list, and a
// number outside it gets the missing text. Unrecognised words, and a play word without a usable
// number, show the list to choose from. The search matches part of a title in any case.
TEST(FavoritesCommands, ListSearchPlayAndRemoveByNumber) {
    ListFixture f;
    EXPECT_EQ(f.say(alice, "f", 1).back(), FAVORITES_EMPTY_TEXT);
    for (const char* title : {"Rock Antigo", "Samba", "HARD ROCK"}) f.favorites->add("alice", media_item(title));
    // Stored fourth, so "f tocar 4" opens the collection's own menu instead of playing it.
    f.favorites->add("alice", playlist);

    struct Case {
        std::string text;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"f", menu_text("Favoritos:", {"Listar favoritos", "Reproduzir favoritos"})},
        {"f qualquer coisa", menu_text("Escolha o favorito:", {"Rock Antigo", "Samba", "HARD ROCK", "Mix"})},
        {"f remove 1", menu_text("Escolha o favorito:", {"Rock Antigo", "Samba", "HARD ROCK", "Mix"})},
        {"f buscar rOcK", menu_text("Favoritos encontrados:", {"Rock Antigo", "HARD ROCK"})},
        {"f pesquisar jazz", "Nenhum favorito encontrado com esse texto."},
        {"f tocar 5", FAVORITE_MISSING_TEXT},
        // The play word alone (once read past the end of the words) lists the favorites.
        {"f tocar", menu_text("Escolha o favorito:", {"Rock Antigo", "Samba", "HARD ROCK", "Mix"})},
        {"f PLAY", menu_text("Escolha o favorito:", {"Rock Antigo", "Samba", "HARD ROCK", "Mix"})},
        {"f tocar x", menu_text("Escolha o favorito:", {"Rock Antigo", "Samba", "HARD ROCK", "Mix"})},
        {"f remover 0", FAVORITE_MISSING_TEXT},
        {"f tocar 4", menu_text("O que deseja fazer com Mix?",
                                {"Abrir playlist", "Reproduzir playlist", "Remover playlist dos favoritos"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.say(alice, c.text, 1), std::vector<std::string>{c.reply}) << c.text;
        // Without this, the next text would be read as a choice in the menu left open.
        f.say(alice, "s", 1);  // closes whatever menu opened
    }

    EXPECT_EQ(f.say(alice, "f tocar 2", 1).back(), PREPARING_PLAYBACK_TEXT);
    ASSERT_TRUE(eventually([&] { return f.player.played().size() == 1; }));
    // Position 1 is "Samba", the second favorite. It has to be compared before the next step
    // removes it.
    EXPECT_EQ(f.player.played()[0].items, std::vector<Json>{f.favorites->list("alice")[1]});

    EXPECT_EQ(f.say(alice, "f remover 2", 1).back(), FAVORITE_REMOVED_TEXT);
    EXPECT_EQ(velmora::testing::titles(f.favorites->list("alice")),
              (std::vector<std::string>{"Rock Antigo", "HARD ROCK", "Mix"}));

    f.say(alice, "f", 1);
    EXPECT_EQ(f.say(alice, "2", 2),
              (std::vector<std::string>{"Preparando favoritos...", "Preparando favoritos com 3 itens..."}));
    ASSERT_EQ(f.player.played().size(), 2u);
    // The stored list is passed on whole and in order, the playlist included.
    EXPECT_EQ(f.player.played()[1].items, f.favorites->list("alice"));
    EXPECT_EQ(f.player.played()[1].source_collection, favorites_collection());
    EXPECT_EQ(f.player.played()[1].queue_identity, "alice");
}

// "f" and a number in the results add that row to the favorites, v2 for row 3. Opening the
// playlist's menu afterwards offers removal instead of adding, since it is already stored, and
// choosing that leaves v2 alone.
TEST(FavoritesCommands, LetterAndItemMenuToggleTheFavorite) {
    ListFixture f;
    f.search(alice);
    EXPECT_EQ(f.say(alice, "f 3", 1).back(), FAVORITE_ADDED_TEXT);
    f.search(alice);
    EXPECT_EQ(f.say(alice, "f 11", 1).back(), FAVORITE_ADDED_TEXT);  // a playlist is a favorite too
    f.search(alice);
    EXPECT_EQ(f.say(alice, "11", 1).back(),
              menu_text("O que deseja fazer com Mix?",
                        {"Abrir playlist", "Reproduzir playlist", "Remover playlist dos favoritos"}));
    EXPECT_EQ(f.say(alice, "3", 1).back(), FAVORITE_REMOVED_TEXT);
    EXPECT_EQ(velmora::testing::titles(f.favorites->list("alice")), std::vector<std::string>{"v2"});
}

// "f add" and "f remove" act on the playing track. If it comes from a list, a menu asks whether
// the list or the track is meant, with the list as choice 1.
TEST(FavoritesCommands, AddOrRemoveWhatIsPlaying) {
    const Json current = media_item("Faixa");
    struct Case {
        Json source;  // the player's source collection
        std::vector<std::string> texts;
        // Matches texts entry by entry. An empty string means that the reply is not compared, as
        // with a menu whose wording another case checks.
        std::vector<std::string> replies;
        std::vector<std::string> favorites_after;
    };
    // The first case has no source, so it needs no menu, and repeating a command reports that
    // there was nothing to change. A source without a title is shown as "Sem título".
    const std::vector<Case> cases{
        {nullptr, {"f add", "f adicionar", "f remover", "f remove"},
         {FAVORITE_ADDED_TEXT, "Este item já está nos favoritos.", FAVORITE_REMOVED_TEXT,
          "Este item não está nos favoritos."},
         {}},
        {playlist, {"f add"},
         {menu_text("O que deseja favoritar?",
                    {"Adicionar a playlist Mix aos favoritos", "Adicionar somente Faixa aos favoritos"})},
         {}},
        {playlist, {"f add", "1"}, {"", FAVORITE_ADDED_TEXT}, {"Mix"}},
        {playlist, {"f remove", "2"}, {"", "Este item não está nos favoritos."}, {}},
        {Json{{"kind", "playlist"}}, {"f remove"},
         {menu_text("O que deseja remover dos favoritos?",
                    {"Remover a playlist Sem título dos favoritos", "Remover somente Faixa dos favoritos"})},
         {}},
        // The queue or the favorites being played are not themselves saved: the playing item is meant.
        {favorites_collection(), {"f add"}, {FAVORITE_ADDED_TEXT}, {"Faixa"}},
    };
    for (const auto& c : cases) {
        ListFixture f;
        // Stands in for what the player reports as playing. No playback is started.
        f.player.snapshot = Json{{"current", current}, {"source_collection", c.source}};
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            const auto reply = f.say(alice, c.texts[i], 1).back();
            if (!c.replies[i].empty()) {
                EXPECT_EQ(reply, c.replies[i]) << c.source << " " << c.texts[i];
            }
        }
        EXPECT_EQ(velmora::testing::titles(f.favorites->list("alice")), c.favorites_after) << c.source;
    }
    // Without a snapshot nothing is playing, so there is nothing to add.
    ListFixture idle;
    EXPECT_EQ(idle.say(alice, "f add", 1).back(), NOTHING_PLAYING_TEXT);
}

}  // namespace
