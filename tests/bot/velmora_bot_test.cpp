#include "bot/bot_end_to_end.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;
using ::testing::HasSubstr;
using velmora::config::Json;

TEST_F(BotEndToEnd, StartsJoinsAndAnswersHelpAndUnknownCommandsPrivately) {
    std::string id = create_profile("Velmora");
    start_supervisor();
    supervisor->start_enabled();
    ASSERT_TRUE(wait_state(id, "Ligado")) << state(id);
    // The status text follows the `joined` event.
    server->wait_until([&] {
        return velmora::util::contains(supervisor->snapshot(id).detail, "Conectado e presente no canal /Sala/.");
    });
    auto snap = supervisor->snapshot(id);
    EXPECT_THAT(snap.detail, HasSubstr("Conectando ao servidor TeamTalk..."));
    EXPECT_THAT(snap.detail, HasSubstr("Conectado e presente no canal /Sala/."));
    EXPECT_EQ(snap.profiles.front().current_channel, "/Sala/");
    EXPECT_EQ(snap.profiles.front().server_name, "Servidor de teste");
    ASSERT_TRUE(supervisor->flush_events());  // monitor lines reach the database from a writer thread
    velmora::testing::SqliteProbe probe(dir / "velmora-bot.db");
    EXPECT_GT(probe.integer("SELECT COUNT(*) FROM ui_events WHERE profile_id='" + id + "' AND kind='detail'"), 2);

    int ana = user("Ana", "ana", "a", sala);
    int bruno = user("Bruno", "bruno", "b", outra);
    int bot_user = server->find_user("bot")->id;
    server->send_private(bruno, bot_user, "h");
    server->send_private(ana, bot_user, "h");
    const std::string help = velmora::commands::help_text(store->config(id), false);
    auto pieces = wait_received(ana, 2);
    server->wait_until([&] { return non_empty_lines(received(ana)).size() >= non_empty_lines({help}).size(); });
    pieces = received(ana);
    EXPECT_GT(pieces.size(), 1u);
    for (const auto& piece : pieces) EXPECT_LE(piece.size(), 480u);
    EXPECT_EQ(non_empty_lines(pieces), non_empty_lines({help}));

    server->send_private(ana, bot_user, "xyz");
    server->wait_until([&] { return received(ana).size() > pieces.size(); });
    EXPECT_EQ(received(ana).back(), "Comando desconhecido. Envie h ou help para conhecer os comandos disponíveis.");
    // The user in another channel got nothing; the attempt is only logged.
    EXPECT_TRUE(received(bruno).empty());
    EXPECT_THAT(supervisor->snapshot(id).messages, HasSubstr("Recebida de Ana (ana) pelo privado: xyz"));
}

TEST_F(BotEndToEnd, ChannelModeGreetsAnswersInTheChannelAndRejectsPrivateTexts) {
    std::string id = create_profile("Canalzinho", {{"mode", "channel"}, {"reject_private_when_channel", true}});
    start_supervisor();
    supervisor->start(id);
    ASSERT_TRUE(wait_state(id, "Ligado"));
    int ana = user("Ana", "ana", "a", sala);
    int bot_user = server->find_user("bot")->id;

    server->send_channel(ana, "@velmora");
    auto texts = wait_received(ana, 2);  // her own text echoed, then the greeting
    EXPECT_EQ(texts.back(),
              "Olá! Eu sou o Canalzinho. Para falar comigo aqui no canal, comece sua mensagem com @velmora. Exemplo: "
              "@velmora p nome da música. Para ver todos os comandos, envie h ou help.");

    size_t before = received(ana).size();
    server->send_private(ana, bot_user, "p música");
    server->wait_until([&] { return received(ana).size() > before; });
    auto last = server->texts_received_by(ana).back();
    EXPECT_EQ(last.type, velmora::teamtalk::sdk::TextMsgType::user);
    EXPECT_THAT(last.message, HasSubstr("Agora estou atendendo pelo chat do canal."));

    before = received(ana).size();
    server->send_channel(ana, "@VELMORA h");
    EXPECT_TRUE(server->wait_until([&] {
        auto all = server->texts_received_by(ana);
        return std::any_of(all.begin() + static_cast<long>(before), all.end(), [](const auto& t) {
            return t.type == velmora::teamtalk::sdk::TextMsgType::channel &&
                   velmora::util::contains(t.message, "Ajuda do Velmora-bot:");
        });
    }));

    // A private help puts Ana's answers in private; her next channel text brings them back to the channel.
    const auto last_of_type = [&](velmora::teamtalk::sdk::TextMsgType type, const std::string& text, size_t from) {
        return server->wait_until([&] {
            auto all = server->texts_received_by(ana);
            return std::any_of(all.begin() + static_cast<long>(from), all.end(),
                               [&](const auto& t) { return t.type == type && t.message == text; });
        });
    };
    const std::string unknown = "Comando desconhecido. Envie h ou help para conhecer os comandos disponíveis.";
    before = received(ana).size();
    server->send_private(ana, bot_user, "h");
    server->send_private(ana, bot_user, "h xyz");  // help words are answered privately now
    ASSERT_TRUE(server->wait_until([&] {
        auto all = server->texts_received_by(ana);
        return std::count_if(all.begin() + static_cast<long>(before), all.end(), [](const auto& t) {
                   return t.type == velmora::teamtalk::sdk::TextMsgType::user &&
                          velmora::util::contains(t.message, "Ajuda do Velmora-bot:");
               }) == 2;
    }));
    before = received(ana).size();
    server->send_channel(ana, "@velmora xyz");
    EXPECT_TRUE(last_of_type(velmora::teamtalk::sdk::TextMsgType::channel, unknown, before))
        << "the answer to a channel text goes to the channel again";
    for (const auto& t : server->texts_received_by(ana))
        EXPECT_FALSE(t.type == velmora::teamtalk::sdk::TextMsgType::user && t.message == unknown);
}

TEST_F(BotEndToEnd, MenusAreBusyForOthersPageJumpAndExpire) {
    std::string id = create_profile("Menus", {{"menu_timeout_seconds", 1}});
    bot_clock = std::make_shared<velmora::util::ManualClock>();
    start_supervisor();
    supervisor->start(id);
    ASSERT_TRUE(wait_state(id, "Ligado"));
    // The bot owns its commands: a handler holds it by plain pointer, as the real handlers do.
    VelmoraBot* velmora = bot().get();
    // A command that opens a long menu stands in for the search results of later features.
    velmora->commands().register_command({"lista"}, [velmora](const velmora::teamtalk::TeamTalkUser& who,
                                                              const std::string&) {
        std::vector<velmora::menus::MenuEntry> items;
        for (int i = 1; i <= 25; ++i) items.push_back("Item " + std::to_string(i));
        velmora->reply(who, velmora->menus().open(who.id, "Lista", items,
                                                   [](std::size_t index, const velmora::menus::MenuEntry&) {
                                                       return "Escolhido " + std::to_string(index + 1);
                                                   },
                                                   {who.nickname}));
    });
    int ana = user("Ana", "ana", "a", sala);
    int bruno = user("Bruno", "bruno", "b", sala);
    int bot_user = server->find_user("bot")->id;
    server->send_private(ana, bot_user, "lista");
    auto first = wait_received(ana, 1);
    EXPECT_THAT(first.front(), HasSubstr("Item 1"));
    server->send_private(bruno, bot_user, "h");
    EXPECT_EQ(wait_received(bruno, 1).front(), "Ocupado por Ana.");
    server->send_private(ana, bot_user, "0 3");
    auto page = wait_received(ana, 2).back();
    EXPECT_THAT(page, HasSubstr("Item 21"));
    // Unanswered for the shortest time-out (a setting of 1 counts as 5 seconds), the menu expires and its
    // owner is told.
    bot_clock->advance(5s);
    EXPECT_TRUE(server->wait_until([&] { return received(ana).back() == "Tempo esgotado. A operação foi cancelada."; }));
    server->send_private(bruno, bot_user, "xyz");
    EXPECT_EQ(wait_received(bruno, 2).back(),
              "Comando desconhecido. Envie h ou help para conhecer os comandos disponíveis.")
        << "with the menu gone, others are answered again";
}

TEST_F(BotEndToEnd, FailingHandlerAnswersAndReportsButTheProfileGoesOn) {
    std::string id = create_profile("Falhas");
    start_supervisor();
    supervisor->start(id);
    ASSERT_TRUE(wait_state(id, "Ligado"));
    bot()->commands().register_command({"quebra"}, [](const velmora::teamtalk::TeamTalkUser&, const std::string&) {
        throw std::runtime_error("defeito interno");
    });
    int ana = user("Ana", "ana", "a", sala);
    int bot_user = server->find_user("bot")->id;
    server->send_private(ana, bot_user, "quebra");
    EXPECT_EQ(wait_received(ana, 1).front(), "Não foi possível concluir esta ação.");
    EXPECT_THAT(supervisor->snapshot(id).detail, HasSubstr("Falha ao processar um comando recebido."));
    server->send_private(ana, bot_user, "xyz");
    EXPECT_EQ(wait_received(ana, 2).back(),
              "Comando desconhecido. Envie h ou help para conhecer os comandos disponíveis.");
    EXPECT_EQ(state(id), "Ligado");
}

TEST_F(BotEndToEnd, AdministratorsAreObeyedFromAnyChannelButStrangersOnlyInTheBotsChannel) {
    std::string id = create_profile("Admin");
    start_supervisor();
    supervisor->start(id);
    ASSERT_TRUE(wait_state(id, "Ligado"));
    int chefe = user("Chefe", "chefe", "c", outra);
    int loose = user("Solto", "ana", "a", 0);  // logged in, in no channel
    int bot_user = server->find_user("bot")->id;
    // The stranger writes first: its message is handled, and an answer to it would be sent, before the
    // administrator's answer, which comes through the same queue.
    server->send_private(loose, bot_user, "xyz");
    server->send_private(chefe, bot_user, "xyz");
    EXPECT_EQ(wait_received(chefe, 1).front(),
              "Comando desconhecido. Envie h ou help para conhecer os comandos disponíveis.");
    EXPECT_TRUE(received(loose).empty());
}

TEST_F(BotEndToEnd, StoppingAProfileEndsWorkStuckInAChildProgramAtOnce) {
    std::string id = create_profile("Lento");
    start_supervisor();
    supervisor->start(id);
    ASSERT_TRUE(wait_state(id, "Ligado"));
    VelmoraBot* velmora = bot().get();
    auto child_pid = std::make_shared<std::atomic<int>>(0);
    // Stands for a search or a download: a worker waits on a child program that takes a minute.
    velmora->commands().register_command({"lento"}, [velmora, child_pid](const velmora::teamtalk::TeamTalkUser& who,
                                                                         const std::string&) {
        velmora->reply(who, "Aguarde...");
        velmora->commands().submit_reply(who, "lento", [child_pid](std::stop_token stop) {
            velmora::util::Process child({.argv = {"sleep", "60"}});
            *child_pid = child.pid();
            child.wait({}, stop);
            return std::string("Pronto.");
        });
    });
    int ana = user("Ana", "ana", "a", sala);
    server->send_private(ana, server->find_user("bot")->id, "lento");
    EXPECT_EQ(wait_received(ana, 1).front(), "Aguarde...");
    ASSERT_TRUE(velmora::testing::eventually([&] { return child_pid->load() > 0; }));
    const int pid = child_pid->load();
    EXPECT_FALSE(velmora::testing::process_gone(pid));

    const auto before = std::chrono::steady_clock::now();
    supervisor->stop(id);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "the stop waited for the slow call";
    EXPECT_EQ(state(id), "Parado");
    EXPECT_TRUE(velmora::testing::process_gone(pid)) << "the child program outlived its bot";
    EXPECT_EQ(received(ana), std::vector<std::string>{"Aguarde..."});
}

TEST_F(BotEndToEnd, WatchdogMarksAProfileThatCannotEnterItsChannelButLeavesRetriesAlone) {
    server->set_channel_password(sala, "certa");
    std::string locked = create_profile("Trancado", {}, {{"startup_timeout_seconds", 1}, {"channel_password", "errada"}});
    std::string away = create_profile("Longe", {}, {{"tcp_port", velmora::testing::unique_local_port()},
                                                   {"startup_timeout_seconds", 1}});
    // The watchdogs run on a manual clock; the sessions keep real time.
    auto watchdog_clock = std::make_shared<velmora::util::ManualClock>();
    velmora::profiles::SupervisorOptions options;
    options.minimum_startup_timeout = 0.5;
    options.clock = watchdog_clock;
    start_supervisor(options);
    supervisor->start(locked);
    supervisor->start(away);
    // An unreachable server is reported by the session as a lost connection that it keeps retrying.
    ASSERT_TRUE(wait_state(away, "Reconectando", 10s)) << state(away);
    // Built and logging in: on a loaded machine the bot may still be under construction here, and a bot
    // built after the time-out starts over as "Conectando".
    ASSERT_TRUE(wait_state(locked, "Conectando", 10s)) << state(locked);
    // One timer waits for the locked profile's deadline; the retrying one's start is over, and so is its
    // watchdog.
    ASSERT_TRUE(watchdog_clock->wait_for_waiters(1));

    watchdog_clock->advance(1100ms);
    ASSERT_TRUE(wait_state(locked, "Erro", 10s)) << state(locked);
    EXPECT_THAT(supervisor->snapshot().general, HasSubstr("Trancado: inicialização TeamTalk não concluída."));
    // No watchdog is left, and the retrying profile was left alone.
    ASSERT_TRUE(velmora::testing::eventually([&] { return watchdog_clock->waiters() == 0; }));
    EXPECT_EQ(state(away), "Reconectando");
    supervisor->stop(away);
    EXPECT_EQ(state(away), "Parado");
}

}  // namespace

namespace {

// A sine tone as a WAV file.
TEST_F(BotEndToEnd, PlayerSendsAListAsOneStreamAndSuspendsAroundReconnects) {
    velmora::testing::LogCapture log;
    std::string id = create_profile("Velmora");
    start_supervisor();
    supervisor->start_enabled();
    ASSERT_TRUE(wait_state(id, "Ligado")) << state(id);
    std::vector<Json> items;
    for (int i = 0; i < 3; ++i) {
        const auto path = bot_tone(dir / ("t" + std::to_string(i) + ".wav"), 0.3);
        items.push_back({{"title", "Tom " + std::to_string(i)}, {"url", path}});
    }
    auto resolver = [](const Json& item) {
        return velmora::testing::stream({.url = item["url"].get<std::string>(), .duration = 0.3});
    };
    bot()->player().play_items(items, 0, resolver, resolver(items[0]));
    auto ended = [&] {
        auto audio = server->audio();
        return std::any_of(audio.begin(), audio.end(), [](const auto& e) { return e.end_of_stream; });
    };
    ASSERT_TRUE(server->wait_until(ended, 20s))
        << server->audio().size() << " blocks; player " << bot()->player().playback_snapshot().dump() << "\n"
        << log.text();
    const auto audio = server->audio();
    ASSERT_GT(audio.size(), 45u);
    // One stream: the same id, sample indexes without a gap across the three items, one end at the end.
    for (std::size_t i = 0; i + 1 < audio.size(); ++i) {
        EXPECT_FALSE(audio[i].end_of_stream) << i;
        EXPECT_EQ(audio[i].stream_id, audio[0].stream_id);
        EXPECT_EQ(audio[i].sample_index, i * 960) << i;
        EXPECT_EQ(audio[i].samples, 960);
    }
    EXPECT_TRUE(audio.back().end_of_stream);
    // A long item, then a lost connection: playback is suspended and picks up again after the rejoin.
    const auto long_path = bot_tone(dir / "long.wav", 8);
    bot()->player().play({{"title", "Longo"}, {"url", long_path}}, resolver({{"url", long_path}}));
    const std::size_t before = server->audio().size();
    ASSERT_TRUE(server->wait_until([&] { return server->audio().size() > before + 20; }));
    server->drop_connection(server->find_user("bot")->id);
    ASSERT_TRUE(server->wait_until([&] { return bot()->player().playback_snapshot()["paused"].get<bool>(); }));
    ASSERT_TRUE(server->wait_until([&] {
        auto snapshot = bot()->player().playback_snapshot();
        return !snapshot["paused"].get<bool>() && server->find_user("bot").has_value();
    }, 20s));
    const std::size_t rejoined = server->audio().size();
    ASSERT_TRUE(server->wait_until([&] { return server->audio().size() > rejoined + 10; }, 20s));
    const auto after = server->audio();
    // The new session numbers a fresh stream from index 0.
    auto first_new = std::find_if(after.begin() + static_cast<long>(before), after.end(),
                                  [](const auto& e) { return !e.end_of_stream && e.sample_index == 0; });
    ASSERT_NE(first_new, after.end());
}

// Paused by a user, then the connection drops and comes back: `p` plays again for real.
TEST_F(BotEndToEnd, PausedPlaybackPlaysAgainAfterAReconnectWhenAUserResumesIt) {
    std::string id = create_profile("Velmora");
    start_supervisor();
    supervisor->start_enabled();
    ASSERT_TRUE(wait_state(id, "Ligado")) << state(id);
    const int ana = user("Ana", "ana", "a", sala);
    const auto path = bot_tone(dir / "pausa.wav", 10);
    bot()->player().play({{"title", "Pausa"}, {"url", path}},
                         velmora::testing::stream({.url = path, .duration = 10}));
    ASSERT_TRUE(server->wait_until([&] { return server->audio().size() > 20; }));
    server->send_private(ana, server->find_user("bot")->id, "p");
    ASSERT_EQ(wait_received(ana, 1).back(), "Reprodução pausada.");
    server->drop_connection(server->find_user("bot")->id);
    ASSERT_TRUE(server->wait_until([&] { return state(id) != "Ligado"; }));
    ASSERT_TRUE(wait_state(id, "Ligado", std::chrono::seconds(20))) << state(id);
    ASSERT_TRUE(server->wait_until([&] { return server->find_user("bot").has_value(); }));
    const std::size_t before = server->audio().size();
    server->send_private(ana, server->find_user("bot")->id, "p");
    ASSERT_EQ(wait_received(ana, 2).back(), "Reprodução retomada.");
    // The listener's queue shows sound blocks again.
    EXPECT_TRUE(server->wait_until(
        [&] {
            const auto audio = server->audio();
            return std::count_if(audio.begin() + static_cast<long>(before), audio.end(),
                                 [](const auto& e) { return !e.end_of_stream; }) > 10;
        },
        std::chrono::seconds(20)))
        << bot()->player().playback_snapshot().dump();
}

}  // namespace
