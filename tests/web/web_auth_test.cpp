// The web manager's login, session and anti-forgery rules, over real HTTP.

#include <gmock/gmock.h>

#include "web/web_fixture.h"

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WebAuth : public WebTest {};

TEST_F(WebAuth, EveryApiRouteWantsALoginBeforeLookingAtItsInput) {
    start_server();
    const std::string id = add("Alpha");
    struct Route {
        const char* method;
        std::string path;
    };
    const std::vector<Route> routes = {
        {"GET", "/api/state"}, {"GET", "/api/program-settings"}, {"POST", "/api/program-settings"},
        {"GET", "/api/profile/" + id}, {"POST", "/api/profile"}, {"PUT", "/api/profile/" + id + "/connection"},
        {"POST", "/api/profile/" + id + "/start"}, {"POST", "/api/profiles/start"},
        {"POST", "/api/profile/" + id + "/identity"}, {"POST", "/api/profile/" + id + "/setting"},
        {"POST", "/api/profile/" + id + "/join"}, {"POST", "/api/clear"}, {"POST", "/api/cookies"},
        {"DELETE", "/api/cookies"}, {"POST", "/api/update"}, {"GET", "/api/update/progress"},
        {"GET", "/api/profile/nada"}};
    for (const auto& route : routes) {
        const auto answer = client->raw(route.method, route.path, "não é json", {{"Content-Type", "application/json"}});
        EXPECT_EQ(answer.status, 401) << route.method << " " << route.path;
        EXPECT_EQ(answer.json().value("error", ""), "login_required") << route.path << " " << answer.body;
    }
    const auto page = client->get("/");
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("Location"), "/login");
    EXPECT_EQ(profile(id).state, "Parado");  // nothing ran
}

TEST_F(WebAuth, LoginAcceptsOnlyTheExactUserAndPassword) {
    start_server();
    const auto page = client->get("/login");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<title>Entrar — Velmora-bot</title>"));
    EXPECT_THAT(page.body, HasSubstr("Entrar no Velmora-bot"));
    EXPECT_THAT(page.body, Not(HasSubstr("alert-danger")));

    struct Case {
        std::string user, password;
    };
    // Four failures: one fewer than the throttle allows.
    for (const Case& c : std::vector<Case>{{"Admin", PASSWORD}, {USER, "errada"}, {USER, ""}, {"outro", PASSWORD}}) {
        const auto refused = client->login(c.user, c.password);
        EXPECT_EQ(refused.status, 401) << c.user << "/" << c.password;
        EXPECT_THAT(refused.body, HasSubstr("Usuário ou senha inválidos."));
        EXPECT_THAT(refused.body, HasSubstr("name=\"username\" value=\"\""));  // the user field comes back empty
        EXPECT_EQ(client->get("/api/state").status, 401);
    }
    const auto accepted = client->login("  admin ", PASSWORD);  // the user name is trimmed
    EXPECT_EQ(accepted.status, 303);
    EXPECT_EQ(accepted.header("Location"), "/");
    EXPECT_THAT(accepted.header("Set-Cookie"), HasSubstr("HttpOnly"));
    EXPECT_THAT(accepted.header("Set-Cookie"), HasSubstr("SameSite=Strict"));
    EXPECT_EQ(client->get("/api/state").status, 200);
    const auto main_page = client->get("/");
    EXPECT_EQ(main_page.status, 200);
    EXPECT_THAT(main_page.body, HasSubstr("Velmora-bot — Gerenciador de perfis"));
    EXPECT_FALSE(client->token().empty());
}

TEST_F(WebAuth, AnEmptyOrMissingStoredLoginMatchesNothing) {
    for (const config::Json& stored : {config::Json{{"port", 0}, {"username", ""}, {"password_hash", ""}},
                                       config::Json{{"port", 0}, {"username", USER}},
                                       config::Json{{"port", 0}, {"username", USER}, {"password", ""}}}) {
        record = stored;
        record["host"] = "127.0.0.1";
        start_server();
        EXPECT_EQ(client->login(stored.value("username", ""), "").status, 401) << stored.dump();
        server->close();
    }
}

TEST_F(WebAuth, AnOlderClearPasswordStillLogsIn) {
    record.erase("password_hash");
    record["password"] = "antiga";
    start_server();
    EXPECT_EQ(client->login(USER, "antiga").status, 303);
}

TEST_F(WebAuth, LoginFormWithoutItsTokenOrFromAnotherSiteIsRefused) {
    start_server();
    const std::string token = token_in_page(client->get("/login").body);
    const std::map<std::string, std::string> good = {{"username", USER}, {"password", PASSWORD}, {"csrf_token", token}};
    auto without_token = good;
    without_token.erase("csrf_token");
    EXPECT_EQ(client->post_form("/login", without_token).status, 403);
    EXPECT_EQ(client->post_form("/login", good, {{"Origin", "http://evil.example"}}).status, 403);
    WebClient stranger = another_client();  // a token of another session
    EXPECT_EQ(stranger.post_form("/login", good).status, 403);
    const auto refused = client->post_form("/login", without_token);
    EXPECT_THAT(refused.body, HasSubstr("A página de login expirou. Tente entrar novamente."));
    // A form of the current page works.
    const std::string fresh = token_in_page(refused.body);
    auto retry = good;
    retry["csrf_token"] = fresh;
    EXPECT_EQ(client->post_form("/login", retry).status, 303);
}

TEST_F(WebAuth, RepeatedFailuresFromOneAddressAreThrottledForAWhile) {
    start_server();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client->login(USER, "errada").status, 401);
    const auto blocked = client->login(USER, PASSWORD);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_THAT(blocked.body, HasSubstr("Muitas tentativas de entrar."));
    clock->advance(std::chrono::seconds(31));
    EXPECT_EQ(client->login(USER, PASSWORD).status, 303);
}

TEST_F(WebAuth, SessionsEndAfterIdleAndAbsoluteLimits) {
    start_server();
    logged_in();
    clock->advance(std::chrono::minutes(119));
    EXPECT_EQ(client->get("/api/state").status, 200);  // in use: its last-use time moves
    clock->advance(std::chrono::minutes(119));
    EXPECT_EQ(client->get("/api/state").status, 200);
    clock->advance(std::chrono::hours(2));
    EXPECT_EQ(client->get("/api/state").status, 401);

    logged_in();
    for (int hour = 1; hour < 24; ++hour) {
        clock->advance(std::chrono::hours(1));
        ASSERT_EQ(client->get("/api/state").status, 200) << hour;
    }
    clock->advance(std::chrono::hours(1));
    EXPECT_EQ(client->get("/api/state").status, 401);
}

TEST_F(WebAuth, ChangingTheLoginEndsOtherSessionsAndKeepsTheChangersOne) {
    start_server();
    WebClient other = another_client();
    ASSERT_EQ(other.login(USER, PASSWORD).status, 303);
    WebClient& me = logged_in();
    const auto changed = me.send("POST", "/api/program-settings",
                                 {{"port", 10000}, {"username", USER}, {"password", "nova"}, {"current_password", PASSWORD}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(other.get("/api/state").status, 401);
    EXPECT_EQ(me.get("/api/state").status, 200);
    WebClient third = another_client();
    EXPECT_EQ(third.login(USER, PASSWORD).status, 401);
    EXPECT_EQ(third.login(USER, "nova").status, 303);
}

TEST_F(WebAuth, LogoutNeedsThePagesTokenAndEndsTheSession) {
    start_server();
    WebClient& me = logged_in();
    const auto forged = me.post_form("/logout", {{"csrf_token", "falso"}});
    EXPECT_EQ(forged.status, 303);
    EXPECT_EQ(forged.header("Location"), "/");
    EXPECT_EQ(me.get("/api/state").status, 200);
    const auto out = me.post_form("/logout", {{"csrf_token", me.token()}});
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Location"), "/login");
    EXPECT_EQ(me.get("/api/state").status, 401);
}

TEST_F(WebAuth, StateChangesNeedJsonTheTokenAndTheSameOrigin) {
    start_server();
    WebClient& me = logged_in();
    const config::Json body = {{"target", "general"}};
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"page's call", {}, 200},
        {"no Origin header (not a browser)", {{"Origin", "<none>"}}, 200},
        {"no token", {{"X-CSRF-Token", "<none>"}}, 403},
        {"wrong token", {{"X-CSRF-Token", "abc"}}, 403},
        {"form content type", {{"Content-Type", "application/x-www-form-urlencoded"}}, 403},
        {"text content type", {{"Content-Type", "text/plain"}}, 403},
        {"other origin", {{"Origin", "http://evil.example"}}, 403},
        // Origins that only begin or end like ours are other sites.
        {"origin that extends ours", {{"Origin", me.origin() + ".evil.example"}}, 403},
        {"ours as the user part of another", {{"Origin", me.origin() + "@evil.example"}}, 403},
        {"ours without its port", {{"Origin", "http://127.0.0.1"}}, 403},
        {"ours on another port", {{"Origin", me.origin() + "1"}}, 403},
        {"another host ending in ours", {{"Origin", "http://evil.127.0.0.1:" + me.origin().substr(17)}}, 403},
        {"opaque origin", {{"Origin", "null"}}, 403},
        {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
    };
    for (const auto& c : cases) {
        const auto answer = me.send("POST", "/api/clear", body, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        if (c.status == 403) {
            EXPECT_EQ(answer.json()["error"], "Sessão inválida. Recarregue a página e tente novamente.") << c.name;
        }
    }
}

TEST_F(WebAuth, AnswersCarryTheSecurityHeaders) {
    start_server();
    WebClient& me = logged_in();
    for (const std::string path : {"/api/state", "/", "/login", "/static/app.js"}) {
        const auto answer = me.get(path);
        EXPECT_EQ(answer.status, 200) << path;
        EXPECT_THAT(answer.header("Content-Security-Policy"), HasSubstr("script-src 'self'")) << path;
        EXPECT_THAT(answer.header("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'")) << path;
        EXPECT_EQ(answer.header("X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << path;
    }
    EXPECT_EQ(me.get("/api/state").header("Cache-Control"), "no-store");
    EXPECT_EQ(me.get("/static/app.js").header("Cache-Control"), "no-cache");
}

TEST_F(WebAuth, MalformedAndOversizedBodiesAreRefused) {
    web::WebServerOptions options;
    options.max_body_bytes = 4096;
    start_server(options);
    WebClient& me = logged_in();
    const std::map<std::string, std::string> json = {
        {"Content-Type", "application/json"}, {"X-CSRF-Token", me.token()}, {"Origin", me.origin()}};
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    for (const Case& c : std::vector<Case>{{"broken JSON", "{\"target\": ", 400},
                                           {"a list", "[1, 2]", 400},
                                           {"a number", "5", 400},
                                           {"too large", "{\"content\": \"" + std::string(8192, 'x') + "\"}", 413},
                                           {"empty body is an empty map", "", 200}}) {
        const auto answer = me.raw("POST", "/api/clear", c.body, json);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.status != 200) {
            EXPECT_TRUE(answer.json().contains("error")) << c.name;
        }
    }
    EXPECT_EQ(me.get("/api/state").status, 200);  // the server goes on
}

}  // namespace
}  // namespace velmora::testing
