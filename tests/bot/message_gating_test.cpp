/*
 * Checks which incoming texts a bot acts on, depending on its interaction mode, the activation
 * command, the sender and the channel. Each test builds a bot with make_bot and hands it texts
 * through on_message, without a connection. What gets through shows up in two records: the
 * arguments that reached a replaced "p" command and the message events the bot emitted. Both are
 * cleared before each text, so a test sees the effects of the latest one only.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot/velmora_bot.h"
#include "commands/command_controller.h"
#include "platform/app_paths.h"
#include "support/log_capture.h"

namespace {

using velmora::bot::BotParams;
using velmora::bot::VelmoraBot;
using velmora::config::BotConfig;
using velmora::config::Json;
using velmora::teamtalk::TeamTalkUser;

// A bot that never connects: gating and preparation are seen through the command it dispatches and the
// events it emits. The sender is an administrator, so the channel check lets it through.
class GatingTest : public ::testing::Test {
protected:
    // The interaction section varies between tests, while Ana as administrator and the nickname
    // Rádio, which the greeting quotes, stay the same.
    void make_bot(Json interaction) {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        BotConfig config = BotConfig::from_data(
            {{"interaction", interaction}, {"administration", {{"users", {"Ana"}}}}, {"teamtalk", {{"nickname", "Rádio"}}}});
        BotParams params{.config = config,
                         .runtime = {"linux", "x86_64", {}, {}},
                         .resource_folder = VELMORA_SOURCE_DIR,
                         .data_folder = VELMORA_SOURCE_DIR};
        params.on_event = [this](const std::string& kind, const Json& payload) {
            std::lock_guard lock(mutex);
            if (kind == "message") messages.push_back(payload.get<std::string>());
        };
        bot = std::make_shared<VelmoraBot>(params);
        // This handler takes the place of playback and only records the argument left after the
        // command name.
        bot->commands().register_command({"p"}, [this](const TeamTalkUser&, const std::string& argument) {
            std::lock_guard lock(mutex);
            dispatched.push_back(argument);
        });
    }
    // The bot is declared before the mutex and the vectors and so is destroyed after them; it has
    // to be closed here, while its callbacks can still use them.
    void TearDown() override {
        if (bot) bot->close();
    }

    std::string dispatched_after(const std::string& text, const std::string& source) {
        return dispatched_after(ana, text, source);
    }
    std::string dispatched_after(const TeamTalkUser& from, const std::string& text, const std::string& source) {
        {
            // Released before on_message is called: the handlers lock the same mutex, which is not
            // recursive, and would block if they ran on this thread.
            std::lock_guard lock(mutex);
            dispatched.clear();
            messages.clear();
        }
        bot->on_message(from, text, source);
        std::lock_guard lock(mutex);
        // Read as soon as on_message returns, with no wait, so the command has to have run by
        // then. "<nada>" means that no "p" command was dispatched.
        return dispatched.empty() ? "<nada>" : dispatched.front();
    }

    TeamTalkUser ana{7, "Ana", "ana", 1, 0};
    std::shared_ptr<VelmoraBot> bot;
    std::mutex mutex;
    std::vector<std::string> dispatched;
    std::vector<std::string> messages;
};

TEST_F(GatingTest, PrivateModeTakesOnlyPrivateTextsTrimmed) {
    make_bot({{"mode", "private"}});
    EXPECT_EQ(dispatched_after("  p música  ", "private"), "música");
    // The event carries the text already trimmed, but with the command name that the handler no
    // longer sees.
    EXPECT_EQ(messages.front(), "Recebida de Ana (ana) pelo privado: p música");
    EXPECT_EQ(dispatched_after("@velmora p música", "channel"), "<nada>");
    EXPECT_TRUE(messages.empty());
}

TEST_F(GatingTest, ChannelModeNeedsTheActivationCommand) {
    // The capital letter in the mode and the spaces around the activation command are deliberate:
    // both settings must work all the same.
    make_bot({{"mode", "Channel"}, {"channel_activation_command", " @velmora "}});
    // \xC2\xA0 is a no-break space in UTF-8. A hex escape runs on through every hex digit that
    // follows, so it ends here only because p is not one; a letter from a to f in that place would
    // be swallowed.
    const std::pair<const char*, const char*> cases[] = {
        {"@VELMORA p música", "música"},
        {"@velmora/p música", "música"},  // the dispatcher drops the slash
        {"@velmora\tp música", "música"},
        {"@velmora\xC2\xA0p música", "música"},  // any white space after the activation command
        {"@velmoraX p música", "<nada>"},
        {"olá", "<nada>"},
        {"p música", "<nada>"},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(dispatched_after(text, "channel"), expected) << text;
    // Without rejection a private text is taken as it is.
    EXPECT_EQ(dispatched_after("p música", "private"), "música");
}

TEST_F(GatingTest, BareActivationCommandGreets) {
    // No activation command is set here, so @velmora comes from the defaults.
    make_bot({{"mode", "channel"}});
    for (const char* text : {"@velmora", "  @Velmora   "}) {
        EXPECT_EQ(dispatched_after(text, "channel"), "<nada>") << text;
        // Two events without a dispatch: the received text, logged as a marker in place of what
        // was typed, and the greeting sent back.
        ASSERT_EQ(messages.size(), 2u) << text;
        EXPECT_EQ(messages[0], "Recebida de Ana (ana) pelo canal: __activation_greeting__");
        EXPECT_EQ(messages[1],
                  "Enviada para Ana: Olá! Eu sou o Rádio. Para falar comigo aqui no canal, comece sua mensagem com "
                  "@velmora. Exemplo: @velmora p nome da música. Para ver todos os comandos, envie h ou help.");
    }
}

TEST_F(GatingTest, RejectionInChannelModeKeepsHelpPrivate) {
    make_bot({{"mode", "channel"}, {"reject_private_when_channel", true}});
    EXPECT_EQ(dispatched_after("p música", "private"), "<nada>");
    EXPECT_TRUE(messages.empty()) << "the rejection text is sent without a message event";
    // "update" is not for this platform: rejected like any other text.
    EXPECT_EQ(dispatched_after("update", "private"), "<nada>");
    EXPECT_TRUE(messages.empty());
    // Help is let through despite the rejection, even with a slash and a space before it. The
    // return value is ignored because help is not the recorded "p" command.
    dispatched_after("/ h", "private");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Recebida de Ana (ana) pelo privado: / h");
    EXPECT_THAT(messages.back(), ::testing::StartsWith("Enviada para Ana: Ajuda do Velmora-bot:"));
}

TEST_F(GatingTest, OnlyAdministratorsPassWhileTheBotIsInNoChannel) {
    // This bot never connected: like a bot that is reconnecting or whose join was refused, it is in
    // channel 0, and so is a user outside every channel. That is no shared channel.
    make_bot({{"mode", "private"}});
    velmora::testing::LogCapture log;
    const TeamTalkUser stranger{8, "Bruno", "bruno", 1, 0};
    const TeamTalkUser stranger_in_a_channel{9, "Carla", "carla", 1, 5};
    // The name matches the administrator Ana although it differs in case and has spaces around it.
    const TeamTalkUser admin_in_no_channel{7, "Ana", " ANA ", 1, 0};
    EXPECT_EQ(dispatched_after(stranger, "p música", "private"), "<nada>");
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(log.count("Ignored message from user outside the bot channel: Bruno (bruno)"), 1u);
    // Channel 5 is not the bot's channel 0 either, so being in some channel does not help.
    EXPECT_EQ(dispatched_after(stranger_in_a_channel, "p música", "private"), "<nada>");
    EXPECT_EQ(dispatched_after(admin_in_no_channel, "p música", "private"), "música");
}

TEST_F(GatingTest, EmptyAnswersSendNothing) {
    make_bot({{"mode", "private"}});
    // Drops whatever events building the bot may have left, so that only the reply is judged.
    messages.clear();
    bot->reply(ana, "");
    EXPECT_TRUE(messages.empty());
}

}  // namespace
