/*
 * Sends chat texts through the command controller and checks both what the player is asked to do
 * and what the user reads. The fake player records its calls as text such as "seek 10" and answers
 * with a string the test chooses, so a reply passed on from the player can be told from one the
 * commands wrote. Replies given before handle returns are collected by send. Next and back answer
 * from a worker and shuffle is saved on one, so those tests poll for the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_controller.h"
#include "commands/player_commands.h"
#include "commands/quick_settings.h"
#include "support/fake_command_host.h"
#include "support/fake_media.h"
#include "support/gate.h"

using velmora::commands::CommandController;
using velmora::commands::PlayerCommands;
using velmora::commands::QuickSettings;
using velmora::config::Json;
using velmora::teamtalk::TeamTalkUser;
using velmora::testing::eventually;
using velmora::testing::FakeCommandHost;
using velmora::testing::FakeMediaProvider;
using velmora::testing::FakePlayerControls;
using Reply = FakeCommandHost::Reply;

namespace {

constexpr const char* FAILED = "Não foi possível concluir esta ação.";
constexpr const char* UNKNOWN_COMMAND = "Comando desconhecido. Envie h ou help para conhecer os comandos disponíveis.";
constexpr const char* VOLUME_HELP = "Informe um volume em número, +10, -10, mudo, normal ou max.";

TeamTalkUser player_user(int id) {
    TeamTalkUser u;
    u.id = id;
    u.nickname = "Ana";
    return u;
}

struct PlayerBot {
    explicit PlayerBot(const Json& stored = Json::object(), PlayerCommands::InfoSource downloads = {})
        : host(stored),
          commands(host),
          settings(commands, player, media),
          player_commands(commands, player, settings, std::move(downloads)) {}

    // Sends `text` and returns the replies it got at once.
    std::vector<std::string> send(const std::string& text) {
        commands.handle(player_user(1), text);
        std::vector<std::string> texts;
        // Taking the replies empties the host's list, so a later send on the same bot returns only
        // its own.
        for (auto& reply : host.take_replies()) texts.push_back(reply.text);
        return texts;
    }

    // Members are built in this order, and it has to stay so: the controller needs the host, the
    // settings need the controller and both fakes, and the player commands need the settings.
    // Destruction runs backwards, so nothing outlives what it was given.
    FakeCommandHost host;
    FakePlayerControls player;
    FakeMediaProvider media;
    CommandController commands;
    QuickSettings settings;
    PlayerCommands player_commands;
};

}  // namespace

TEST(PlayerCommands, VolumeArguments) {
    struct Case {
        const char* text;
        int current;
        const char* control;  // what the player is asked; empty: nothing
        const char* reply;    // expected reply when the player is not asked
    };
    // A signed number is a step from the current volume: at 45, +10 asks for 55. The upper end is
    // cut to the maximum before the player is asked, while a negative result is passed on, such as
    // 45 - 60 = -15, down to the -100 an overlong step ends at.
    const std::vector<Case> cases{
        {"v", 50, "", "Volume: 50%."},
        {"volume", 73, "", "Volume: 73%."},
        {"v +10", 45, "change_volume 55", ""},
        {"v -60", 45, "change_volume -15", ""},  // the player raises it to 0
        {"V 30", 45, "change_volume 30", ""},
        {"v 007", 45, "change_volume 7", ""},
        {"v mudo", 45, "change_volume 0", ""},
        {"v baixo", 45, "change_volume 25", ""},
        {"v medio", 45, "change_volume 50", ""},
        {"v MÉDIO", 45, "change_volume 50", ""},
        {"v normal", 45, "change_volume 50", ""},
        {"v alto", 45, "change_volume 80", ""},
        {"v max", 45, "change_volume 100", ""},
        {"v Máximo", 45, "change_volume 100", ""},
        {"v ma\xCC\x81ximo", 45, "change_volume 100", ""},  // decomposed accent
        {"v maximo", 45, "change_volume 100", ""},
        // Numbers past the maximum ask for the maximum; overlong ones never overflow.
        {"v 150", 45, "change_volume 100", ""},
        {"v 99999999999999999999", 45, "change_volume 100", ""},
        {"v +999999999999999999999", 45, "change_volume 100", ""},
        {"v -99999999999999999999999999999999999999", 45, "change_volume -100", ""},
        {"v meio", 45, "", VOLUME_HELP},
        {"v +", 45, "", VOLUME_HELP},
        {"v -", 45, "", VOLUME_HELP},
        {"v +-5", 45, "", VOLUME_HELP},
        {"v 5.5", 45, "", VOLUME_HELP},
        {"v 1e3", 45, "", VOLUME_HELP},
        {"v 10 20", 45, "", VOLUME_HELP},
        {"v \xD9\xA3", 45, "", VOLUME_HELP},  // an Arabic-Indic three is no ASCII digit
    };
    for (const Case& c : cases) {
        PlayerBot bot;
        bot.player.current_volume = c.current;
        // A text the commands do not write themselves, so seeing it in the replies proves that it
        // came from the player.
        bot.player.answer = "Volume alterado.";
        const std::vector<std::string> replies = bot.send(c.text);
        // Tests the first character, which is the terminating zero for an empty string. In these
        // rows the reply field is not used.
        if (*c.control) {
            EXPECT_EQ(bot.player.controls(), std::vector<std::string>{c.control}) << c.text;
            EXPECT_EQ(replies, std::vector<std::string>{"Volume alterado."}) << c.text;
        } else {
            EXPECT_TRUE(bot.player.controls().empty()) << c.text;
            EXPECT_EQ(replies, std::vector<std::string>{c.reply}) << c.text;
        }
    }
}

// The word stands for the stored default, here 35, and not for a fixed 50. It is still held to the
// player's maximum, so with a maximum of 30 the same command asks for 30.
TEST(PlayerCommands, NormalVolumeIsTheProfilesDefaultVolume) {
    PlayerBot bot(Json{{"player", {{"default_volume", 35}}}});
    bot.send("v normal");
    bot.player.max_volume = 30;
    bot.send("v normal");
    EXPECT_EQ(bot.player.controls(), (std::vector<std::string>{"change_volume 35", "change_volume 30"}));
}

// sf passes the number with its own sign and sb turns it round, so "sf -5" seeks backwards like
// "sb 5" would. The limit of 86400 is itself allowed and 86400.5 is refused. Exponents are read,
// while a decimal comma, hexadecimal and words for infinity are not.
TEST(PlayerCommands, SeekSteps) {
    struct Case {
        const char* text;
        const char* control;  // empty: the command fails and the player is not asked
    };
    const std::vector<Case> cases{
        {"sf", "seek 10"},        {"sb", "seek -10"},        {"sf 30", "seek 30"},
        {"sb 2.5", "seek -2.5"},  {"sf +5", "seek 5"},       {"sf -5", "seek -5"},
        {"sb .5", "seek -0.5"},   {"sf 86400", "seek 86400"}, {"SF 1e2", "seek 100"},
        {"sf abc", ""},           {"sf inf", ""},            {"sb -inf", ""},
        {"sf nan", ""},           {"sf infinity", ""},       {"sf 1e300", ""},
        {"sf 86400.5", ""},       {"sb 2,5", ""},            {"sf 10s", ""},
        {"sf +-5", ""},           {"sf 0x10", ""},           {"sf +", ""},
        {"sf 10 20", ""},
    };
    // A number of 400 digits is beyond the range of a double, so converting it overflows. It has
    // to end as a failed command, not as an infinite seek.
    std::string four_hundred_digits(400, '9');
    std::vector<Case> all = cases;
    // The cases hold bare pointers, so these strings need names and must live as long as the list.
    // Pointers into temporaries would dangle before the loop runs.
    const std::string huge_forward = "sf " + four_hundred_digits, huge_back = "sb -" + four_hundred_digits;
    all.push_back({huge_forward.c_str(), ""});
    all.push_back({huge_back.c_str(), ""});

    for (const Case& c : all) {
        PlayerBot bot;
        bot.player.answer = "Posição alterada.";
        const std::vector<std::string> replies = bot.send(c.text);
        if (*c.control) {
            EXPECT_EQ(bot.player.controls(), std::vector<std::string>{c.control}) << c.text;
            EXPECT_EQ(replies, std::vector<std::string>{"Posição alterada."}) << c.text;
        } else {
            EXPECT_TRUE(bot.player.controls().empty()) << c.text;
            // Unlike the volume command, a bad argument here gives the general failure text and no
            // help.
            EXPECT_EQ(replies, std::vector<std::string>{FAILED}) << c.text;
        }
    }
}

// The step is read from the player, and sb uses the same value negated.
TEST(PlayerCommands, SeekWithoutArgumentUsesThePlayersStep) {
    PlayerBot bot;
    bot.player.step = 25;
    bot.send("sf");
    bot.send("sb");
    EXPECT_EQ(bot.player.controls(), (std::vector<std::string>{"seek 25", "seek -25"}));
}

// No downloads source is given to these bots, so info consists of the player's text alone.
TEST(PlayerCommands, DirectControlsReplyThePlayersText) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"s", "stop"}, {"stop", "stop"}, {"timer", "time_status"}, {"info", "info_status"}, {"INFO", "info_status"}};
    for (const auto& [text, control] : cases) {
        PlayerBot bot;
        bot.player.answer = "Resposta do player.";
        EXPECT_EQ(bot.send(text), std::vector<std::string>{"Resposta do player."}) << text;
        EXPECT_EQ(bot.player.controls(), std::vector<std::string>{control}) << text;
    }
}

TEST(PlayerCommands, InfoJoinsTheDownloadsStatusAfterAnEmptyLine) {
    std::string downloads = "Downloads: nenhum.";
    // The string is captured by reference, so clearing it below changes what the next info sees.
    // An empty status also drops the blank line before it.
    PlayerBot bot(Json::object(), [&downloads] { return downloads; });
    bot.player.answer = "Tocando: Música.";
    EXPECT_EQ(bot.send("info"), std::vector<std::string>{"Tocando: Música.\n\nDownloads: nenhum."});
    downloads.clear();
    EXPECT_EQ(bot.send("info"), std::vector<std::string>{"Tocando: Música."});
}

TEST(PlayerCommands, NextAndBackAnswerFromTheWorkers) {
    for (const auto& [text, control] : std::vector<std::pair<std::string, std::string>>{
             {"n", "next"}, {"next", "next"}, {"b", "previous"}, {"back", "previous"}}) {
        PlayerBot bot;
        bot.player.answer = "Próxima faixa.";
        bot.commands.handle(player_user(1), text);
        // The reply may not be there yet when handle returns, so reading it with send could find
        // nothing.
        ASSERT_TRUE(eventually([&] { return !bot.host.replies().empty(); })) << text;
        EXPECT_EQ(bot.host.replies(), (std::vector<Reply>{{1, "Próxima faixa."}})) << text;
        EXPECT_EQ(bot.player.controls(), std::vector<std::string>{control}) << text;
    }
}

TEST(PlayerCommands, RandomTogglesShuffleAndSavesIt) {
    PlayerBot bot;
    EXPECT_EQ(bot.send("random"), std::vector<std::string>{"Modo aleatório: ativado."});
    EXPECT_EQ(bot.send("RAND"), std::vector<std::string>{"Modo aleatório: desativado."});
    const auto options = bot.player.options();
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0], std::make_pair(std::string("shuffle"), Json(true)));
    EXPECT_EQ(options[1], std::make_pair(std::string("shuffle"), Json(false)));
    // Saved on a worker, one save at a time, each with the value of its moment: the last holds the latest.
    ASSERT_TRUE(eventually([&] {
        const auto saved = bot.host.saved();
        return !saved.empty() && saved.back().value("player", Json::object()).value("shuffle", true) == false;
    }));
}

TEST(PlayerCommands, DownloadAndUpdateAreNotCommandsYet) {
    PlayerBot bot;
    for (const char* text : {"dl", "download", "update"})
        EXPECT_EQ(bot.send(text), std::vector<std::string>{UNKNOWN_COMMAND});
    // One bot receives all three texts, so this single check covers them together.
    EXPECT_TRUE(bot.player.controls().empty());
}
