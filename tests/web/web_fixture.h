#pragma once

// A web server on 127.0.0.1 (any free port) over a store in a temporary folder and a supervisor of fake
// bots on a manual clock, with the login admin / segredo and a client logged in as it.

#include <memory>

#include "profiles/supervisor_fixture.h"
#include "web/password_hash.h"
#include "web/profile_web_server.h"
#include "web/web_client.h"
#include "web/web_config.h"

namespace velmora::testing {

class WebTest : public SupervisorTest {
protected:
    static constexpr const char* USER = "admin";
    static constexpr const char* PASSWORD = "segredo";
    static constexpr int FAST_HASH = 1000;  // iterations: tests log in often

    void SetUp() override {
        SupervisorTest::SetUp();
        make_supervisor();
        record = {{"host", "127.0.0.1"},
                  {"port", 0},
                  {"auth_mode", "custom"},
                  {"username", USER},
                  {"password_hash", web::hash_password(PASSWORD, FAST_HASH)}};
        web::save_web_config(*store->database(), record);
    }
    void TearDown() override {
        if (server) server->close();
        server.reset();
        SupervisorTest::TearDown();
    }

    void start_server(web::WebServerOptions options = {}) {
        options.assets_dir = std::filesystem::path(VELMORA_SOURCE_DIR) / "src/web/assets";
        options.clock = clock;
        options.hash_iterations = FAST_HASH;
        // The supervisor outlives the server; the server only borrows it.
        std::shared_ptr<profiles::ProfileSupervisor> borrowed(supervisor.get(), [](profiles::ProfileSupervisor*) {});
        server = std::make_unique<web::ProfileWebServer>(store, borrowed, record, options);
        server->start();
        client = std::make_unique<WebClient>(server->port());
    }
    // A profile in the store that the running supervisor knows too, as one created through the page.
    std::string add(const std::string& nickname, bool enabled = true, const config::Json& settings = config::Json::object()) {
        const std::string id = create(nickname, enabled, settings);
        const auto row = store->get(id);
        supervisor->add_profile(id, row->name, row->enabled);
        return id;
    }
    WebClient& logged_in() {
        EXPECT_EQ(client->login(USER, PASSWORD).status, 303);
        return *client;
    }
    WebClient another_client() { return WebClient(server->port()); }

    config::Json record;
    std::unique_ptr<web::ProfileWebServer> server;
    std::unique_ptr<WebClient> client;
};

}  // namespace velmora::testing
