/*
 * Drives a supervisor together with a bot it has started, and checks that a settings change ends
 * up the same in the stored profile, in the bot's own document and in what the supervisor shows.
 * The tests that run a bot create the profile, build the supervisor, start the profile and wait
 * until the bot runs before they change anything. Changes then come from either side: as
 * supervisor calls, or as events and document edits made on the bot. Storing can happen later than
 * the event that caused it, so flush_events() or stop() goes before reads that depend on it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "profiles/supervisor_fixture.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::config::Json;
using SupervisorTest = velmora::testing::SupervisorTest;

TEST_F(SupervisorTest, ChannelChangeIsSavedOnlyWhenTheAskedChannelIsJoined) {
    std::string id = create("Canal");
    make_supervisor();
    // The profile exists but no bot is running, so the request is turned down with false; an
    // unknown id throws instead.
    EXPECT_FALSE(supervisor->join_channel(id, 5, "x"));
    supervisor->start(id);
    auto bot = bot_of(id);
    ASSERT_TRUE(bot->wait_running());
    ASSERT_TRUE(wait_state(id, "Conectando"));

    // True means only that the request reached the bot. The channel is saved later, when a
    // "joined" event names the same channel id.
    ASSERT_TRUE(supervisor->join_channel(id, 5, "segredo"));
    EXPECT_EQ(bot->joins(), std::vector<int>{5});
    // A reconnect into the old channel is not the change that was asked for.
    bot->emit("joined", {{"channel_id", 1}, {"path", "/"}});
    ASSERT_TRUE(supervisor->flush_events());  // the settings writer stores it off the bot's loop
    EXPECT_EQ(store->config(id).section("teamtalk").get("channel"), "/");
    bot->emit("joined", {{"channel_id", 5}, {"path", "/Musica/"}});
    ASSERT_TRUE(supervisor->flush_events());
    auto stored = store->config(id).section("teamtalk");
    EXPECT_EQ(stored.get("channel"), "/Musica/");
    // The event carries no password, so the stored one must come from the request, held until the
    // join confirmed it.
    EXPECT_EQ(stored.get("channel_password"), "segredo");
    EXPECT_EQ(bot->config().section("teamtalk").get("channel"), "/Musica/");
    EXPECT_TRUE(bot->config().pending_changes().empty()) << "stored already; the bot's next save skips it";

    // A refused change is dropped: a later join of that channel stores nothing.
    ASSERT_TRUE(supervisor->join_channel(id, 7, "errada"));
    // The refusal has to clear the waiting request for channel 7. If it stayed, the next event
    // would match it and store "/Outra/".
    bot->refuse_join();
    bot->emit("joined", {{"channel_id", 7}, {"path", "/Outra/"}});
    ASSERT_TRUE(supervisor->flush_events());
    EXPECT_EQ(store->config(id).section("teamtalk").get("channel"), "/Musica/");
}

TEST_F(SupervisorTest, AChannelChangeThatFailsToSaveStaysNotedForTheBotsNextSave) {
    std::string id = create("Canal");
    make_supervisor();
    supervisor->start(id);
    auto bot = bot_of(id);
    ASSERT_TRUE(bot->wait_running());
    ASSERT_TRUE(supervisor->join_channel(id, 5, "segredo"));
    // The profile's row is gone underneath (another manager deleted it): the store refuses the change.
    store->delete_profile(id);
    bot->emit("joined", {{"channel_id", 5}, {"path", "/Musica/"}});
    ASSERT_TRUE(supervisor->flush_events());
    // The running session moved along, and the change is not taken for stored.
    EXPECT_EQ(bot->config().section("teamtalk").get("channel"), "/Musica/");
    const auto pending = bot->config().pending_changes();
    // Finds a change by section, key and value together, because a pending entry with an outdated
    // value would not do.
    const auto noted = [&](const char* key, const Json& value) {
        return std::any_of(pending.begin(), pending.end(), [&](const velmora::config::ConfigChange& change) {
            return change.section == "teamtalk" && change.key == key && change.value == value;
        });
    };
    // Both keys must stay pending, since the failed store took neither; marking them as saved
    // would make the bot's next save skip them.
    EXPECT_TRUE(noted("channel", "/Musica/"));
    EXPECT_TRUE(noted("channel_password", "segredo"));
    EXPECT_THAT(supervisor->snapshot(id).detail, HasSubstr("Não foi possível salvar o novo canal"));
}

TEST_F(SupervisorTest, MessageLinesFollowTheRunningBotsOwnDocument) {
    std::string id = create("Mensagens", true, {{"interaction", {{"log_messages", false}}}});
    make_supervisor();
    supervisor->start(id);
    auto bot = bot_of(id);
    ASSERT_TRUE(bot->wait_running());
    // The profile starts with log_messages off, so this line must not appear.
    bot->emit("message", "Recebida de Ana (ana) pelo privado: h");
    EXPECT_EQ(supervisor->snapshot(id).messages, "");

    supervisor->apply_setting(id, "interaction", "log_messages", true);
    EXPECT_EQ(bot->settings().back(), "interaction.log_messages=true");
    // The database says otherwise (another manager wrote it); the running bot's document rules.
    store->update_settings(id, {{"interaction", "log_messages", false}});
    bot->emit("message", "Recebida de Ana (ana) pelo privado: p");
    EXPECT_THAT(supervisor->snapshot(id).messages, HasSubstr("Recebida de Ana (ana) pelo privado: p"));

    // The edit goes straight to the bot's document, without a supervisor call, and must count from
    // the very next message. A flag copied when the bot started would still let it through.
    bot->config().section("interaction").set("log_messages", false);  // changed by the bot itself
    bot->emit("message", "Recebida de Ana (ana) pelo privado: q");
    EXPECT_THAT(supervisor->snapshot(id).messages, Not(HasSubstr("privado: q")));

    supervisor->stop(id);  // drains the journal
    // Of the three messages, h and q came while the setting was off. Only p is journaled, so the
    // setting rules the stored rows as well as the shown text.
    EXPECT_EQ(events(id, "message"), std::vector<std::string>{"Recebida de Ana (ana) pelo privado: p"});
    EXPECT_THAT(events(id, "detail"), Contains("Perfil desligado."));
}

TEST_F(SupervisorTest, PrivateServerNoticesAreStoredButNeverShown) {
    std::string id = create("Avisos");
    make_supervisor();
    supervisor->start(id);
    auto bot = bot_of(id);
    ASSERT_TRUE(bot->wait_running());
    // The flag tells whether the text may be shown. A notice is hidden only when it both names the
    // service and reports a problem with it; the last two rows each meet just one of these
    // conditions.
    const std::pair<const char*, bool> texts[] = {
        {"Não foi possível conectar ao servidor da Velmora.", false},
        {"Velmora server indisponivel", false},
        {"Servidor Velmora desativado.", false},
        {"Servidor da Velmora respondeu.", true},        // no problem named
        {"Não foi possível conectar ao TeamTalk.", true},  // not about the service
    };
    for (const auto& [text, shown] : texts) bot->emit("status", text);
    ASSERT_TRUE(supervisor->flush_events());
    const auto snap = supervisor->snapshot(id);
    const auto stored = events(id, "detail");
    for (const auto& [text, shown] : texts) {
        // Comparing the search result with the flag covers both directions: hidden texts must be
        // absent, and ordinary ones must be present.
        EXPECT_EQ(snap.detail.find(text) != std::string::npos, shown) << text;
        EXPECT_EQ(snap.general.find(text) != std::string::npos, shown) << text;
        // Hiding affects the display alone, so every text is expected in the journal, including
        // the three that are not shown.
        EXPECT_THAT(stored, Contains(text));
    }
}

TEST_F(SupervisorTest, LiveSettingsReachTheStoreTheBotAndTheRecord) {
    std::string id = create("Ajustes");
    make_supervisor();
    supervisor->start(id);
    auto bot = bot_of(id);
    ASSERT_TRUE(bot->wait_running());

    supervisor->apply_setting(id, "player", "maximum_volume", 80);
    EXPECT_EQ(store->config(id).section("player").integer("maximum_volume", 0), 80);
    EXPECT_EQ(bot->config().section("player").integer("maximum_volume", 0), 80);
    EXPECT_EQ(bot->settings().back(), "player.maximum_volume=80");

    // This key lives in the document but also drives the enabled flag of the profile's row, and
    // the supervisor's own record has to follow without a restart.
    supervisor->apply_setting(id, "profile", "auto_start", false);
    EXPECT_FALSE(store->get(id)->enabled);
    EXPECT_FALSE(profile(id).enabled);

    // The name is trimmed before it is used anywhere, and the unknown key "other" does not reach
    // the bot: the identity it receives holds just the nickname and the gender.
    supervisor->apply_live_identity(id, {{"nickname", " Novo Nome "}, {"gender", "female"}, {"other", 1}});
    EXPECT_EQ(store->get(id)->name, "Novo Nome");
    EXPECT_EQ(profile(id).name, "Novo Nome");
    EXPECT_EQ(bot->identity(), (Json{{"nickname", "Novo Nome"}, {"gender", "female"}}));
    EXPECT_EQ(bot->config().section("teamtalk").get("gender"), "female");
    EXPECT_EQ(store->config(id).section("teamtalk").get("nickname"), "Novo Nome");
    // A blank nickname keeps the old one.
    supervisor->apply_live_identity(id, {{"nickname", "  "}, {"status_message", "Ouvindo"}});
    EXPECT_EQ(store->get(id)->name, "Novo Nome");
    EXPECT_EQ(store->config(id).section("teamtalk").get("status_message"), "Ouvindo");
    // The supervisor has already stored these values. Left pending, they would be written again by
    // the bot's next save and could undo a newer change.
    EXPECT_TRUE(bot->config().pending_changes().empty());

    // With an id, the profile's own text is cleared; with no id, the general text that snapshot()
    // returns without a profile.
    supervisor->clear(id, "detail");
    EXPECT_EQ(supervisor->snapshot(id).detail, "");
    supervisor->clear(std::nullopt, "general");
    EXPECT_EQ(supervisor->snapshot().general, "");
}

TEST_F(SupervisorTest, ChangesFromTheManagerAndFromTheBotDoNotUndoEachOther) {
    std::string id = create("Dois Lados");
    make_supervisor();
    supervisor->start(id);
    auto bot = bot_of(id);
    ASSERT_TRUE(bot->wait_running());
    auto held = store->config(id);  // a manager's copy, taken before the changes below

    supervisor->apply_setting(id, "player", "seek_step", 17);
    bot->config().section("services").set("last_service", "spotify");  // a chat command
    bot->config().save();
    // `held` was read before seek_step became 17. Its save must write only default_volume, because
    // writing the whole document would put the old seek_step back and lose the bot's last_service.
    held.section("player").set("default_volume", 33);
    held.save();
    supervisor->apply_live_identity(id, {{"status_message", "No ar"}});

    auto stored = store->config(id);
    EXPECT_EQ(stored.section("player").integer("seek_step", 0), 17);
    EXPECT_EQ(stored.section("services").text("last_service"), "spotify");
    EXPECT_EQ(stored.section("player").integer("default_volume", 0), 33);
    EXPECT_EQ(stored.section("teamtalk").text("status_message"), "No ar");
}

// All three calls report an unknown profile by throwing, so a caller can tell it from a known
// profile whose bot is not running.
TEST_F(SupervisorTest, SettingsOfUnknownProfilesFail) {
    make_supervisor();
    EXPECT_THROW(supervisor->apply_setting("nao-existe", "player", "seek_step", 1), velmora::config::MissingKeyError);
    EXPECT_THROW(supervisor->apply_live_identity("nao-existe", {{"gender", "male"}}),
                 velmora::config::MissingKeyError);
    EXPECT_THROW(supervisor->join_channel("nao-existe", 1, ""), velmora::config::MissingKeyError);
}

}  // namespace
