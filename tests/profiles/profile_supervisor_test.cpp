#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include "platform/app_paths.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "storage/bot_database.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmora::bot::BotParams;
using velmora::bot::ProfileBot;
using velmora::config::BotConfig;
using velmora::config::Json;
using velmora::profiles::ProfileStore;
using velmora::profiles::ProfileSupervisor;
using velmora::profiles::SupervisorOptions;
using velmora::testing::TempDir;
using Clock = std::chrono::steady_clock;

// A bot that runs until closed (or, when stuck, until released) and lets the test emit its events.
class FakeBot : public ProfileBot {
public:
    explicit FakeBot(BotParams params) : params_(std::move(params)) {}

    void run() override {
        std::unique_lock lock(mutex_);
        running_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return (closed_ && !stuck_) || released_; });
        if (!fail_text_.empty()) throw std::runtime_error(fail_text_);
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    BotConfig config() const override { return params_.config; }
    void join_channel(int channel_id, const std::string&, std::function<void()> on_refused) override {
        std::lock_guard lock(mutex_);
        joins_.push_back(channel_id);
        on_refused_ = std::move(on_refused);
    }
    void change_identity(const Json& values) override { identity_ = values; }
    void apply_setting(const std::string& section, const std::string& key, const Json& value) override {
        settings_.push_back(section + "." + key + "=" + value.dump());
    }

    void emit(const std::string& kind, const Json& payload) { params_.on_event(kind, payload); }
    bool wait_running() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [this] { return running_; });
    }
    void fail_with(std::string text) {
        std::lock_guard lock(mutex_);
        fail_text_ = std::move(text);
        released_ = true;
        cv_.notify_all();
    }
    void make_stuck() {
        std::lock_guard lock(mutex_);
        stuck_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    void refuse_join() { on_refused_(); }

    BotParams params_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = false, closed_ = false, stuck_ = false, released_ = false;
    std::string fail_text_;
    std::vector<int> joins_;
    std::function<void()> on_refused_;
    Json identity_;
    std::vector<std::string> settings_;
};

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        store = std::make_shared<ProfileStore>(dir.path());
    }
    void TearDown() override {
        for (auto& bot : all_bots()) bot->release();
        supervisor.reset();
    }

    std::string create(const std::string& nickname, bool enabled = true, Json extra = Json::object()) {
        Json values = {{"nickname", nickname}, {"auto_start", enabled}};
        auto row = store->create(values);
        if (!extra.empty()) {
            BotConfig doc = store->config(row.id);
            for (auto& [section, keys] : extra.items())
                for (auto& [key, value] : keys.items()) doc.section(section).set(key, value);
            doc.save();
        }
        return row.id;
    }

    void make_supervisor(SupervisorOptions options = fast_options()) {
        supervisor = std::make_unique<ProfileSupervisor>(
            store, velmora::platform::PlatformRuntime{"linux", "x86_64", {}, {}}, dir.path(),
            [this](BotParams params) {
                auto bot = std::make_shared<FakeBot>(std::move(params));
                std::lock_guard lock(bots_mutex);
                bots[bot->params_.instance_name].push_back(bot);
                built_at[bot->params_.instance_name].push_back(Clock::now());
                bots_cv.notify_all();
                return bot;
            },
            options);
    }

    static SupervisorOptions fast_options() {
        SupervisorOptions options;
        options.start_spacing = 200ms;
        options.minimum_startup_timeout = 0.05;
        options.stop_wait = 2s;
        return options;
    }

    std::shared_ptr<FakeBot> bot_of(const std::string& id, size_t index = 0) {
        std::unique_lock lock(bots_mutex);
        bots_cv.wait_for(lock, 5s, [&] { return bots[id].size() > index; });
        return bots[id].size() > index ? bots[id][index] : nullptr;
    }
    std::vector<std::shared_ptr<FakeBot>> all_bots() {
        std::lock_guard lock(bots_mutex);
        std::vector<std::shared_ptr<FakeBot>> out;
        for (auto& [id, list] : bots) out.insert(out.end(), list.begin(), list.end());
        return out;
    }

    velmora::profiles::ProfileSnapshot profile(const std::string& id) {
        for (const auto& p : supervisor->snapshot().profiles)
            if (p.id == id) return p;
        ADD_FAILURE() << "unknown profile " << id;
        return {};
    }
    bool wait_state(const std::string& id, const std::string& state, std::chrono::milliseconds limit = 5s) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (profile(id).state == state) return true;
            std::this_thread::sleep_for(5ms);
        }
        return profile(id).state == state;
    }
    std::vector<std::string> events(const std::string& id, const std::string& kind) {
        velmora::testing::SqliteProbe probe(dir / "velmora-bot.db");
        return probe.texts("SELECT message FROM ui_events WHERE profile_id='" + id + "' AND kind='" + kind +
                           "' ORDER BY id");
    }

    TempDir dir;
    std::shared_ptr<ProfileStore> store;
    std::unique_ptr<ProfileSupervisor> supervisor;
    std::mutex bots_mutex;
    std::condition_variable bots_cv;
    std::map<std::string, std::vector<std::shared_ptr<FakeBot>>> bots;
    std::map<std::string, std::vector<Clock::time_point>> built_at;
};

TEST_F(SupervisorTest, EnabledProfilesStartInSequenceAndReportTheirState) {
    std::string a = create("Alfa"), b = create("Beta"), c = create("Gama"), off = create("Desligado", false);
    make_supervisor();
    supervisor->start_enabled();
    auto bot_a = bot_of(a), bot_b = bot_of(b), bot_c = bot_of(c);
    ASSERT_TRUE(bot_a && bot_b && bot_c);
    EXPECT_GE(built_at[b][0] - built_at[a][0], 150ms);
    EXPECT_GE(built_at[c][0] - built_at[b][0], 150ms);
    ASSERT_TRUE(bot_a->wait_running());
    EXPECT_TRUE(wait_state(a, "Conectando"));
    EXPECT_EQ(profile(off).state, "Parado");

    bot_a->emit("channels", {{"server_name", ""}, {"items", {{{"id", 1}, {"parent_id", 0}, {"name", "/"}, {"password", false}}}}});
    bot_a->emit("joined", {{"channel_id", 1}, {"path", ""}});
    auto snap = profile(a);
    EXPECT_EQ(snap.state, "Ligado");
    EXPECT_EQ(snap.current_channel, "/");
    EXPECT_EQ(snap.server_name, "Servidor TeamTalk");
    ASSERT_EQ(snap.channels.size(), 1u);
    bot_a->emit("connection_lost", nullptr);
    EXPECT_EQ(profile(a).state, "Reconectando");
    EXPECT_TRUE(profile(a).channels.empty());
    bot_a->emit("status", "Conectado e presente no canal /Sala/.");
    EXPECT_EQ(profile(a).state, "Ligado");

    auto full = supervisor->snapshot(a);
    EXPECT_THAT(full.detail, HasSubstr("Perfil iniciado."));
    EXPECT_THAT(full.general, HasSubstr("Alfa: Conectado e presente no canal /Sala/."));
    EXPECT_TRUE(std::regex_search(full.detail, std::regex(R"(\[\d{2}:\d{2}:\d{2}\] Perfil iniciado\.)")));
    EXPECT_THAT(events(a, "detail"), ::testing::Contains("Conectado e presente no canal /Sala/."));

    // A disabled profile can still be started by hand.
    supervisor->start(off);
    ASSERT_TRUE(bot_of(off));
    supervisor->close();
    EXPECT_EQ(profile(a).state, "Parado");
    EXPECT_THAT(supervisor->snapshot(a).detail, HasSubstr("Perfil desligado."));
}

TEST_F(SupervisorTest, WatchdogMarksAStartThatNeverReachesAChannel) {
    std::string id = create("Lento", true, {{"teamtalk", {{"startup_timeout_seconds", 0.3}}}});
    std::string quick = create("Rapido", true, {{"teamtalk", {{"startup_timeout_seconds", 0.3}}}});
    make_supervisor();
    supervisor->start(id);
    supervisor->start(quick);
    bot_of(quick)->wait_running();
    bot_of(quick)->emit("joined", {{"channel_id", 1}, {"path", "/"}});
    EXPECT_TRUE(wait_state(id, "Erro", 3s));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(profile(quick).state, "Ligado");
    auto snap = supervisor->snapshot(id);
    EXPECT_THAT(snap.general, HasSubstr("Lento: inicialização TeamTalk não concluída."));
    EXPECT_THAT(snap.detail, HasSubstr("0 segundos"));
    // A late join still counts.
    bot_of(id)->emit("joined", {{"channel_id", 2}, {"path", "/Sala/"}});
    EXPECT_EQ(profile(id).state, "Ligado");
}

TEST(StartupTimeout, DefaultsAndMinimum) {
    velmora::platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
    auto with = [](Json value) { return BotConfig::from_data({{"teamtalk", {{"startup_timeout_seconds", value}}}}); };
    EXPECT_EQ(velmora::profiles::startup_timeout_seconds(with(5), 20), 20);
    EXPECT_EQ(velmora::profiles::startup_timeout_seconds(with(0), 20), 60);
    EXPECT_EQ(velmora::profiles::startup_timeout_seconds(with("x"), 20), 60);
    EXPECT_EQ(velmora::profiles::startup_timeout_seconds(with(90), 20), 90);
}

TEST_F(SupervisorTest, RestartIgnoresEverythingTheOldBotStillReports) {
    std::string id = create("Reinicio");
    make_supervisor();
    supervisor->start(id);
    auto first = bot_of(id);
    first->wait_running();
    supervisor->restart(id);
    auto second = bot_of(id, 1);
    ASSERT_TRUE(second);
    second->wait_running();
    EXPECT_TRUE(wait_state(id, "Conectando"));
    first->emit("joined", {{"channel_id", 1}, {"path", "/Velho/"}});
    EXPECT_EQ(profile(id).state, "Conectando");
    EXPECT_EQ(profile(id).current_channel, "");
}

TEST_F(SupervisorTest, FailingBotEndsInErrorAndTheOthersGoOn) {
    std::string bad = create("Falho"), good = create("Bom");
    make_supervisor();
    supervisor->start(bad);
    supervisor->start(good);
    bot_of(bad)->wait_running();
    bot_of(bad)->fail_with("sessão encerrada com erro");
    EXPECT_TRUE(wait_state(bad, "Erro"));
    EXPECT_THAT(supervisor->snapshot(bad).detail, HasSubstr("Erro: sessão encerrada com erro"));
    EXPECT_TRUE(wait_state(good, "Conectando"));
}

TEST_F(SupervisorTest, StopOfAStuckThreadKeepsItAndRefusesASecondBot) {
    std::string id = create("Preso");
    SupervisorOptions options = fast_options();
    options.stop_wait = 200ms;
    make_supervisor(options);
    supervisor->start(id);
    auto bot = bot_of(id);
    bot->wait_running();
    bot->make_stuck();
    supervisor->stop(id);
    EXPECT_EQ(profile(id).state, "Erro");
    auto detail = supervisor->snapshot(id).detail;
    EXPECT_THAT(detail, HasSubstr("a thread do TeamTalk não terminou"));
    EXPECT_THAT(detail, HasSubstr("Perfil não terminou de desligar completamente."));
    supervisor->start(id);
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(bots_mutex);
        EXPECT_EQ(bots[id].size(), 1u);
    }
    bot->release();
}

TEST_F(SupervisorTest, ChannelChangeIsSavedOnlyWhenTheAskedChannelIsJoined) {
    std::string id = create("Canal");
    make_supervisor();
    EXPECT_FALSE(supervisor->join_channel(id, 5, "x"));
    supervisor->start(id);
    auto bot = bot_of(id);
    bot->wait_running();
    ASSERT_TRUE(wait_state(id, "Conectando"));

    ASSERT_TRUE(supervisor->join_channel(id, 5, "segredo"));
    EXPECT_EQ(bot->joins_, std::vector<int>{5});
    // A reconnect into the old channel is not the change that was asked for.
    bot->emit("joined", {{"channel_id", 1}, {"path", "/"}});
    EXPECT_EQ(store->config(id).section("teamtalk").get("channel"), "/");
    bot->emit("joined", {{"channel_id", 5}, {"path", "/Musica/"}});
    auto stored = store->config(id).section("teamtalk");
    EXPECT_EQ(stored.get("channel"), "/Musica/");
    EXPECT_EQ(stored.get("channel_password"), "segredo");
    EXPECT_EQ(bot->config().section("teamtalk").get("channel"), "/Musica/");

    // A refused change is dropped: a later join of that channel stores nothing.
    ASSERT_TRUE(supervisor->join_channel(id, 7, "errada"));
    bot->refuse_join();
    bot->emit("joined", {{"channel_id", 7}, {"path", "/Outra/"}});
    EXPECT_EQ(store->config(id).section("teamtalk").get("channel"), "/Musica/");
}

TEST_F(SupervisorTest, MessageLinesNoticesAndLiveSettings) {
    std::string id = create("Mensagens", true, {{"interaction", {{"log_messages", false}}}});
    make_supervisor();
    supervisor->start(id);
    auto bot = bot_of(id);
    bot->wait_running();
    bot->emit("message", "Recebida de Ana (ana) pelo privado: h");
    bot->emit("status", "Não foi possível conectar ao servidor da Velmora.");
    auto snap = supervisor->snapshot(id);
    EXPECT_EQ(snap.messages, "");
    EXPECT_TRUE(events(id, "message").empty());
    EXPECT_THAT(snap.detail, ::testing::Not(HasSubstr("servidor da Velmora")));
    EXPECT_THAT(events(id, "detail"), ::testing::Contains("Não foi possível conectar ao servidor da Velmora."));

    supervisor->apply_setting(id, "interaction", "log_messages", true);
    bot->emit("message", "Recebida de Ana (ana) pelo privado: p");
    EXPECT_THAT(supervisor->snapshot(id).messages, HasSubstr("Recebida de Ana (ana) pelo privado: p"));
    EXPECT_EQ(bot->settings_.back(), "interaction.log_messages=true");

    supervisor->apply_setting(id, "profile", "auto_start", false);
    EXPECT_FALSE(store->get(id)->enabled);
    EXPECT_FALSE(profile(id).enabled);

    supervisor->apply_live_identity(id, {{"nickname", " Novo Nome "}, {"gender", "female"}});
    EXPECT_EQ(store->get(id)->name, "Novo Nome");
    EXPECT_EQ(profile(id).name, "Novo Nome");
    EXPECT_EQ(bot->identity_["gender"], "female");
    EXPECT_EQ(bot->config().section("teamtalk").get("gender"), "female");

    supervisor->clear(id, "messages");
    EXPECT_EQ(supervisor->snapshot(id).messages, "");
    supervisor->clear(std::nullopt, "general");
    EXPECT_EQ(supervisor->snapshot().general, "");
}

TEST_F(SupervisorTest, UnknownProfilesAndDeletedOnes) {
    std::string id = create("Apagado");
    make_supervisor();
    EXPECT_THROW(supervisor->start("nao-existe"), velmora::config::MissingKeyError);
    EXPECT_THROW(supervisor->stop("nao-existe"), velmora::config::MissingKeyError);
    store->delete_profile(id);
    EXPECT_EQ(profile(id).state, "Parado");
}

}  // namespace
