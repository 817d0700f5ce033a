// The web manager's JSON routes: their answers, statuses and texts, over real HTTP.

#include <gmock/gmock.h>

#include "extractor_update/component_updater.h"
#include "media/cookies_store.h"
#include "storage/bot_database.h"
#include "support/log_capture.h"
#include "web/cookies_gateway.h"
#include "web/web_fixture.h"

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
using Json = config::Json;

class WebRoutes : public WebTest {
protected:
    Json teamtalk_of(const std::string& id) { return store->config(id).data()["teamtalk"]; }
};

TEST_F(WebRoutes, ProgramSettingsValidateAndNeverShowThePassword) {
    start_server();
    WebClient& me = logged_in();
    const Json shown = me.get("/api/program-settings").json();
    EXPECT_EQ(shown["runtime_system"], "linux");
    EXPECT_EQ(shown["username"], USER);
    EXPECT_EQ(shown["has_password"], true);
    EXPECT_EQ(shown["auth_mode"], "custom");
    EXPECT_FALSE(shown.contains("password_hash"));
    EXPECT_FALSE(shown.contains("password"));

    struct Case {
        Json body;
        int status;
        std::string error;
    };
    const Json login = {{"username", USER}};
    const std::vector<Case> cases = {
        {{{"port", "abc"}, {"username", USER}}, 400, "Informe uma porta numérica entre 1 e 65535."},
        {{{"port", 70000}, {"username", USER}}, 400, "Informe uma porta entre 1 e 65535."},
        {{{"port", -5}, {"username", USER}}, 400, "Informe uma porta entre 1 e 65535."},
        {{{"port", 10000}, {"username", ""}}, 400, "Informe o usuário da interface web."},
        {{{"port", 10000}, {"username", "outro"}}, 400,
         "Informe a senha atual da interface web para trocar o usuário ou a senha."},
        {{{"port", 10000}, {"username", USER}, {"password", "x"}, {"current_password", "errada"}}, 400,
         "Informe a senha atual da interface web para trocar o usuário ou a senha."},
        // The extractor's index decides what code the workers run: HTTPS only, and the current password.
        {{{"port", 10000}, {"username", USER}, {"extractor_index_url", "ftp://espelho/pypi"}, {"current_password", PASSWORD}},
         400, "Informe o índice de pacotes como um endereço https://."},
        {{{"port", 10000}, {"username", USER}, {"extractor_index_url", "http://espelho/pypi"}, {"current_password", PASSWORD}},
         400, "Informe o índice de pacotes como um endereço https://."},
        {{{"port", 10000}, {"username", USER}, {"extractor_index_url", "https://espelho/py pi"}, {"current_password", PASSWORD}},
         400, "Informe o índice de pacotes como um endereço https://."},
        {{{"port", 10000}, {"username", USER}, {"extractor_index_url", "https://espelho/pypi"}}, 400,
         "Informe a senha atual da interface web para trocar o índice de pacotes."},
        {{{"port", 10000}, {"username", USER}, {"extractor_index_url", "https://espelho/pypi"}, {"current_password", "errada"}},
         400, "Informe a senha atual da interface web para trocar o índice de pacotes."},
    };
    for (const auto& c : cases) {
        const auto answer = me.send("POST", "/api/program-settings", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body.dump();
        EXPECT_EQ(answer.json().value("error", ""), c.error) << c.body.dump();
    }
    const std::string hash_before = web::load_web_config(*store->database())["password_hash"];
    // An empty password keeps the hash; the same port needs no restart.
    auto same = me.send("POST", "/api/program-settings", {{"port", 0}, {"username", USER}, {"password", ""}});
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(same.json()["restart_required"], true);  // the record's port 0 became 10000
    same = me.send("POST", "/api/program-settings", {{"port", "10000"}, {"username", USER}});
    EXPECT_EQ(same.json()["restart_required"], false);
    const Json saved = web::load_web_config(*store->database());
    EXPECT_EQ(saved["password_hash"], hash_before);
    EXPECT_EQ(saved["host"], "127.0.0.1");  // a loopback manager stays on loopback
    EXPECT_EQ(saved["port"], 10000);

    const auto renamed = me.send("POST", "/api/program-settings",
                                 {{"port", 10000}, {"username", "nova"}, {"current_password", PASSWORD}});
    EXPECT_EQ(renamed.json()["restart_required"], false);
    const auto moved = me.send("POST", "/api/program-settings", {{"port", 10001}, {"username", "nova"}});
    EXPECT_EQ(moved.json()["restart_required"], true) << moved.body;
    EXPECT_EQ(another_client().login("nova", PASSWORD).status, 303);
}

TEST_F(WebRoutes, SavingTheProgramSettingsNeverMovesTheManagerToOtherInterfaces) {
    // As the environment alone makes it: no host in the record, so the server is on loopback.
    record.erase("host");
    web::save_web_config(*store->database(), record);
    start_server();
    WebClient& me = logged_in();
    EXPECT_EQ(me.get("/api/program-settings").json()["host"], "127.0.0.1");
    const auto saved_answer = me.send("POST", "/api/program-settings", {{"port", 0}, {"username", USER}, {"host", "0.0.0.0"}});
    ASSERT_EQ(saved_answer.status, 200) << saved_answer.body;
    EXPECT_EQ(web::load_web_config(*store->database())["host"], "127.0.0.1");
    EXPECT_EQ(me.get("/api/program-settings").json()["host"], "127.0.0.1");

    // A host the operator chose is kept as it is.
    record["host"] = "0.0.0.0";
    web::save_web_config(*store->database(), record);
    ASSERT_EQ(me.send("POST", "/api/program-settings", {{"port", 0}, {"username", USER}}).status, 200);
    EXPECT_EQ(web::load_web_config(*store->database())["host"], "0.0.0.0");
}

TEST_F(WebRoutes, ExtractorIndexIsAProgramSettingThatTheUpdaterReads) {
    start_server();
    WebClient& me = logged_in();
    EXPECT_EQ(me.get("/api/program-settings").json()["extractor_index_url"], "");
    LogCapture log;
    const Json mirror = {{"port", 10000}, {"username", USER}, {"extractor_index_url", " https://eu:chave@espelho/pypi "},
                         {"current_password", PASSWORD}};
    ASSERT_EQ(me.send("POST", "/api/program-settings", mirror).status, 200);
    EXPECT_EQ(me.get("/api/program-settings").json()["extractor_index_url"], "https://eu:chave@espelho/pypi");
    EXPECT_EQ(velmora::extractor_update::configured_index_url(dir.path()), "https://eu:chave@espelho/pypi");
    // Each change is logged, without the address's credentials.
    EXPECT_EQ(log.count("alterado pela interface web: https://pypi.org/pypi -> https://espelho/pypi"), 1u);
    EXPECT_EQ(log.count("chave"), 0u);
    // Saving the form without the field, or with the same address, keeps it without asking the password;
    // an empty one goes back to the public index.
    ASSERT_EQ(me.send("POST", "/api/program-settings", {{"port", 10000}, {"username", USER}}).status, 200);
    const Json same = {{"port", 10000}, {"username", USER}, {"extractor_index_url", "https://eu:chave@espelho/pypi"}};
    ASSERT_EQ(me.send("POST", "/api/program-settings", same).status, 200);
    EXPECT_EQ(velmora::extractor_update::configured_index_url(dir.path()), "https://eu:chave@espelho/pypi");
    const Json cleared = {{"port", 10000}, {"username", USER}, {"extractor_index_url", ""}, {"current_password", PASSWORD}};
    ASSERT_EQ(me.send("POST", "/api/program-settings", cleared).status, 200);
    EXPECT_EQ(velmora::extractor_update::configured_index_url(dir.path()), velmora::extractor_update::DEFAULT_INDEX_URL);
    EXPECT_EQ(log.count("Índice de pacotes do extrator de mídia alterado"), 2u);
}

TEST_F(WebRoutes, CreatingAProfileStoresTheConnectionAndStartsIt) {
    start_server();
    WebClient& me = logged_in();
    for (const Json& missing : {Json{{"nickname", "Bot"}}, Json{{"host", "tt.example"}, {"nickname", "  "}}}) {
        const auto refused = me.send("POST", "/api/profile", missing);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.json()["error"], "Informe o endereço do servidor e o apelido do bot.");
    }
    EXPECT_TRUE(store->list().empty());

    const auto created = me.send("POST", "/api/profile",
                                 {{"host", "tt.example"}, {"nickname", "Rádio"}, {"password", "pw"}, {"tcp_port", ""},
                                  {"udp_port", "0"}, {"encrypted", true}, {"auto_start", false},
                                  {"administrators", "ana, Bruno\nANA"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json()["profile"]["id"];
    EXPECT_EQ(created.json()["profile"]["name"], "Rádio");
    EXPECT_EQ(created.json()["profile"]["enabled"], false);
    const Json teamtalk = teamtalk_of(id);
    EXPECT_EQ(teamtalk["tcp_port"], 10333);
    EXPECT_EQ(teamtalk["udp_port"], 10333);
    EXPECT_EQ(teamtalk["encrypted"], true);
    EXPECT_EQ(teamtalk["password"], "pw");
    EXPECT_EQ(store->config(id).data()["administration"]["users"], (Json{"ana", "Bruno"}));
    ASSERT_NE(bot_of(id), nullptr);  // started whatever auto_start says
    EXPECT_EQ(me.send("POST", "/api/profile", {{"host", "h"}, {"nickname", "n"}, {"tcp_port", "abc"}}).status, 400);
}

TEST_F(WebRoutes, TheProfilePayloadShowsFieldsButNoSecrets) {
    start_server();
    WebClient& me = logged_in();
    const std::string id = add("Alpha", true, {{"teamtalk", {{"password", "pw"}, {"channel_password", ""}, {"gender", "robot"}}}});
    const Json payload = me.get("/api/profile/" + id).json();
    EXPECT_EQ(payload["metadata"]["id"], id);
    EXPECT_EQ(payload["required"]["password"], "");
    EXPECT_EQ(payload["secrets"]["password"], true);
    EXPECT_EQ(payload["secrets"]["channel_password"], false);
    EXPECT_EQ(payload["required"].size(), 12u);
    EXPECT_EQ(payload["identity"]["gender"], "robot");
    EXPECT_EQ(payload["auto_start"], true);
    std::vector<std::string> general;
    for (const auto& entry : payload["fields"]["general"]) {
        EXPECT_NE(entry["section"], "teamtalk");
        general.push_back(entry["section"].get<std::string>() + "." + entry["key"].get<std::string>());
    }
    EXPECT_THAT(general, ::testing::ElementsAre("profile.auto_start", "administration.users",
                                                "downloads.uploaded_file_ttl_seconds", "downloads.audio_format",
                                                "downloads.video_format"));
    const Json& mode = payload["fields"]["interaction"][1];
    EXPECT_EQ(mode["kind"], "choice");
    EXPECT_EQ(mode["labels"], (Json{"Mensagem privada", "Mensagens do canal"}));
    EXPECT_EQ(payload["fields"]["player"][3]["kind"], "float");
    EXPECT_EQ(payload["fields"]["general"][1]["kind"], "list");
    EXPECT_THAT(me.get("/api/profile/" + id).body, ::testing::Not(HasSubstr("\"pw\"")));
}

TEST_F(WebRoutes, UnknownProfilesAndActions) {
    start_server();
    WebClient& me = logged_in();
    const std::string id = add("Alpha", false);
    struct Case {
        const char* method;
        std::string path;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/profile/nada", 404, "Perfil não encontrado."},
        {"PUT", "/api/profile/nada/connection", 404, "Perfil não encontrado."},
        {"POST", "/api/profile/nada/start", 404, "Perfil não encontrado."},
        {"POST", "/api/profile/nada/voar", 404, "Perfil não encontrado."},
        {"POST", "/api/profile/" + id + "/voar", 400, "Ação desconhecida."},
        {"POST", "/api/profiles/voar", 400, "Ação desconhecida."},
        {"POST", "/api/profile/" + id + "/join", 400, "Este perfil precisa estar ligado para entrar em um canal."},
        {"POST", "/api/update", 404, "Atualização integrada indisponível nesta versão."},
        {"POST", "/api/cookies", 503, "O armazenamento de cookies ainda não está disponível nesta versão."},
        {"POST", "/api/profile/" + id + "/chat", 404, "O chat local existe somente no modo local."},
    };
    for (const auto& c : cases) {
        const auto answer = me.send(c.method, c.path);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(answer.json().value("error", ""), c.error) << c.path;
    }
    const Json progress = me.get("/api/update/progress").json();
    EXPECT_EQ(progress["available"]["disabled"], true);
    EXPECT_EQ(progress["progress"]["active"], false);
}

TEST_F(WebRoutes, ProfileActionsDriveTheSupervisor) {
    start_server();
    WebClient& me = logged_in();
    const std::string a = add("Alpha", false);
    const std::string b = add("Beta", false);
    ASSERT_EQ(me.send("POST", "/api/profile/" + a + "/start").status, 200);
    ASSERT_NE(bot_of(a), nullptr);
    EXPECT_EQ(me.send("POST", "/api/profile/" + a + "/restart").status, 200);
    EXPECT_NE(bot_of(a, 1), nullptr);
    EXPECT_EQ(me.send("POST", "/api/profiles/start").status, 200);
    // The start sequence spaces its starts on the supervisor's clock, where the started profile's watchdog
    // waits too: move time in small steps until the second start is made (2 s apart).
    for (int step = 0; step < 100 && built(b) == 0; ++step) {
        clock->advance_seconds(0.25);
        std::unique_lock lock(bots_mutex);
        bots_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return !bots[b].empty(); });
    }
    EXPECT_NE(bot_of(b), nullptr);
    EXPECT_EQ(me.send("POST", "/api/profiles/stop").status, 200);
    EXPECT_TRUE(wait_state(a, "Parado") && wait_state(b, "Parado"));
    EXPECT_EQ(me.send("POST", "/api/profile/" + b + "/delete").status, 200);
    EXPECT_FALSE(store->get(b));
    const Json state = me.get("/api/state").json();
    ASSERT_EQ(state["profiles"].size(), 1u);
    EXPECT_EQ(state["profiles"][0]["id"], a);
}

TEST_F(WebRoutes, StateSummarisesAndHidesChannelPasswords) {
    start_server();
    WebClient& me = logged_in();
    const std::string on = add("Ligado");
    const std::string broken = add("Quebrado");
    add("Parado", false);
    supervisor->start(on);
    supervisor->start(broken);
    // Events count once the bot runs: the start marks the profile as connecting first.
    ASSERT_TRUE(bot_of(on)->wait_running());
    ASSERT_TRUE(bot_of(broken)->wait_running());
    ASSERT_TRUE(wait_state(on, "Conectando"));
    bot_of(on)->emit("channels", {{"server_name", "Servidor"},
                                  {"items", Json::array({{{"id", 1}, {"parent_id", 0}, {"name", "/"}, {"password", false}},
                                                         {{"id", 2}, {"parent_id", 1}, {"name", "Sala"}, {"password", true}}})}});
    bot_of(on)->emit("joined", {{"channel_id", 1}, {"path", "/"}});
    bot_of(broken)->fail_with([] { throw std::runtime_error("falhou"); });
    ASSERT_TRUE(wait_state(on, "Ligado") && wait_state(broken, "Erro"));
    const auto answer = me.get("/api/state?profile_id=" + on);
    const Json state = answer.json();
    EXPECT_EQ(state["summary"], (Json{{"total", 3}, {"running", 1}, {"stopped", 2}}));
    const Json channels = state["snapshot"]["profiles"][on]["channels"];
    EXPECT_EQ(channels[1]["protected"], true);
    EXPECT_FALSE(channels[1].contains("password"));
    EXPECT_EQ(state["update"], (Json{{"ok", true}, {"update", false}, {"disabled", true}}));
    EXPECT_EQ(state["local_mode"], false);
    EXPECT_THAT(state["snapshot"]["detail"].get<std::string>(), HasSubstr("Perfil iniciado."));
    EXPECT_EQ(me.get("/api/state").json()["snapshot"]["detail"], "");
    EXPECT_EQ(me.send("POST", "/api/clear", {{"profile_id", nullptr}, {"target", "general"}}).status, 200);
    EXPECT_EQ(me.get("/api/state").json()["snapshot"]["general"], "");
}

TEST_F(WebRoutes, SettingsConvertByTheStoredType) {
    start_server();
    WebClient& me = logged_in();
    const std::string id = add("Alpha");
    supervisor->start(id);
    ASSERT_NE(bot_of(id), nullptr);
    ASSERT_TRUE(wait_state(id, "Conectando"));
    struct Case {
        std::string section, key;
        Json value;
        int status;
        Json stored;
    };
    const std::vector<Case> cases = {
        {"player", "volume_fading", false, 200, false},
        {"player", "volume_fading", "sim", 200, true},
        {"player", "maximum_volume", "80", 200, 80},
        {"player", "volume_fading_interval", "0.5", 200, 0.5},
        {"administration", "users", "ana, Bruno\nana", 200, Json{"ana", "Bruno"}},
        {"interaction", "mode", "channel", 200, "channel"},
        {"player", "maximum_volume", "12.5", 400, 80},
        {"playback", "loudness_target_lufs", "-20", 200, -20},
        {"playback", "loudness_target_lufs", "-31", 400, -20},
        {"playback", "normalize_loudness", "não", 200, false},
        {"player", "nada", "1", 400, nullptr},
        {"nada", "x", "1", 400, nullptr},
    };
    for (const auto& c : cases) {
        const auto answer = me.send("POST", "/api/profile/" + id + "/setting", {{"section", c.section}, {"key", c.key}, {"value", c.value}});
        EXPECT_EQ(answer.status, c.status) << c.section << "." << c.key << " " << answer.body;
        if (c.key == "nada" || c.section == "nada") {
            EXPECT_EQ(answer.json()["error"], "Configuração inválida.");
        }
        if (c.key == "loudness_target_lufs" && c.status == 400) {
            EXPECT_EQ(answer.json()["error"], "O valor deve estar entre -30 e -8.");
        }
        if (!c.stored.is_null()) {
            EXPECT_EQ(store->config(id).data()[c.section][c.key], c.stored) << c.key;
        }
    }
    EXPECT_THAT(bot_of(id)->settings(), ::testing::Contains("player.maximum_volume=80"));
    EXPECT_THAT(bot_of(id)->settings(), ::testing::Contains("playback.loudness_target_lufs=-20"));
    EXPECT_THAT(bot_of(id)->settings(), ::testing::Not(::testing::Contains("playback.loudness_target_lufs=-31")));
}

TEST_F(WebRoutes, EditingTheConnectionKeepsSecretsAndRestartsOnlyARunningProfile) {
    start_server();
    WebClient& me = logged_in();
    const std::string stopped = add("Parado", true, {{"teamtalk", {{"password", "antiga"}}}});
    const Json edit = {{"host", "novo.example"}, {"tcp_port", "10400"}, {"nickname", "Renomeado"}, {"password", ""},
                       {"administrators", "ana"}, {"auto_start", false}};
    ASSERT_EQ(me.send("PUT", "/api/profile/" + stopped + "/connection", edit).status, 200);
    const Json teamtalk = teamtalk_of(stopped);
    EXPECT_EQ(teamtalk["host"], "novo.example");
    EXPECT_EQ(teamtalk["tcp_port"], 10400);
    EXPECT_EQ(teamtalk["password"], "antiga");
    EXPECT_EQ(teamtalk["encrypted"], false);  // a boolean absent from the input is false
    EXPECT_EQ(store->get(stopped)->name, "Renomeado");
    EXPECT_EQ(store->get(stopped)->enabled, false);
    EXPECT_EQ(built(stopped), 0u);

    const std::string broken = add("Quebrado");
    supervisor->start(broken);
    bot_of(broken)->fail_with([] { throw std::runtime_error("falhou"); });
    ASSERT_TRUE(wait_state(broken, "Erro"));
    ASSERT_EQ(me.send("PUT", "/api/profile/" + broken + "/connection", {{"host", "h"}, {"password", "nova"}}).status, 200);
    EXPECT_NE(bot_of(broken, 1), nullptr);
    EXPECT_EQ(teamtalk_of(broken)["password"], "nova");
    EXPECT_EQ(me.send("PUT", "/api/profile/" + stopped + "/connection", {{"tcp_port", "abc"}}).status, 400);
}

TEST_F(WebRoutes, IdentityAndJoinReachTheRunningBot) {
    start_server();
    WebClient& me = logged_in();
    const std::string id = add("Alpha");
    supervisor->start(id);
    auto bot = bot_of(id);
    ASSERT_NE(bot, nullptr);
    ASSERT_TRUE(wait_state(id, "Conectando"));  // the supervisor holds the bot from then on
    ASSERT_EQ(me.send("POST", "/api/profile/" + id + "/identity", {{"status_message", "Olá"}, {"gender", "female"}}).status, 200);
    EXPECT_EQ(bot->identity(), (Json{{"status_message", "Olá"}, {"gender", "female"}}));
    ASSERT_EQ(me.send("POST", "/api/profile/" + id + "/join", {{"channel_id", 7}, {"password", "x"}}).status, 200);
    EXPECT_EQ(bot->joins(), (std::vector<int>{7}));
}

class FakeCookies : public web::CookiesGateway {
public:
    bool has() override { return !content.empty(); }
    std::string info() override { return "1 cookie salvo"; }
    std::string save(const std::string& text) override {
        if (text.empty()) throw std::runtime_error("vazio");
        content = text;
        return info();
    }
    void remove() override { content.clear(); }
    std::string content;
};

TEST_F(WebRoutes, CookiesAndAnUnexpectedFailureThatLeavesTheServerRunning) {
    auto cookies = std::make_shared<FakeCookies>();
    web::WebServerOptions options;
    options.cookies = cookies;
    start_server(options);
    WebClient& me = logged_in();
    EXPECT_EQ(me.get("/api/state").json()["cookies"]["has"], false);
    const auto saved = me.send("POST", "/api/cookies", {{"content", "# Netscape HTTP Cookie File"}});
    EXPECT_EQ(saved.json(), (Json{{"ok", true}, {"info", "1 cookie salvo"}}));
    EXPECT_EQ(me.get("/api/state").json()["cookies"]["info"], "1 cookie salvo");
    const auto failed = me.send("POST", "/api/cookies", {{"content", ""}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.json()["error"], "Não foi possível concluir esta ação.");
    EXPECT_EQ(me.send("DELETE", "/api/cookies").status, 200);
    EXPECT_EQ(me.get("/api/state").json()["cookies"]["has"], false);
}

TEST_F(WebRoutes, CookiesReachTheProgramsSharedStore) {
    auto shared = std::make_shared<media::GlobalCookiesStore>(store->database());
    web::WebServerOptions options;
    options.cookies = web::cookies_gateway(shared);
    start_server(options);
    WebClient& me = logged_in();
    const std::string file =
        "# Netscape HTTP Cookie File\n.youtube.com\tTRUE\t/\tTRUE\t4102444800\tSID\tsegredo\n";
    const auto saved = me.send("POST", "/api/cookies", {{"content", file}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_THAT(saved.json()["info"].get<std::string>(), ::testing::HasSubstr("Quantidade de cookies: 1"));
    EXPECT_TRUE(shared->has_cookies());
    EXPECT_EQ(me.get("/api/state").json()["cookies"]["has"], true);
    // The store's own refusal reaches the page as a bad request, and the stored cookies stay.
    const auto blank = me.send("POST", "/api/cookies", {{"content", "  "}});
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(blank.json()["error"], "Informe o conteúdo do arquivo de cookies.");
    EXPECT_TRUE(shared->has_cookies());
    EXPECT_EQ(me.send("DELETE", "/api/cookies").status, 200);
    EXPECT_FALSE(shared->has_cookies());
}

}  // namespace
}  // namespace velmora::testing
