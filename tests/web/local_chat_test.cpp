// The local try-it mode end to end: a profile created through the web API runs the real bot against the
// built-in server whatever host it names, and the chat box talks to it as a guest of that server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "bot/velmora_bot.h"
#include "platform/app_paths.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "startup/local_teamtalk_mode.h"
#include "support/temp_dir.h"
#include "teamtalk/local/local_playground.h"
#include "web/local_chat.h"
#include "web/password_hash.h"
#include "web/profile_web_server.h"
#include "web/web_client.h"
#include "web/web_config.h"

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
using config::Json;

// Builds the whole chain afresh for each test: a profile store in a temporary folder, a supervisor
// that runs real bots from it, a web server over both and a client that is already logged in.
// Tests act only through HTTP requests and read the outcome from the polled state.
class LocalChatEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        store = std::make_shared<profiles::ProfileStore>(dir.path());
        supervisor = std::make_shared<profiles::ProfileSupervisor>(
            store, platform::PlatformRuntime{"linux", "x86_64", {}, {}},
            // The build's program folder, where the player finds its FFmpeg.
            std::filesystem::path(VELMORA_BOT_EXECUTABLE).parent_path(), bot::VelmoraBot::factory());
        // Port 0 lets the system pick a free port, so runs do not collide; the client asks the
        // started server for the real one. The 1000 rounds keep the login quick compared with the
        // default of 600000.
        const Json record = {{"host", "127.0.0.1"}, {"port", 0}, {"auth_mode", "custom"}, {"username", "admin"},
                             {"password_hash", web::hash_password("segredo", 1000)}};
        web::WebServerOptions options;
        options.assets_dir = std::filesystem::path(VELMORA_SOURCE_DIR) / "src/web/assets";
        // The chat is given the playground that mode owns, so mode has to outlive the server.
        options.chat = std::make_shared<web::LocalChat>(mode.playground());
        server = std::make_unique<web::ProfileWebServer>(store, supervisor, record, options);
        server->start();
        client = std::make_unique<WebClient>(server->port());
        // A successful login answers with a redirect, hence 303 and not 200. The tests send their
        // requests through this same client.
        ASSERT_EQ(client->login("admin", "segredo").status, 303);
    }
    void TearDown() override {
        // The server closes first, so that no request can reach the supervisor while it is
        // shutting down.
        server->close();
        supervisor->close();
    }

    // Polls the state (as the page does) until `done` holds for it; the last state either way.
    Json state_until(const std::string& id, const std::function<bool(const Json&)>& done) {
        Json state;
        // At most 300 polls with 50 ms between them, about 15 seconds plus the requests. Running
        // out of tries is not reported, so callers have to check the returned state again.
        for (int i = 0; i < 300; ++i) {
            state = client->get("/api/state?profile_id=" + id).json();
            if (done(state)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return state;
    }
    static bool bot_said(const Json& state, const std::string& text, const std::string& kind) {
        // A state without a chat list counts as an empty one, so polling can begin before anything
        // was said. Lines the guest wrote are skipped, or a question containing the text would
        // pass for its answer.
        for (const auto& line : state.value("chat", Json::array()))
            if (!line["mine"].get<bool>() && line["kind"] == kind && line["text"].get<std::string>().find(text) != std::string::npos)
                return true;
        return false;
    }

    // Members are destroyed in reverse order, so the folder and the local mode, declared first, go
    // after the supervisor and the server that use them.
    TempDir dir;
    startup::LocalTeamTalkMode mode;
    std::shared_ptr<profiles::ProfileStore> store;
    std::shared_ptr<profiles::ProfileSupervisor> supervisor;
    std::unique_ptr<web::ProfileWebServer> server;
    std::unique_ptr<WebClient> client;
};

TEST_F(LocalChatEndToEnd, AProfileConnectsWhateverItsHostAndAnswersTheChatBox) {
    // Names under .invalid are reserved and do not resolve, so a profile that connects cannot have
    // used the host it was given.
    const auto created = client->send("POST", "/api/profile", {{"host", "tt.exemplo.invalid"}, {"nickname", "Velmora-bot"},
                                                               {"username", "qualquer"}, {"password", "x"}, {"channel", "/"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json()["profile"]["id"];
    Json state = state_until(id, [&](const Json& s) { return s["snapshot"]["profiles"][id]["state"] == "Ligado"; });
    ASSERT_EQ(state["snapshot"]["profiles"][id]["state"], "Ligado") << state["snapshot"]["detail"];
    EXPECT_EQ(state["local_mode"], true);
    const Json profile = state["snapshot"]["profiles"][id];
    EXPECT_EQ(profile["server_name"], teamtalk::local::LocalPlayground::SERVER_NAME);
    std::vector<std::string> names;
    // The join request takes an id and not a name, so the id is picked up from the channel list
    // here.
    int conversa = 0;
    for (const auto& channel : profile["channels"]) {
        names.push_back(channel["name"]);
        if (channel["name"] == "Conversa") conversa = channel["id"];
    }
    EXPECT_THAT(names, ::testing::ElementsAre("/", "Música", "Conversa"));

    ASSERT_EQ(client->send("POST", "/api/profile/" + id + "/chat", {{"text", "h"}, {"private", true}}).status, 200);
    // The answer comes from the bot some time after the message was accepted, so it is polled for
    // and not expected in the response to the POST.
    state = state_until(id, [&](const Json& s) { return bot_said(s, "h ou help", "private"); });
    ASSERT_TRUE(bot_said(state, "h ou help", "private")) << state["chat"].dump(2);
    // The whole object is compared, so an added or missing key fails as well as a wrong value.
    EXPECT_EQ(state["chat"][0], (Json{{"from", "Você"}, {"kind", "private"}, {"mine", true}, {"text", "h"}}));

    // The guest follows the bot into another channel.
    ASSERT_EQ(client->send("POST", "/api/profile/" + id + "/join", {{"channel_id", conversa}, {"password", ""}}).status, 200);
    state = state_until(id, [&](const Json& s) { return s["snapshot"]["profiles"][id]["current_channel"] == "/Conversa/"; });
    ASSERT_EQ(state["snapshot"]["profiles"][id]["current_channel"], "/Conversa/");
    // The first answer is still in the chat and would satisfy bot_said at once. With 2 lines
    // before, the guest's own message makes 3 and only a fourth line, above before + 1, can be the
    // new answer.
    const std::size_t before = state["chat"].size();
    ASSERT_EQ(client->send("POST", "/api/profile/" + id + "/chat", {{"text", "help"}, {"private", true}}).status, 200);
    state = state_until(id, [&](const Json& s) { return s["chat"].size() > before + 1 && bot_said(s, "h ou help", "private"); });
    EXPECT_GT(state["chat"].size(), before + 1);

    // The profile is connected at this point, so these refusals come from the text alone: one is
    // blank, the other has 2000 characters.
    for (const auto& [body, error] : std::vector<std::pair<Json, std::string>>{
             {{{"text", "   "}}, "Digite uma mensagem para enviar."},
             {{{"text", std::string(2000, 'a')}}, "A mensagem é longa demais."}}) {
        const auto refused = client->send("POST", "/api/profile/" + id + "/chat", body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.json()["error"], error);
    }
    ASSERT_EQ(client->send("POST", "/api/profile/" + id + "/stop").status, 200);
    // The text is the same one that was accepted earlier, so only the stopped profile can be the
    // reason for the refusal.
    const auto stopped = client->send("POST", "/api/profile/" + id + "/chat", {{"text", "h"}});
    EXPECT_EQ(stopped.status, 400);
    EXPECT_EQ(stopped.json()["error"], "O perfil precisa estar conectado para conversar.");
}

}  // namespace
}  // namespace velmora::testing
