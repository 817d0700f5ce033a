/*
 * Drives a real supervisor through the fixture's fake bots and judges it by the profile snapshots
 * it gives out. Start-up delays and time-outs run on a manual clock, so a test first waits until
 * the sleeping threads are parked on it and then advances it; a thread that parked after the move
 * would wait for time that has already been spent. Bots run on threads of their own, so what
 * follows from their work is polled with wait_state or eventually. What an emit causes is read at
 * once, because the event callback runs on the test's thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "profiles/supervisor_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::config::BotConfig;
using velmora::config::Json;
using velmora::profiles::SupervisorOptions;
using velmora::testing::eventually;
using SupervisorTest = velmora::testing::SupervisorTest;

TEST_F(SupervisorTest, EnabledProfilesStartTwoSecondsApartAndReportTheirState) {
    std::string a = create("Alfa"), b = create("Beta"), c = create("Gama"), off = create("Desligado", false);
    make_supervisor();
    supervisor->start_enabled();
    auto bot_a = bot_of(a);
    ASSERT_TRUE(bot_a);
    // Parked: the timer waiting for Alfa's watchdog and the sequence waiting for its next start.
    ASSERT_TRUE(clock->wait_for_waiters(2));
    EXPECT_EQ(built(b), 0u);
    // 1900 ms and then 100 ms make exactly two seconds, so the checks hold the delay from both
    // sides: no Beta at 1.9 s, a Beta at 2.0 s.
    clock->advance(1900ms);
    EXPECT_EQ(built(b), 0u) << "started before its two seconds";
    clock->advance(100ms);
    ASSERT_TRUE(bot_of(b));
    // Beta's start is complete once its line is there; the sequence then parks again beside the timer.
    ASSERT_TRUE(eventually([&] { return supervisor->snapshot(b).detail.find("Perfil iniciado.") != std::string::npos; }));
    ASSERT_TRUE(clock->wait_for_waiters(2));
    // Waiters and pending entries count different things: one timer thread sleeps on the clock for
    // both Alfa's and Beta's watchdogs, and the sequence is the other waiter.
    EXPECT_EQ(timer->pending(), 2u) << "one watchdog per start";
    EXPECT_EQ(built(c), 0u);
    clock->advance(2s);
    ASSERT_TRUE(bot_of(c));
    ASSERT_TRUE(bot_a->wait_running());
    EXPECT_TRUE(wait_state(a, "Conectando"));
    EXPECT_EQ(profile(off).state, "Parado");
    EXPECT_EQ(built(off), 0u);

    // Both events carry an empty string that the snapshot must not show as such: the nameless
    // server becomes "Servidor TeamTalk" and the root channel's empty path becomes "/".
    bot_a->emit("channels", {{"server_name", ""}, {"items", {{{"id", 1}, {"parent_id", 0}, {"name", "/"}, {"password", false}}}}});
    bot_a->emit("joined", {{"channel_id", 1}, {"path", ""}});
    auto snap = profile(a);
    EXPECT_EQ(snap.state, "Ligado");
    EXPECT_EQ(snap.current_channel, "/");
    EXPECT_EQ(snap.server_name, "Servidor TeamTalk");
    ASSERT_EQ(snap.channels.size(), 1u);
    // Losing the connection empties the channel list as well as changing the state. The status
    // line after it is enough to bring "Ligado" back, without a second "joined".
    bot_a->emit("connection_lost", nullptr);
    EXPECT_EQ(profile(a).state, "Reconectando");
    EXPECT_TRUE(profile(a).channels.empty());
    bot_a->emit("status", "Conectado e presente no canal /Sala/.");
    EXPECT_EQ(profile(a).state, "Ligado");

    auto full = supervisor->snapshot(a);
    EXPECT_THAT(full.general, HasSubstr("Alfa: Conectado e presente no canal /Sala/."));
    // The time stamp is matched by its shape alone, so the result does not depend on the hour of
    // the run.
    EXPECT_TRUE(std::regex_search(full.detail, std::regex(R"(\[\d{2}:\d{2}:\d{2}\] Perfil iniciado\.)")));

    // A disabled profile can still be started by hand.
    supervisor->start(off);
    ASSERT_TRUE(bot_of(off));
    supervisor->close();
    EXPECT_EQ(profile(a).state, "Parado");
    EXPECT_THAT(supervisor->snapshot(a).detail, HasSubstr("Perfil desligado."));
    // Recorded in the order they happened, drained by the close.
    EXPECT_THAT(events(a, "detail"),
                ::testing::ElementsAre("Perfil iniciado.", "Entrou no canal / (id 1).",
                                       "Conexão com o servidor TeamTalk perdida.",
                                       "Conectado e presente no canal /Sala/.", "Perfil desligado."));
}

TEST_F(SupervisorTest, WatchdogMarksAStartThatNeverReachesAChannel) {
    std::string slow = create("Lento", true, {{"teamtalk", {{"startup_timeout_seconds", 5}}}});  // counts as 20
    std::string quick = create("Rapido", true, {{"teamtalk", {{"startup_timeout_seconds", 30}}}});
    make_supervisor();
    supervisor->start(slow);
    supervisor->start(quick);
    ASSERT_TRUE(bot_of(slow)->wait_running());
    ASSERT_TRUE(bot_of(quick)->wait_running());
    ASSERT_TRUE(wait_state(slow, "Conectando"));
    // Only this profile joins a channel, which takes the pending watchdogs from two to one. The
    // other stays in "Conectando" and is the one that must time out.
    bot_of(quick)->emit("joined", {{"channel_id", 1}, {"path", "/"}});
    EXPECT_EQ(timer->pending(), 1u) << "the joined profile's watchdog ended with its start";
    ASSERT_TRUE(clock->wait_for_waiters(1));

    clock->advance(19900ms);
    EXPECT_EQ(profile(slow).state, "Conectando") << "fired before its time-out";
    clock->advance(100ms);
    // The watchdog fires on the timer's thread, so the new state may appear slightly after advance
    // returns and has to be waited for.
    EXPECT_TRUE(wait_state(slow, "Erro"));
    auto snap = supervisor->snapshot(slow);
    EXPECT_THAT(snap.general, HasSubstr("Lento: inicialização TeamTalk não concluída."));
    EXPECT_THAT(snap.detail, HasSubstr("O TeamTalk não concluiu a inicialização do perfil em 20 segundos."));

    // Nothing is left to wake up for; the joined profile was left alone.
    EXPECT_EQ(timer->pending(), 0u);
    ASSERT_TRUE(eventually([&] { return clock->waiters() == 0; }));
    // Twenty seconds have passed, so ten more reach the 30 s of the joined profile. Had its
    // watchdog outlived the join, it would come due here and could spoil "Ligado".
    clock->advance(10s);
    EXPECT_EQ(profile(quick).state, "Ligado");
    // A late join still counts.
    bot_of(slow)->emit("joined", {{"channel_id", 2}, {"path", "/Sala/"}});
    EXPECT_EQ(profile(slow).state, "Ligado");
}

TEST(StartupTimeout, DefaultsAndMinimum) {
    velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
    // The second argument, 20, is the minimum: 5 is raised to 20 and 90 stays as it is. Zero, text
    // and null are not raised but replaced by the default of 60.
    const std::pair<Json, double> cases[] = {{5, 20}, {0, 60}, {"x", 60}, {90, 90}, {nullptr, 60}};
    for (const auto& [value, expected] : cases) {
        auto document = BotConfig::from_data({{"teamtalk", {{"startup_timeout_seconds", value}}}});
        EXPECT_EQ(velmora::profiles::startup_timeout_seconds(document, 20), expected) << value.dump();
    }
}

TEST_F(SupervisorTest, StopAndRestartEndTheWatchdogAtOnce) {
    std::string id = create("Vigiado");
    make_supervisor();
    supervisor->start(id);
    EXPECT_EQ(timer->pending(), 1u);
    supervisor->restart(id);  // the first start's watchdog ends, the second one's waits
    // Index 1 is the second bot built for this profile: a restart builds a new one instead of
    // running the old one again.
    ASSERT_TRUE(bot_of(id, 1));
    EXPECT_EQ(timer->pending(), 1u);
    supervisor->stop(id);
    // No time passes on the clock: only the stop can end the watchdog.
    EXPECT_EQ(timer->pending(), 0u);
    EXPECT_TRUE(eventually([&] { return clock->waiters() == 0; }));
    EXPECT_EQ(profile(id).state, "Parado");

    // A bot that ends by itself ends its start's watchdog too.
    supervisor->start(id);
    ASSERT_TRUE(bot_of(id, 2)->wait_running());
    EXPECT_EQ(timer->pending(), 1u);
    // Releasing the bot lets its run return without any stop or exception, so the profile ends in
    // "Parado" and not in "Erro". The watchdog is polled separately because the state may be
    // visible before the timer entry is gone.
    bot_of(id, 2)->release();
    ASSERT_TRUE(wait_state(id, "Parado"));
    EXPECT_TRUE(eventually([&] { return timer->pending() == 0; }));
}

TEST_F(SupervisorTest, RestartIgnoresEverythingTheOldBotStillReports) {
    std::string id = create("Reinicio");
    make_supervisor();
    supervisor->start(id);
    auto first = bot_of(id);
    ASSERT_TRUE(first->wait_running());
    supervisor->restart(id);
    auto second = bot_of(id, 1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->wait_running());
    EXPECT_TRUE(wait_state(id, "Conectando"));
    // The test still holds the first bot, so its event callback can be called after the restart.
    // If the supervisor took the event for the current bot's, the profile would turn "Ligado" in
    // "/Velho/".
    first->emit("joined", {{"channel_id", 1}, {"path", "/Velho/"}});
    EXPECT_EQ(profile(id).state, "Conectando");
    EXPECT_EQ(profile(id).current_channel, "");
}

TEST_F(SupervisorTest, EveryKindOfFailureEndsInErrorAndTheOthersGoOn) {
    struct Case {
        const char* nickname;
        std::function<void()> failure;  // thrown from the bot's run; none: the build fails
        const char* line;
    };
    // A standard exception brings its own text into the log line. The thrown integer has none, so
    // a fixed sentence stands in for it. A null function throws nothing from run; it marks the
    // profile whose bot cannot be built.
    const Case cases[] = {
        {"Padrao", [] { throw std::runtime_error("sessão encerrada com erro"); }, "Erro: sessão encerrada com erro"},
        {"Estranho", [] { throw 42; }, "Erro: falha inesperada no perfil."},
        {"Construcao", nullptr, "Erro: construção falhou"},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(create(c.nickname));
        // The id has to be in the set before the profile is started, because the factory looks
        // there while it builds the bot.
        if (!c.failure) failing_builds.insert(ids.back());
    }
    std::string good = create("Bom");
    make_supervisor();
    supervisor->start(good);
    for (size_t i = 0; i < ids.size(); ++i) {
        supervisor->start(ids[i]);
        auto bot = bot_of(ids[i]);
        // This holds for the failed build too, since the factory files the bot before it throws.
        ASSERT_TRUE(bot) << cases[i].nickname;
        if (cases[i].failure) {
            ASSERT_TRUE(bot->wait_running());
            bot->fail_with(cases[i].failure);
        }
        EXPECT_TRUE(wait_state(ids[i], "Erro")) << cases[i].nickname;
        EXPECT_THAT(supervisor->snapshot(ids[i]).detail, HasSubstr(cases[i].line)) << cases[i].nickname;
    }
    // This profile was started before the failing ones and ran through all three failures, so its
    // state shows that they did not spread.
    EXPECT_TRUE(wait_state(good, "Conectando"));
}

TEST_F(SupervisorTest, StopOfAStuckThreadKeepsItAndRefusesASecondBot) {
    std::string id = create("Preso");
    SupervisorOptions options;
    options.stop_wait = 50ms;  // real time: the stop gives up on the thread after it
    make_supervisor(options);
    supervisor->start(id);
    auto bot = bot_of(id);
    ASSERT_TRUE(bot->wait_running());
    // Must come before the stop: a stuck bot ignores close, and only release lets its run end.
    bot->make_stuck();
    supervisor->stop(id);
    EXPECT_EQ(profile(id).state, "Erro");
    auto detail = supervisor->snapshot(id).detail;
    EXPECT_THAT(detail, HasSubstr("a thread do TeamTalk não terminou"));
    EXPECT_THAT(detail, HasSubstr("Perfil não terminou de desligar completamente."));
    // Refused at once: an accepted start would show "Iniciando" before returning.
    supervisor->start(id);
    EXPECT_EQ(profile(id).state, "Erro");
    bot->release();
    // Once the thread has ended, the profile starts again.
    EXPECT_TRUE(eventually([&] {
        // The old thread needs a moment to end after release, and a start is refused until then.
        // Refused tries build nothing, so the count reaches two only once a start is accepted.
        supervisor->start(id);
        return built(id) == 2;
    }));
}

TEST_F(SupervisorTest, StopOnTheProfilesOwnThreadIsACleanStop) {
    std::string id = create("Sozinho");
    make_supervisor();
    supervisor->start(id);
    auto bot = bot_of(id);
    ASSERT_TRUE(bot->wait_running());
    // The stop runs on the very thread it would otherwise wait for, and that thread cannot end
    // before the stop returns. Waiting for it would end in the "não terminou" message.
    // on_own_thread returns after the task, so the state can be read directly.
    bot->on_own_thread([&] { supervisor->stop(id); });
    EXPECT_EQ(profile(id).state, "Parado");
    const auto detail = supervisor->snapshot(id).detail;
    EXPECT_THAT(detail, HasSubstr("Perfil desligado."));
    EXPECT_THAT(detail, Not(HasSubstr("não terminou")));
    EXPECT_TRUE(eventually([&] {
        supervisor->start(id);
        return built(id) == 2;
    }));
}

TEST_F(SupervisorTest, CloseFromABotStopsEveryProfileAndNothingStartsAfterIt) {
    std::string a = create("Primeiro"), b = create("Segundo"), later = create("Depois");
    make_supervisor();
    supervisor->start(a);
    supervisor->start(b);
    ASSERT_TRUE(bot_of(a)->wait_running());
    ASSERT_TRUE(bot_of(b)->wait_running());
    // The callback is run on the first bot's thread, yet it has to stop the second bot as well.
    // Both states are settled by the time on_own_thread returns.
    bot_of(a)->on_own_thread(bot_of(a)->params_.shutdown);  // an update installed from chat
    EXPECT_EQ(profile(a).state, "Parado");
    EXPECT_EQ(profile(b).state, "Parado");
    EXPECT_THAT(supervisor->snapshot(a).detail, Not(HasSubstr("não terminou")));
    // Refused at once: an accepted start would show "Iniciando" before returning.
    for (const auto& id : {a, later}) {
        const auto before = supervisor->snapshot(id).detail;
        supervisor->start(id);
        EXPECT_EQ(profile(id).state, "Parado") << id;
        EXPECT_EQ(supervisor->snapshot(id).detail, before) << id;
    }
}

TEST_F(SupervisorTest, AStartSequenceEndsWhenTheSupervisorCloses) {
    std::string a = create("Primeiro"), b = create("Segundo");
    make_supervisor();
    supervisor->start_enabled();
    ASSERT_TRUE(bot_of(a));
    ASSERT_TRUE(clock->wait_for_waiters(2));  // the timer, for Um's watchdog, and the sequence
    supervisor->close();
    // Both waits end without the clock moving.
    EXPECT_TRUE(eventually([&] { return clock->waiters() == 0; }));
    // The second profile's turn was still two seconds away, so the close has to cancel its start
    // and not merely stop a running bot.
    EXPECT_EQ(profile(b).state, "Parado");
}

TEST_F(SupervisorTest, UnknownProfilesAndDeletedOnes) {
    std::string id = create("Apagado");
    make_supervisor();
    EXPECT_THROW(supervisor->start("nao-existe"), velmora::config::MissingKeyError);
    EXPECT_THROW(supervisor->stop("nao-existe"), velmora::config::MissingKeyError);
    // The row is removed in the store itself, without a call to the supervisor. The snapshot must
    // still list the profile, because profile() adds a failure for an id it cannot find.
    store->delete_profile(id);
    EXPECT_EQ(profile(id).state, "Parado");
}

}  // namespace
