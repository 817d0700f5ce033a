/*
 * Drives the chat's media commands end to end against a scripted provider, a recording player and
 * a host that collects replies. A test sets the provider's answers, sends chat text with say, then
 * compares the replies and what the provider, player and settings recorded. Menus carry state
 * between messages: a number or letter action refers to the last menu shown, so the order of say
 * calls matters, and a menu must be left or used up before new text counts as a command. Wherever
 * a whole reply list is compared, the count given to say equals its length. Effects that may land
 * after the reply, such as playback or saved settings, are polled with eventually.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/media_commands.h"
#include "commands/media_commands_core.h"
#include "commands/media_fixture.h"
#include "media/errors.h"
#include "media/link_guard.h"
#include "support/log_capture.h"

using namespace velmora::commands;
using velmora::config::Json;
using velmora::testing::chat_user;
using velmora::testing::eventually;
using velmora::testing::LogCapture;
using velmora::testing::media_item;
using velmora::testing::media_rows;
using velmora::testing::MediaFixture;
using velmora::testing::menu_text;
using velmora::testing::titles;

namespace {

// The id matters beyond identity: replies and list actions echo it, as in "favorito de 1" for
// Alice.
const auto alice_chat = chat_user(1, "alice", "Alice");
const auto bruno_chat = chat_user(2, "bruno", "Bruno");

// What an extractor failure may carry: signed links and cookies. None of it may reach the chat or the log.
const std::string SECRET_FAILURE =
    "ERROR: [youtube] abc: HTTP Error 403 https://rr1.googlevideo.com/videoplayback?expire=17&sig=SEGREDO1 "
    "Cookie: SID=SEGREDO2";

// Builds the expected menu entries: rows v0 to v(count-1), then "Ver mais" when more can be
// loaded. Users type positions counted from 1, so with 10 rows "1" is v0, "10" is v9 and "11" is
// "Ver mais".
std::vector<std::string> result_labels(int count, bool more) {
    std::vector<std::string> labels = titles(media_rows(0, count));
    if (more) labels.emplace_back("Ver mais");
    return labels;
}

// Gives the provider an endless supply of rows that ignores the query. Later pages start at the
// requested offset, so pages join without overlap and only the configured limit can end "Ver
// mais".
void answer_every_page(MediaFixture& f) {
    f.provider.on_search = [](auto&&, auto&&, auto&&, int count) { return media_rows(0, count); };
    f.provider.on_search_more = [](auto&&, auto&&, auto&&, int offset, int count) { return media_rows(offset, count); };
}

}  // namespace

TEST(MediaSearchLimit, SettingIsClampedAndDefaultsToFifty) {
    // The accepted range is 10 to 200, so 5 becomes 10 and 500 becomes 200. Text is accepted with
    // spaces around a whole number, but "12.5" falls back to 50, while the number 12.9 is cut to
    // 12. Zero gives the default of 50, whereas -5 is clamped to 10.
    const std::vector<std::pair<Json, int>> cases{
        {5, 10},    {10, 10},     {15, 15},  {200, 200}, {500, 200}, {"abc", 50}, {"", 50},
        {0, 50},    {" 120 ", 120}, {"12.5", 50}, {12.9, 12}, {-5, 10},  {Json::array(), 50},
    };
    for (const auto& [stored, limit] : cases) {
        velmora::testing::FakeCommandHost host(Json{{"services", {{"search_result_limit", stored}}}});
        EXPECT_EQ(search_result_limit(host.config()), limit) << stored.dump();
    }
}

TEST(MediaSearchCommands, KeptSearchesAreBoundedAndTheOldestGoesFirst) {
    MediaFixture f;
    answer_every_page(f);
    // One user more than the cap, so exactly one search has to be dropped.
    const int users = static_cast<int>(MAX_SEARCH_SESSIONS) + 1;
    for (int id = 100; id < 100 + users; ++id) {
        const auto searcher = chat_user(id, "u" + std::to_string(id), "U");
        f.say(searcher, "p abc", 2);
        f.say(searcher, "s", 1);  // leaves the results menu, so the next user can search
    }
    const auto& core = *f.media->core();
    EXPECT_EQ(core.kept_searches(), MAX_SEARCH_SESSIONS);
    EXPECT_FALSE(core.has_search(100)) << "the oldest went";
    // The second-oldest search surviving proves that one entry went, not several.
    EXPECT_TRUE(core.has_search(101));
    EXPECT_TRUE(core.has_search(100 + users - 1));
}

TEST(MediaSearchCommands, FirstSearchThenVerMaisUpToTheLimit) {
    MediaFixture f;
    answer_every_page(f);
    // The first page is 10 rows even though the default limit is 50; the limit governs how far
    // "Ver mais" can go.
    EXPECT_EQ(f.say(alice_chat, "p Música Boa", 2),
              (std::vector<std::string>{SEARCHING_TEXT, menu_text(RESULTS_TITLE, result_labels(10, true))}));
    const auto searches = f.provider.calls_of("search");
    ASSERT_EQ(searches.size(), 1u);
    // The query reaches the provider with its capitals and accents intact, and with the leading
    // "p" removed.
    EXPECT_EQ(searches[0].arguments,
              (Json{{"query", "Música Boa"}, {"service", "youtube"}, {"type", "video"}, {"count", 10}}));

    // held is the number of rows on screen, so "Ver mais" is option held + 1: 11, 21, 31, then 41.
    // The step from 40 reaches 50, and that menu comes without the entry.
    for (int held = 10; held < 50; held += 10) {
        const bool more = held + 10 < 50;
        EXPECT_EQ(
            f.say(alice_chat, std::to_string(held + 1), 2),
            (std::vector<std::string>{LOADING_MORE_TEXT, menu_text(RESULTS_TITLE, result_labels(held + 10, more))}))
            << held;
    }
    std::vector<Json> offsets;
    for (const auto& call : f.provider.calls_of("search_more"))
        offsets.push_back(Json::array({call.arguments["offset"], call.arguments["count"]}));
    // Each request starts where the shown rows end and asks for 10, so nothing is fetched twice.
    EXPECT_EQ(offsets, (std::vector<Json>{{10, 10}, {20, 10}, {30, 10}, {40, 10}}));
    // With 50 rows and no "Ver mais", 51 is one past the end and is answered as a missing option
    // without another request.
    EXPECT_EQ(f.say(alice_chat, "51", 1),
              std::vector<std::string>{"Essa opção não existe. Escolha um número da lista."});
}

TEST(MediaSearchCommands, ConfiguredLimitDecidesVerMaisAndItsLastStep) {
    struct Case {
        Json limit;
        bool first_has_more;
        int more_count;  // what the one "Ver mais" asks for
    };
    // A stored 5 is clamped to 10, which the first page already fills. A stored 15 leaves 5 rows
    // for the second step. "abc" gives 50 and 500 gives 200, so both still ask for a full 10.
    const std::vector<Case> cases{{5, false, 0}, {15, true, 5}, {"abc", true, 10}, {500, true, 10}};
    for (const auto& c : cases) {
        MediaFixture f(Json{{"services", {{"search_result_limit", c.limit}}}});
        answer_every_page(f);
        const auto first = f.say(alice_chat, "p abc", 2);
        EXPECT_EQ(first.back(), menu_text(RESULTS_TITLE, result_labels(10, c.first_has_more))) << c.limit.dump();
        // Without the "Ver mais" entry, option 11 does not exist, so there is no second step to
        // check.
        if (!c.first_has_more) continue;
        const auto more = f.say(alice_chat, "11", 2);
        const int held = 10 + c.more_count;
        // Read through the same function as the commands, so the clamped limit is compared: 15
        // held against 15 ends the list, while 20 against 50 or 200 keeps it open.
        const int limit = search_result_limit(f.host.config());
        EXPECT_EQ(more.back(), menu_text(RESULTS_TITLE, result_labels(held, held < limit))) << c.limit.dump();
        // The last step is shortened to the room left under the limit, instead of fetching 10 and
        // discarding the surplus.
        EXPECT_EQ(f.provider.calls_of("search_more").at(0).arguments["count"], c.more_count) << c.limit.dump();
    }
}

TEST(MediaSearchCommands, VerMaisKeepsOnlyNewRowsAndEndsWhenNothingIsNew) {
    MediaFixture f;
    f.provider.on_search = [](auto&&...) { return media_rows(0, 10); };
    // Captured by reference so that the count survives between calls and the second page can
    // differ from the first.
    int step = 0;
    f.provider.on_search_more = [&step](auto&&...) {
        // First: five rows already shown and three new ones; then only rows already shown.
        if (step++ == 0) {
            // Rows v5 to v9 are already on screen and v10 to v12 are new, so 8 rows arrive but the
            // list grows from 10 to 13.
            auto rows = media_rows(5, 5);
            for (auto& row : media_rows(10, 3)) rows.push_back(row);
            return rows;
        }
        return media_rows(0, 10);
    };
    f.say(alice_chat, "p abc", 2);
    // "Ver mais" stays after a page with some repeats, because 13 is below the limit and something
    // new was found.
    EXPECT_EQ(f.say(alice_chat, "11", 2).back(), menu_text(RESULTS_TITLE, result_labels(13, true)));
    // With 13 rows the entry has moved to 14. A page holding nothing new answers with a closing
    // text instead of showing the same menu again.
    EXPECT_EQ(f.say(alice_chat, "14", 2), (std::vector<std::string>{LOADING_MORE_TEXT, NO_MORE_RESULTS_TEXT}));
}

TEST(MediaSearchCommands, LetterActionsOnResults) {
    struct Case {
        bool lists_connected;
        std::string text;
        std::string reply;
    };
    // Option 11 is "Ver mais", not an item, so a favourite or queue action on it is refused
    // whether or not the lists are connected. On a real row the action needs the lists: "f 1"
    // fails without them, while "f 2" reaches v1 and "q 10" reaches v9.
    const std::vector<Case> cases{
        {false, "f 11", MORE_ENTRY_ACTION_TEXT},
        {false, "q 11", MORE_ENTRY_ACTION_TEXT},
        {false, "f 1", COMMAND_FAILED_TEXT},
        {true, "f 11", MORE_ENTRY_ACTION_TEXT},
        {true, "f 2", "favorito de 1: v1"},
        {true, "q 10", "fila de 1: v9"},
    };
    for (const auto& c : cases) {
        MediaFixture f;
        answer_every_page(f);
        if (c.lists_connected) f.connect_lists();
        f.say(alice_chat, "p abc", 2);
        EXPECT_EQ(f.say(alice_chat, c.text, 1), std::vector<std::string>{c.reply}) << c.text;
        // The menu is closed by the letter action: the next text is a command again.
        EXPECT_EQ(f.say(alice_chat, "3", 1).back(), UNKNOWN_COMMAND_TEXT) << c.text;
    }
}

TEST(MediaSearchCommands, ChosenResultPlaysWithTheWholeListAndConfiguredAutoContinue) {
    struct Case {
        Json stored;
        bool auto_continue;
        bool lists_connected;
        std::string queue_identity;
    };
    // Auto-continue is on when nothing is stored and otherwise follows the setting. The queue
    // identity comes from the connected lists and is empty without them.
    const std::vector<Case> cases{
        {Json::object(), true, false, ""},
        {Json{{"player", {{"play_full_search_results", false}}}}, false, true, "fila-alice"},
        {Json{{"player", {{"play_full_search_results", true}}}}, true, true, "fila-alice"},
    };
    for (const auto& c : cases) {
        MediaFixture f(c.stored);
        answer_every_page(f);
        if (c.lists_connected) f.connect_lists();
        f.say(alice_chat, "p abc", 2);
        EXPECT_EQ(f.say(alice_chat, "3", 1), std::vector<std::string>{PREPARING_PLAYBACK_TEXT});
        // The "preparing" reply can arrive before the player is called, so the test has to poll
        // before reading the play record.
        ASSERT_TRUE(eventually([&] { return f.player.played().size() == 1; })) << c.stored.dump();
        const auto played = f.player.played()[0];
        // The player gets all the results with the chosen position, not just the chosen row:
        // option 3 is index 2, which is v2.
        EXPECT_EQ(played.items, media_rows(0, 10));
        EXPECT_EQ(played.index, 2);
        EXPECT_EQ(played.stream.stream_url, "http://127.0.0.1:9/v2");
        EXPECT_EQ(played.auto_continue, c.auto_continue) << c.stored.dump();
        // Search results have no collection behind them, unlike items opened from a playlist or
        // channel.
        EXPECT_FALSE(played.source_collection.has_value());
        EXPECT_EQ(played.queue_identity, c.queue_identity);
        const auto streams = f.provider.calls_of("stream");
        // One stream request means that only the chosen row was resolved up front. This is checked
        // before the resolver is called below, since that call resolves another item.
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].arguments, (Json{{"item", media_item("v2")}, {"force_refresh", false}}));
        // The resolver handed to the player resolves later items through the same service.
        EXPECT_EQ(played.resolver(media_item("v5")).stream_url, "http://127.0.0.1:9/v5");
    }
}

TEST(MediaSearchCommands, SpotifyUnavailableSwitchesToYouTubeAndStillSearches) {
    MediaFixture f(Json{{"services", {{"last_service", "spotify"}}}});
    answer_every_page(f);
    // The switch is announced between the searching text and the results, and the same search
    // carries on without being typed again.
    EXPECT_EQ(f.say(alice_chat, "p abc", 3),
              (std::vector<std::string>{SEARCHING_TEXT, SPOTIFY_SWITCHED_TEXT,
                                        menu_text(RESULTS_TITLE, result_labels(10, true))}));
    EXPECT_EQ(f.provider.calls_of("search").at(0).arguments["service"], "youtube");
    // The switch must last: it changes the user's current service and is also written to the
    // settings, so later searches do not start from Spotify again.
    EXPECT_EQ(f.commands.context(alice_chat.id).service, "youtube");
    ASSERT_TRUE(eventually([&] { return !f.host.saved().empty(); }));
    EXPECT_EQ(f.host.saved().back()["services"]["last_service"], "youtube");
}

TEST(MediaSearchCommands, PlayWithoutArgumentTogglesAndWithALinkOpensIt) {
    MediaFixture f;
    f.player.answer = "Reprodução pausada.";
    // A bare "p" is a pause toggle, and the reply is the text the player returned.
    EXPECT_EQ(f.say(alice_chat, "p", 1), std::vector<std::string>{"Reprodução pausada."});
    EXPECT_EQ(f.player.controls(), std::vector<std::string>{"toggle"});
    f.provider.on_resolve_url = [](auto&&) { return velmora::testing::Items{media_item("link")}; };
    // An argument that is a link is opened rather than searched. The upper-case scheme is still
    // recognised, and the link is passed on unchanged.
    EXPECT_EQ(f.say(alice_chat, "play HTTPS://youtu.be/x", 2).front(), OPENING_LINK_TEXT);
    EXPECT_EQ(f.provider.calls_of("resolve_url").at(0).arguments["link"], "HTTPS://youtu.be/x");
}

TEST(MediaLinkCommands, OneRowOpensItsActionMenuAndSeveralRowsAList) {
    MediaFixture f;
    // The two rows name different services, so the check on the user's service below can tell that
    // the first row decides.
    velmora::testing::Items rows{media_item("um", "", "video", "youtube_music"), media_item("dois")};
    f.provider.on_resolve_url = [&](const std::string& link) {
        return link.ends_with("/um") ? velmora::testing::Items{rows[0]} : rows;
    };
    // A single row skips the list and goes straight to its actions. Without connected lists there
    // is no favourite entry, only "Reproduzir".
    EXPECT_EQ(f.say(alice_chat, "https://youtu.be/um", 2),
              (std::vector<std::string>{OPENING_LINK_TEXT, menu_text("O que deseja fazer com um?", {"Reproduzir"})}));
    EXPECT_EQ(f.say(alice_chat, "s", 1), std::vector<std::string>{"Operação cancelada."});

    // Connecting with true makes items count as favourites already, which is why the menu below
    // offers removal; the collection test passes false and gets the entry to add.
    f.connect_lists(true);
    EXPECT_EQ(f.say(alice_chat, "https://music.youtube.com/lista", 2).back(),
              menu_text(LINK_ROWS_TITLE, {"um", "dois"}));
    EXPECT_EQ(f.commands.context(alice_chat.id).service, "youtube_music") << "the first row's service is taken";
    EXPECT_EQ(f.say(alice_chat, "q 2", 1), std::vector<std::string>{"fila de 1: dois"});

    // The queue action used up the menu, so the link is sent again to get a fresh list.
    f.say(alice_chat, "https://music.youtube.com/lista", 2);
    // A bare number on a list of links opens the row's action menu, whereas on search results it
    // plays the row at once.
    EXPECT_EQ(f.say(alice_chat, "2", 1).back(),
              menu_text("O que deseja fazer com dois?", {"Reproduzir", "Remover dos favoritos"}));
    EXPECT_EQ(f.say(alice_chat, "2", 1), std::vector<std::string>{"favorito de 1: dois"});

    f.say(alice_chat, "https://music.youtube.com/lista", 2);
    f.say(alice_chat, "2", 1);
    EXPECT_EQ(f.say(alice_chat, "1", 1), std::vector<std::string>{PREPARING_PLAYBACK_TEXT});
    ASSERT_TRUE(eventually([&] { return f.player.played().size() == 1; }));
    // Playing from the action menu still hands over the whole list, with "dois" at index 1.
    EXPECT_EQ(f.player.played()[0].items, rows);
    EXPECT_EQ(f.player.played()[0].index, 1);
    EXPECT_FALSE(f.player.played()[0].source_collection.has_value());
}

TEST(MediaLinkCommands, FirstRowServiceBecomesTheUsersService) {
    MediaFixture f;
    f.provider.on_resolve_url = [](auto&&) {
        // The service name has capitals and outer spaces on purpose: it must be reduced to
        // "spotify" before it is kept and saved.
        return velmora::testing::Items{media_item("faixa", "https://open.spotify.com/track/1", "track", " Spotify ")};
    };
    f.say(alice_chat, "https://open.spotify.com/track/1", 2);
    EXPECT_EQ(f.commands.context(alice_chat.id).service, "spotify");
    ASSERT_TRUE(eventually([&] { return !f.host.saved().empty(); }));
    EXPECT_EQ(f.host.saved().back()["services"]["last_service"], "spotify");
}

TEST(MediaCollectionCommands, OpenAndPlayEachCollectionKind) {
    struct Case {
        std::string kind;
        std::string name;
        std::string with_article;
    };
    // "ALBUM" shows that the kind is matched without regard to case. "show" and "podcast" share
    // one wording, and the article is part of the expected text because it varies with gender.
    const std::vector<Case> cases{{"playlist", "playlist", "a playlist"}, {"channel", "canal", "o canal"},
                                  {"ALBUM", "álbum", "o álbum"},          {"show", "podcast", "o podcast"},
                                  {"podcast", "podcast", "o podcast"},    {"artist", "artista", "o artista"}};
    for (const auto& c : cases) {
        // Continuing is switched off here so that the auto_continue checks below prove that
        // collections ignore the setting.
        MediaFixture f(Json{{"player", {{"play_full_search_results", false}}}});
        const Json collection = media_item("Coleção", "https://x.test/c", c.kind);
        const auto items = media_rows(0, 3, "c");
        f.provider.on_resolve_url = [&](auto&&) { return velmora::testing::Items{collection}; };
        f.provider.on_list_collection = [&](auto&&) { return items; };

        EXPECT_EQ(f.say(alice_chat, "https://x.test/c", 2).back(),
                  menu_text("O que deseja fazer com Coleção?", {"Abrir " + c.name, "Reproduzir " + c.name}))
            << c.kind;
        // Opening lists the items under the collection's title, and a number then plays from that
        // position: option 2 is index 1.
        EXPECT_EQ(f.say(alice_chat, "1", 2), (std::vector<std::string>{"Abrindo " + c.with_article + "...",
                                                                       menu_text("Itens de Coleção:", titles(items))}))
            << c.kind;
        EXPECT_EQ(f.say(alice_chat, "2", 1), std::vector<std::string>{PREPARING_PLAYBACK_TEXT});
        ASSERT_TRUE(eventually([&] { return f.player.played().size() == 1; })) << c.kind;
        auto played = f.player.played()[0];
        EXPECT_EQ(played.index, 1);
        EXPECT_TRUE(played.auto_continue) << "a collection's items always continue";
        // The player is told which collection the items came from, in contrast to search results
        // and plain links.
        EXPECT_EQ(played.source_collection, collection);

        // Choosing an item left the menu, so the link is opened again to reach the second action.
        f.say(alice_chat, "https://x.test/c", 2);
        // Playing the collection fetches its items without showing them, and starts at the first
        // one.
        EXPECT_EQ(f.say(alice_chat, "2", 2),
                  (std::vector<std::string>{"Preparando " + c.with_article + "...",
                                            "Preparando " + c.with_article + " com 3 itens..."}))
            << c.kind;
        // No polling here: the test relies on the reply with the item count coming after the
        // player call.
        ASSERT_EQ(f.player.played().size(), 2u);
        played = f.player.played()[1];
        EXPECT_EQ(played.items, items);
        EXPECT_EQ(played.index, 0);
        EXPECT_TRUE(played.auto_continue);
        EXPECT_EQ(played.source_collection, collection);
        EXPECT_EQ(played.stream.stream_url, "http://127.0.0.1:9/c0");
    }
}

TEST(MediaCollectionCommands, FavoriteEntryFollowsTheStoreAndUntitledCollections) {
    MediaFixture f;
    f.connect_lists(false);
    // Has no title field. The action menu then says "Sem título", the item list says "lista", and
    // the favourite reply ends with an empty title.
    Json collection{{"kind", "playlist"}, {"url", "https://x.test/p"}};
    f.provider.on_resolve_url = [&](auto&&) { return velmora::testing::Items{collection}; };
    f.provider.on_list_collection = [](auto&&) { return media_rows(0, 1); };
    EXPECT_EQ(f.say(alice_chat, "https://x.test/p", 2).back(),
              menu_text("O que deseja fazer com Sem título?",
                        {"Abrir playlist", "Reproduzir playlist", "Adicionar playlist aos favoritos"}));
    EXPECT_EQ(f.say(alice_chat, "3", 1), std::vector<std::string>{"favorito de 1: "});
    f.say(alice_chat, "https://x.test/p", 2);
    EXPECT_EQ(f.say(alice_chat, "1", 2).back(), menu_text("Itens de lista:", {"v0"}));
}

TEST(MediaCommandFailures, EveryFailureAnswersItsOwnTextWithoutTheServiceMessage) {
    using velmora::media::ExtractorError;
    using velmora::media::ExtractorErrorKind;
    const auto fail = [] { throw ExtractorError(ExtractorErrorKind::extractor, SECRET_FAILURE, true); };
    struct Case {
        std::string name;
        std::function<void(MediaFixture&)> script;
        std::vector<std::string> texts;  // what the user sends, in order; the last one's answer is checked
        std::string answer;
        // Also decides whether a redacted entry is expected in the log. Empty results and links
        // refused for their address set it to false.
        bool logged = true;  // the service failed (rather than found nothing)
    };
    // Declared outside the table because the scripts capture it and fail by reference; both
    // outlive each fixture made in the loop.
    const Json playlist = media_item("Lista", "https://x.test/l", "playlist");
    const std::vector<Case> cases{
        {"search fails", [&](MediaFixture& f) { f.provider.on_search = [&](auto&&...) -> velmora::testing::Items { fail(); return {}; }; },
         {"p abc"}, SEARCH_FAILED_TEXT},
        {"nothing found", [](MediaFixture&) {}, {"p abc"}, NO_RESULTS_TEXT, false},
        {"more fails",
         [&](MediaFixture& f) {
             // The first page has to succeed so that a menu with "Ver mais" at 11 exists; only
             // then is the next page made to fail.
             answer_every_page(f);
             f.provider.on_search_more = [&](auto&&...) -> velmora::testing::Items { fail(); return {}; };
         },
         {"p abc", "11"}, LOAD_MORE_FAILED_TEXT},
        {"link fails", [&](MediaFixture& f) { f.provider.on_resolve_url = [&](auto&&) -> velmora::testing::Items { fail(); return {}; }; },
         {"https://x.test/a"}, LINK_FAILED_TEXT},
        {"link finds nothing", [](MediaFixture&) {}, {"https://x.test/a"}, LINK_FAILED_TEXT, false},
        // A link refused for its address says why, opened or played.
        {"link to a private address",
         [](MediaFixture& f) {
             f.provider.on_resolve_url = [](auto&&) -> velmora::testing::Items {
                 // This refusal text is itself the expected answer, unlike the other errors, whose
                 // messages must stay hidden.
                 throw velmora::media::InvalidInputError(velmora::media::PRIVATE_LINK_REFUSED);
             };
         },
         {"http://roteador.test/a.mp3"}, velmora::media::PRIVATE_LINK_REFUSED, false},
        {"collection stream reaches a private address",
         [&](MediaFixture& f) {
             f.provider.on_resolve_url = [&](auto&&) { return velmora::testing::Items{playlist}; };
             f.provider.on_list_collection = [](auto&&) { return media_rows(0, 2); };
             f.provider.on_stream = [](auto&&, bool) -> velmora::media::StreamRecord {
                 // The same refusal may arrive as an extractor error while a stream is being
                 // fetched. It must be recognised by its text, or the user would get a general
                 // failure instead of the reason.
                 throw velmora::media::ExtractorError(ExtractorErrorKind::extractor, velmora::media::PRIVATE_LINK_REFUSED);
             };
         },
         {"https://x.test/l", "2"}, velmora::media::PRIVATE_LINK_REFUSED, false},
        {"spotify off",
         [](MediaFixture& f) {
             f.provider.on_resolve_url = [](auto&&) -> velmora::testing::Items {
                 // The message carries the secret too, so the user must get the fixed Spotify text
                 // and not the exception's own wording.
                 throw velmora::media::ServiceUnavailableError("Spotify não configurado: " + SECRET_FAILURE);
             };
         },
         {"https://open.spotify.com/album/1"}, SPOTIFY_UNAVAILABLE_TEXT},
        {"listing fails",
         [&](MediaFixture& f) {
             f.provider.on_resolve_url = [&](auto&&) { return velmora::testing::Items{playlist}; };
             f.provider.on_list_collection = [&](auto&&) -> velmora::testing::Items { fail(); return {}; };
         },
         {"https://x.test/l", "1"}, COLLECTION_OPEN_FAILED_TEXT},
        {"empty listing", [&](MediaFixture& f) { f.provider.on_resolve_url = [&](auto&&) { return velmora::testing::Items{playlist}; }; },
         {"https://x.test/l", "1"}, EMPTY_COLLECTION_TEXT, false},
        {"empty collection play", [&](MediaFixture& f) { f.provider.on_resolve_url = [&](auto&&) { return velmora::testing::Items{playlist}; }; },
         {"https://x.test/l", "2"}, COLLECTION_PREPARE_FAILED_TEXT, false},
        {"collection stream fails",
         [&](MediaFixture& f) {
             f.provider.on_resolve_url = [&](auto&&) { return velmora::testing::Items{playlist}; };
             f.provider.on_list_collection = [](auto&&) { return media_rows(0, 2); };
             f.provider.on_stream = [](auto&&, bool) -> velmora::media::StreamRecord {
                 // The kind of error picks the answer: a bot challenge asks for login
                 // confirmation, although it occurs at the same stage as the refused stream above.
                 throw ExtractorError(ExtractorErrorKind::bot_challenge,
                                      "Sign in to confirm you're not a bot. " + SECRET_FAILURE);
             };
         },
         {"https://x.test/l", "2"}, LOGIN_CONFIRMATION_TEXT},
        {"player refuses",
         [&](MediaFixture& f) {
             answer_every_page(f);
             // A plain runtime_error from the player, not an extractor error, must also end in a
             // fixed answer and a redacted log entry.
             f.player.during_play = [] { throw std::runtime_error(SECRET_FAILURE); };
         },
         {"p abc", "1"}, PLAYBACK_FAILED_TEXT},
    };
    for (const auto& c : cases) {
        // Created before the fixture so that it also covers the fixture's construction and
        // teardown.
        LogCapture log;
        MediaFixture f;
        c.script(f);
        // Sends all texts but the last. Each of these steps gives two replies, a progress text and
        // a menu; with a single text the loop does not run.
        for (std::size_t i = 0; i + 1 < c.texts.size(); ++i) f.say(alice_chat, c.texts[i], 2);
        const auto answers = f.say(alice_chat, c.texts.back(), 2);
        EXPECT_EQ(answers.back(), c.answer) << c.name;
        // Looks through all replies, progress texts included, not just the last answer.
        for (const auto& reply : f.host.replies()) EXPECT_EQ(reply.text.find("SEGREDO"), std::string::npos) << c.name;
        for (const auto& record : log.records()) {
            // The trace is checked apart from the message, because an exception's text can leak
            // through either one.
            EXPECT_EQ(record.message.find("SEGREDO"), std::string::npos) << c.name << ": " << record.message;
            EXPECT_EQ(record.trace.find("SEGREDO"), std::string::npos) << c.name;
        }
        // Works in both directions: a service failure must leave the redaction marker in the log,
        // and an empty or refused result must not.
        EXPECT_EQ(log.matching("<redigido>").empty(), !c.logged) << c.name << ": the failure is logged, redacted";
        EXPECT_TRUE(f.host.events().empty()) << c.name << ": an answered failure is no failed command";
    }
}

TEST(MediaPlaybackCommands, PlaySingleReplacesTheListWithTheItem) {
    MediaFixture f;
    f.media->play_single(alice_chat, media_item("só"));
    // Read without polling, so the reply has to be sent before play_single returns.
    EXPECT_EQ(f.host.replies().front().text, PREPARING_PLAYBACK_TEXT);
    ASSERT_TRUE(eventually([&] { return f.player.single().size() == 1; }));
    EXPECT_EQ(f.player.single()[0].first, media_item("só"));
    EXPECT_EQ(f.player.single()[0].second.stream_url, "http://127.0.0.1:9/só");
    // Replacing the list does not start playback by itself here; a separate "play" control is
    // expected as well.
    EXPECT_EQ(f.player.controls(), std::vector<std::string>{"play"});
}

TEST(MediaPlaybackCommands, OnlyTheLastAskerHearsReproduzindo) {
    MediaFixture f;
    f.media->play_single(alice_chat, media_item("A"));
    ASSERT_TRUE(eventually([&] { return f.player.single().size() == 1; }));
    f.media->play_single(bruno_chat, media_item("B"));
    // Both requests must have reached the player before the states are fed in, or the later
    // "playing" events would be matched against the wrong asker.
    ASSERT_TRUE(eventually([&] { return f.player.single().size() == 2; }));

    f.media->on_player_state("playing", media_item("A"));  // the first item starts after the second request
    // A state other than "playing" must neither announce the item nor use up Bruno's pending
    // announcement.
    f.media->on_player_state("paused", media_item("B"));
    f.media->on_player_state("playing", media_item("B"));
    ASSERT_TRUE(eventually([&] { return f.host.replies().size() == 3; }));
    // A repeated "playing", as after a pause, must stay silent because the announcement has
    // already been made.
    f.media->on_player_state("playing", media_item("B"));
    // Three replies in total: one "preparing" for each asker, and one announcement for Bruno.
    // Alice hears nothing about A, since Bruno's request replaced hers.
    EXPECT_EQ(f.host.replies(), (std::vector<velmora::testing::FakeCommandHost::Reply>{
                                    {1, PREPARING_PLAYBACK_TEXT}, {2, PREPARING_PLAYBACK_TEXT}, {2, "Reproduzindo: B"}}));
}
