// Every chat command word with odd arguments, through the real dispatcher and the real parsing of every
// command family (media, queue, favorites, quick settings, player) over stand-in search and player: no text
// ends the process, none fails as an unexpected error (the error event), and the bot still answers afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/list_commands.h"
#include "commands/player_commands.h"
#include "commands/quick_settings.h"
#include "lists/favorites_store.h"
#include "lists/media_queue_store.h"
#include "media_fixture.h"
#include "storage/bot_database.h"
#include "support/temp_dir.h"

namespace {

using velmora::testing::chat_user;
using velmora::testing::eventually;
using velmora::testing::media_item;
using velmora::testing::media_rows;
using velmora::testing::MediaFixture;
using velmora::testing::TempDir;
using velmora::config::Json;

// Every command word and, for the families that read one, each of their sub-words.
const std::vector<std::string> WORDS{
    "h",         "help",          "menu",         "p",           "play",          "s",         "stop",
    "n",         "next",          "b",            "back",        "sf",            "sb",        "v",
    "volume",    "timer",         "info",         "random",      "rand",          "dl",        "download",
    "update",    "q",             "queue",        "q remover",   "q mover",       "q remove",  "f",
    "favoritos", "f add",         "f adicionar",  "f remove",    "f remover",     "f tocar",   "f play",
    "f buscar",  "f pesquisar",   "favoritos tocar", "/f tocar", "F TOCAR",
};

// What follows a word: nothing, and values that parsers get wrong.
const std::vector<std::string> ARGUMENTS{
    "",   "0",    "-1",   "abc", "99999999999999999999999999", "1e400", "-1e400", "nan", "inf", "+", "-",
    "1 2", "2 1 9", "0 0", "+999999999999", "-0", "１", "á", "1.5", "\t", "1e-400",
};

struct StormBot : MediaFixture {
    StormBot() {
        database = std::make_shared<velmora::storage::BotDatabase>(dir / "velmora-bot.db");
        database->upsert_profile("perfil", "Perfil", Json::object());
        favorites = std::make_shared<velmora::lists::FavoritesStore>(dir / "favorites.json", "user", database, "perfil");
        queue = std::make_shared<velmora::lists::MediaQueueStore>("user");
        favorites->add("alice", media_item("Favorita"));
        queue->add("alice", media_item("Na fila"));
        provider.on_search = [](auto&&, auto&&, auto&&, int) { return media_rows(0, 3); };
        lists.emplace(commands, *media, favorites, queue);
        settings.emplace(commands, player, provider);
        player_commands.emplace(commands, player, *settings);
    }
    ~StormBot() {
        commands.close();
        player_commands.reset();
        settings.reset();
        lists.reset();
    }

    TempDir dir;
    std::shared_ptr<velmora::storage::BotDatabase> database;
    std::shared_ptr<velmora::lists::FavoritesStore> favorites;
    std::shared_ptr<velmora::lists::MediaQueueStore> queue;
    std::optional<velmora::commands::ListCommands> lists;
    std::optional<velmora::commands::QuickSettings> settings;
    std::optional<velmora::commands::PlayerCommands> player_commands;
};

TEST(CommandStorm, EveryWordWithOddArgumentsLeavesTheBotAnswering) {
    StormBot bot;
    const auto named = chat_user(1, "alice", "Alice");
    const auto unnamed = chat_user(2, "", "Sem Nome");
    for (const auto& word : WORDS) {
        for (const auto& argument : ARGUMENTS) {
            const std::string text = argument.empty() ? word : word + " " + argument;
            for (const auto& user : {named, unnamed}) {
                const std::size_t events_before = bot.host.events().size();
                bot.commands.handle(user, text);
                // Whatever it was, the bot still answers this user: a help request after it gets the help.
                // A menu a text opened (some open later, from a worker, even after an earlier text's help)
                // takes every user's texts first: its owner's "s" leaves it.
                bool helped = false;
                for (int attempt = 0; attempt < 50 && !helped; ++attempt) {
                    const std::size_t before = bot.host.replies().size();
                    for (const auto& owner : {named, unnamed}) bot.commands.handle(owner, "s");
                    bot.commands.handle(user, "h");
                    helped = eventually(
                        [&] {
                            const auto replies = bot.host.replies();
                            for (std::size_t i = before; i < replies.size(); ++i)
                                if (replies[i].user_id == user.id &&
                                    replies[i].text.starts_with("Ajuda do Velmora-bot:"))
                                    return true;
                            return false;
                        },
                        std::chrono::milliseconds(200));
                }
                ASSERT_TRUE(helped) << text;
                // No odd text went down the unexpected-failure path (a handler or worker that threw reports
                // the error event). A seek step that is no number answers the failure text by design,
                // without the event.
                const auto events = bot.host.events();
                for (std::size_t i = events_before; i < events.size(); ++i)
                    EXPECT_NE(events[i].kind, "error") << text << ": " << events[i].payload.dump();
            }
        }
    }
}

}  // namespace
