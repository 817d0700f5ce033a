/*
 * Drives the quick settings menus as a chat user would, sending texts through the command
 * controller to fakes for the host, player and media provider. Replies and in-memory settings are
 * checked directly after a text is handled, whereas saves run on workers and have to be waited
 * for. Menu state carries over between calls on the same bot, so the digits in a test make sense
 * only in the order they are sent. Option changes are followed to two places: the player's
 * recorded options and the stored document.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/command_controller.h"
#include "commands/quick_settings.h"
#include "support/fake_command_host.h"
#include "support/fake_media.h"
#include "support/gate.h"

using velmora::commands::CommandController;
using velmora::commands::QuickSettings;
using velmora::config::Json;
using velmora::teamtalk::TeamTalkUser;
using velmora::testing::eventually;
using velmora::testing::FakeCommandHost;
using velmora::testing::FakeMediaProvider;
using velmora::testing::FakePlayerControls;

namespace {

constexpr const char* BACK = "Voltar para configurações rápidas";

// The id is what ties the messages to a context: the tests read context(1), so the bot helper has
// to send as user 1.
TeamTalkUser quick_user(int id) {
    TeamTalkUser u;
    u.id = id;
    u.nickname = "Ana";
    return u;
}

// Builds the expected menu text. Numbering starts at 1 while the vector starts at 0, so entries[2]
// is the one chosen by sending "3".
std::string quick_menu_text(const std::string& title, const std::vector<std::string>& entries) {
    std::string text = title;
    for (std::size_t i = 0; i < entries.size(); ++i) text += "\n" + std::to_string(i + 1) + ". " + entries[i];
    return text + "\nEnvie o número desejado ou s para cancelar.";
}

// Values expected in the quick menu of a profile with nothing stored. A test overrides just the
// fields its action changes, so `quick_menu({})` stands for the untouched menu.
struct Shown {
    std::string service = "YouTube";
    std::string type = "Vídeos";
    std::string repeat = "desativado";
    std::string shuffle = "desativado";
    std::string auto_continue = "ativado";
};

// The order of these five entries fixes the digits the tests send: 1 service, 2 type, 3
// repetition, 4 shuffle, 5 automatic continuation.
std::string quick_menu(const Shown& shown) {
    return quick_menu_text(
        "Configurações rápidas do Velmora-bot:",
        {"Escolher serviço de pesquisa. Atual: " + shown.service, "Escolher tipo de pesquisa. Atual: " + shown.type,
         "Configurar repetição. Atual: " + shown.repeat, "Modo aleatório de listas: " + shown.shuffle,
         "Reprodução automática dos resultados: " + shown.auto_continue});
}

// One bot with its fakes, holding a single user's conversation. Successive `send` calls continue
// from the menu left open by the previous one.
struct QuickBot {
    explicit QuickBot(const Json& stored = Json::object(), bool spotify = false)
        : host(stored), commands(host), settings(commands, player, media) {
        media.spotify = spotify;
    }

    // Sends texts in turn and returns the reply to the last one.
    std::string send(std::initializer_list<const char*> texts) {
        // Replies to the earlier texts are dropped, so a wrong intermediate menu shows up only
        // through its effect on the last reply. No reply at all comes back as an empty string.
        for (const char* text : texts) commands.handle(quick_user(1), text);
        auto replies = host.take_replies();
        return replies.empty() ? std::string() : replies.back().text;
    }
    // What the saves stored, once those queued so far are done. Saves run one at a time on the workers,
    // each storing what was noted when it starts: a marker change saved after them takes along anything
    // they had not stored yet, so once the marker is stored, everything noted before it is.
    Json stored_after_saves() {
        // A new number per call keeps a second call from being satisfied by the first one's save:
        // it waits for 2 while the last stored document may still hold 1.
        const int marker = ++markers;
        host.config().update([&](Json& document) { document["test"]["marker"] = marker; });
        commands.save_config_later("o marcador");
        EXPECT_TRUE(eventually([&] {
            // A save without the marker reads as 0, which never matches because the first marker
            // is 1.
            const auto saved = host.saved();
            return !saved.empty() && saved.back().value("test", Json::object()).value("marker", 0) == marker;
        }));
        Json stored = host.saved().back();
        // Takes the helper's own section out again, so that an empty object means the tested
        // action stored nothing.
        stored.erase("test");
        return stored;
    }
    int markers = 0;

    // The stored `player` section (saves run on the workers: read it with `eventually`).
    Json saved_player() {
        // Gives null until something is saved. Indexing that null by key yields null again, so a
        // polling comparison with a real value simply fails and is retried.
        auto saved = host.saved();
        return saved.empty() ? Json() : saved.back().value("player", Json());
    }

    // Members are built in this order whatever the initializer list says. The controller needs the
    // host, and the settings need the controller, player and media, so those have to come first;
    // destruction then runs the other way round.
    FakeCommandHost host;
    FakePlayerControls player;
    FakeMediaProvider media;
    CommandController commands;
    QuickSettings settings;
};

}  // namespace

TEST(QuickSettings, MenuShowsTheUsersContextAndTheProfilesOptions) {
    QuickBot plain;
    EXPECT_EQ(plain.send({"menu"}), quick_menu({}));

    QuickBot stored(
        Json{{"services", {{"last_service", "youtube_music"}}},
             {"player", {{"repeat_collection", true}, {"shuffle", true}, {"play_full_search_results", false}}}});
    // The command word matches in capitals and with text after it. The type reads "Músicas"
    // because the stored service is YouTube Music and no type has been chosen.
    EXPECT_EQ(stored.send({"MENU qualquer coisa"}),
              quick_menu({"YouTube Music", "Músicas", "ativado", "ativado", "desativado"}));
    // Opening the menu must not store anything. Polling cannot prove that a save did not happen,
    // hence the marker save, which flushes whatever was noted before it.
    EXPECT_EQ(stored.stored_after_saves(), Json::object());
}

TEST(QuickSettings, ServiceMenuOffersSpotifyOnlyWhenAvailable) {
    const std::string title =
        "Serviço de pesquisa atual: YouTube. Escolha o serviço que será usado nas próximas pesquisas:";
    QuickBot with(Json::object(), true);
    // The way back is the last entry, so its number depends on the provider: 4 here, but 3 when
    // Spotify is not offered.
    EXPECT_EQ(with.send({"menu", "1"}),
              quick_menu_text(title, {"Usar YouTube", "Usar YouTube Music", "Usar Spotify", BACK}));

    // A Spotify user on a profile without Spotify is moved to YouTube as the menu opens, and it is kept.
    QuickBot without(Json{{"services", {{"last_service", "spotify"}}}}, false);
    EXPECT_EQ(without.send({"menu", "1"}), quick_menu_text(title, {"Usar YouTube", "Usar YouTube Music", BACK}));
    EXPECT_EQ(without.commands.context(1).service, "youtube");
    // The save happens on a worker. Stopping the test here if it never comes keeps `back()` below
    // from being called on an empty vector.
    ASSERT_TRUE(eventually([&] { return !without.host.saved().empty(); }));
    EXPECT_EQ(without.host.saved().back()["services"]["last_service"], "youtube");
}

TEST(QuickSettings, ChoosingAServiceSavesItAndShowsTheMenuAgain) {
    struct Case {
        bool spotify_at_choice;
        const char* choice;
        std::string confirmation;
        std::string service;  // label, and the value saved
        const char* saved;
    };
    const std::vector<Case> cases{
        {true, "2", "Serviço selecionado: YouTube Music.", "YouTube Music", "youtube_music"},
        {true, "3", "Serviço selecionado: Spotify.", "Spotify", "spotify"},
        // Spotify went away while the menu was open.
        {false, "3", "Spotify indisponível no momento. O último serviço disponível foi selecionado.", "YouTube",
         "youtube"},
    };
    for (const Case& c : cases) {
        // Starting from YouTube Music rather than the default makes the fallback in the third case
        // visible as a real change to YouTube.
        QuickBot bot(Json{{"services", {{"last_service", "youtube_music"}}}}, true);
        bot.send({"menu", "1"});
        // Changed after the menu was shown, so "3" must still mean the Spotify entry the user saw.
        // In a menu built now, without Spotify, 3 would be the way back.
        bot.media.spotify = c.spotify_at_choice;
        Shown shown;
        shown.service = c.service;
        // No type was picked for the service, so the menu shows the first type of the new one.
        shown.type = c.service == "YouTube" ? "Vídeos" : "Músicas";
        EXPECT_EQ(bot.send({c.choice}), c.confirmation + "\n\n" + quick_menu(shown)) << c.choice;
        EXPECT_EQ(bot.commands.context(1).service, c.saved);
        // The configuration in memory is already updated when the reply arrives, so no wait is
        // needed. The block after the loop covers the way to the stored document.
        EXPECT_EQ(bot.host.config().section("services").text("last_service"), c.saved);
    }
    QuickBot bot(Json::object(), true);
    bot.send({"menu", "1", "3"});
    ASSERT_TRUE(eventually([&] { return !bot.host.saved().empty(); }));
    EXPECT_EQ(bot.host.saved().back()["services"]["last_service"], "spotify");
}

TEST(QuickSettings, TypeMenuListsTheServicesTypes) {
    struct Case {
        const char* service;
        std::string title_type;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases{
        {"youtube", "Vídeos", {"Pesquisar vídeos", "Pesquisar playlists", "Pesquisar canais", BACK}},
        {"youtube_music", "Músicas", {"Pesquisar músicas", BACK}},
        {"spotify",
         "Músicas",
         {"Pesquisar músicas", "Pesquisar artistas", "Pesquisar álbuns", "Pesquisar playlists", "Pesquisar podcasts",
          "Pesquisar episódios", BACK}},
    };
    // Spotify is available in every case, so the lists differ by service alone. Their lengths also
    // move the way back: 4 for YouTube, 2 for YouTube Music, 7 for Spotify.
    for (const Case& c : cases) {
        QuickBot bot(Json{{"services", {{"last_service", c.service}}}}, true);
        EXPECT_EQ(bot.send({"menu", "2"}), quick_menu_text("Tipo de pesquisa atual: " + c.title_type +
                                                               ". Escolha o tipo usado nas próximas pesquisas:",
                                                           c.entries))
            << c.service;
    }
}

TEST(QuickSettings, ChoosingATypeKeepsItInMemoryOnly) {
    QuickBot bot;
    Shown shown;
    shown.type = "Playlists";
    // The first 2 opens the type menu and the second picks its second entry, playlists. The reply
    // joins the confirmation and the refreshed quick menu with a blank line.
    EXPECT_EQ(bot.send({"menu", "2", "2"}), "Tipo de pesquisa selecionado: Playlists.\n\n" + quick_menu(shown));
    EXPECT_EQ(bot.commands.context(1).type_for("youtube"), "playlist");
    EXPECT_EQ(bot.stored_after_saves(), Json::object());

    // The type menu's title names the current type; an unknown type reads as the first one.
    bot.commands.set_search_type(1, "youtube", "nothing");
    EXPECT_TRUE(bot.send({"menu", "2"}).starts_with("Tipo de pesquisa atual: Vídeos. "));
}

TEST(QuickSettings, PlayerOptionTogglesSaveAndReachThePlayer) {
    struct Case {
        const char* choice;
        const char* key;
        std::string confirmation;
        Shown shown;
        bool saved;
    };
    Shown shuffled;
    shuffled.shuffle = "ativado";
    Shown stopping;
    stopping.auto_continue = "desativado";
    const std::vector<Case> cases{
        {"4", "shuffle", "Modo aleatório: ativado.", shuffled, true},
        {"5", "play_full_search_results", "Reprodução automática dos resultados: desativado.", stopping, false},
    };
    for (const Case& c : cases) {
        QuickBot bot;
        // An absent key reads as the menu shows it (only continuing through results is on by default).
        bot.host.config().section("player").erase(c.key);
        EXPECT_EQ(bot.send({"menu", c.choice}), c.confirmation + "\n\n" + quick_menu(c.shown)) << c.key;
        // Comparing the complete list shows that one toggle sends the player exactly one option,
        // under the same key as in the configuration.
        EXPECT_EQ(bot.player.options(), (std::vector<std::pair<std::string, Json>>{{c.key, c.saved}})) << c.key;
        EXPECT_TRUE(eventually([&] { return bot.saved_player()[c.key] == c.saved; })) << c.key;
    }
}

TEST(QuickSettings, RepetitionAlwaysSwitchesContinuousPlaybackOn) {
    // Continuous playback starts off, so that the test can see it switched on even by the choice
    // that turns repetition off.
    QuickBot bot(Json{{"player", {{"repeat_collection", true}, {"continuous_playback", false}}}});
    Shown repeating;
    repeating.repeat = "ativado";
    const std::string repeat_menu =
        quick_menu_text("Repetição atual: ativado. Escolha como o bot deve repetir a reprodução:",
                        {"Desativar repetição", "Repetição em item individual: repetir o mesmo item", BACK});
    EXPECT_EQ(bot.send({"menu", "3"}), repeat_menu);
    // Here 3 is the way back from the repeat menu, so the quick menu comes without a confirmation.
    // That leaves it open, which is why the next texts start with "3" and not with "menu".
    EXPECT_EQ(bot.send({"3"}), quick_menu(repeating));

    EXPECT_EQ(bot.send({"3", "1"}), "Modo de repetição: desativado.\n\n" + quick_menu({}));
    // The order counts in this comparison: the player gets continuous playback first and the
    // repetition change second.
    EXPECT_EQ(bot.player.options(),
              (std::vector<std::pair<std::string, Json>>{{"continuous_playback", true}, {"repeat_collection", false}}));
    // The whole section is compared, so default player options must not slip into what is stored.
    EXPECT_TRUE(eventually(
        [&] { return bot.saved_player() == Json{{"continuous_playback", true}, {"repeat_collection", false}}; }));

    // The same two digits now do the opposite, because the first entry of the repeat menu toggles
    // the current state.
    EXPECT_EQ(bot.send({"3", "1"}), "Modo de repetição: ativado.\n\n" + quick_menu(repeating));
    EXPECT_TRUE(eventually([&] { return bot.saved_player()["repeat_collection"] == true; }));
}

TEST(QuickSettings, IndividualRepetitionAlternates) {
    QuickBot bot;
    const std::vector<std::pair<std::string, std::string>> steps{
        {"results_list", "continuar e repetir a lista de resultados"}, {"same_video", "repetir o mesmo item"}};
    // Both steps use one bot: the mode starts as repeating the same item, the first choice moves
    // it to the results list and the second brings it back. The menu's repetition line stays off,
    // since this mode is a separate option.
    for (const auto& [mode, text] : steps) {
        EXPECT_EQ(bot.send({"menu", "3", "2"}), "Repetição em item individual: " + text + ".\n\n" + quick_menu({}));
        // The player's record keeps growing over the steps, so only its last entry belongs to the
        // current one.
        EXPECT_EQ(bot.player.options().back(), std::make_pair(std::string("repeat_individual_mode"), Json(mode)));
        EXPECT_TRUE(eventually([&] { return bot.saved_player()["repeat_individual_mode"] == mode; })) << mode;
    }
    // After two steps the mode is back at the same item, so it is set directly to see the other
    // wording in the menu. With list repetition off, the first entry offers to switch it on.
    bot.host.config().section("player").set("repeat_individual_mode", "results_list");
    EXPECT_EQ(bot.send({"menu", "3"}),
              quick_menu_text("Repetição atual: desativado. Escolha como o bot deve repetir a reprodução:",
                              {"Ativar repetição",
                               "Repetição em item individual: continuar e repetir a lista de resultados", BACK}));
}

TEST(QuickSettings, BackEntriesReturnToTheQuickMenu) {
    // Service menu without Spotify, YouTube's type menu, repeat menu: the way back is the last entry.
    for (const auto& [menu, back] : std::vector<std::pair<const char*, const char*>>{{"1", "3"}, {"2", "4"}, {"3", "3"}}) {
        QuickBot bot;
        EXPECT_EQ(bot.send({"menu", menu, back}), quick_menu({})) << menu;
        // Opening a submenu and leaving it again must store nothing.
        EXPECT_EQ(bot.stored_after_saves(), Json::object()) << menu;
    }
}
