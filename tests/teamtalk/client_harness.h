#pragma once

// A TeamTalkClient running its loop against an in-process local server, with everything it hands to the
// bot recorded for the test. Client and server share a manual clock that a ticker moves whenever the loop
// waits on it (time_ticker.h), so pacing, pauses and reconnect intervals cost no real time and every time
// a test reads (event times, the server's command stamps) is that clock's.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/bot_config.h"
#include "logging/thread_name.h"
#include "support/local_teamtalk.h"
#include "support/local_teamtalk_driver.h"
#include "teamtalk/local/local_library.h"
#include "teamtalk/teamtalk_client.h"
#include "teamtalk/time_ticker.h"
#include "util/clock.h"

namespace velmora::testing {

struct ReceivedText {
    teamtalk::TeamTalkUser user;
    std::string text;
    std::string source;
};

struct RecordedEvent {
    teamtalk::SessionEvent event;
    util::Clock::time_point time;  // on the harness's clock
};

class ClientHarness {
public:
    using Json = config::Json;

    ClientHarness() {
        port = unique_local_port();
        server = LocalServerDriver::start({"127.0.0.1", port, "Servidor de teste", false});
        server->set_clock([shared = clock] { return shared->now(); });
        server->add_account("bot", "segredo", 2);
        server->add_account("ana", "a");
        server->add_account("bia", "b");
        document->data = Json{{"teamtalk",
                               {{"host", "127.0.0.1"},
                                {"tcp_port", port},
                                {"udp_port", port},
                                {"encrypted", false},
                                {"username", "bot"},
                                {"password", "segredo"},
                                {"nickname", "Velmora"},
                                {"gender", "female"},
                                {"status_message", "Pronta para tocar"},
                                {"channel", "/"},
                                {"channel_password", ""},
                                {"reconnect_seconds", 1}}}};
    }

    ~ClientHarness() {
        stop();
        server->shutdown();
    }

    // The options every client of the harness gets: the stand-in library (unless `runtime` is given, see
    // `make_client`) and the harness's clock.
    teamtalk::TeamTalkClient::Options options(bool with_library = true) const {
        teamtalk::TeamTalkClient::Options result;
        if (with_library) {
            auto shared_library = library;
            result.library = [shared_library](const platform::PlatformRuntime&) { return shared_library; };
        }
        result.clock = clock;
        return result;
    }

    config::ConfigSection settings() const { return config::ConfigSection(document, "teamtalk"); }
    void set(const std::string& key, Json value) { settings().set(key, std::move(value)); }

    // With `runtime` the client loads the library the program's way (`sdk::load_sdk`); otherwise it uses
    // `library`, the stand-in, directly.
    teamtalk::TeamTalkClient& make_client(std::optional<platform::PlatformRuntime> runtime = std::nullopt) {
        return make_client_with(options(!runtime), runtime);
    }
    teamtalk::TeamTalkClient& make_client_with(teamtalk::TeamTalkClient::Options client_options,
                                               std::optional<platform::PlatformRuntime> runtime = std::nullopt) {
        client = std::make_unique<teamtalk::TeamTalkClient>(
            settings(), runtime.value_or(platform::PlatformRuntime{}),
            [this](const teamtalk::TeamTalkUser& user, const std::string& text, const std::string& source) {
                if (on_text) on_text(user, text, source);
                std::lock_guard lock(mutex);
                texts.push_back({user, text, source});
            },
            [this](int user_id) {
                std::lock_guard lock(mutex);
                left.push_back(user_id);
            },
            [this](const teamtalk::SessionEvent& event) {
                {
                    std::lock_guard lock(mutex);
                    events.push_back({event, clock->now()});
                }
                if (on_event) on_event(event);
            },
            std::move(client_options));
        return *client;
    }

    // Builds the client if needed, connects, and runs the loop on a thread of its own.
    teamtalk::TeamTalkClient& start() {
        if (!client) make_client();
        client->connect();
        loop = std::jthread([this] {
            logging::set_thread_name("VelmoraBotProfile-test");
            try {
                client->run();
            } catch (...) {
                std::lock_guard lock(mutex);
                loop_error = std::current_exception();
            }
        });
        return *client;
    }

    void stop() {
        if (client) client->close();
        if (loop.joinable()) loop.join();
    }

    // Runs `call`, a call of the client that waits on the clock, counting its thread among the waiters the
    // ticker waits for (see time_ticker.h).
    template <typename Call>
    auto waiting_call(Call call) {
        auto waiting = ticker.waiting();
        return call();
    }

    // Waits (re-checking at every server change and every 20 ms) until `predicate` holds.
    bool eventually(const std::function<bool()>& predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return server->wait_until(predicate, timeout);
    }

    std::vector<RecordedEvent> recorded(const std::string& kind) const {
        std::lock_guard lock(mutex);
        std::vector<RecordedEvent> found;
        for (const auto& e : events) {
            if (e.event.kind == kind) found.push_back(e);
        }
        return found;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> found;
        for (const auto& e : recorded("status")) found.push_back(e.event.payload.get<std::string>());
        return found;
    }
    std::size_t count(const std::string& kind) const { return recorded(kind).size(); }
    std::vector<ReceivedText> received() const {
        std::lock_guard lock(mutex);
        return texts;
    }
    bool joined(std::size_t times = 1) const { return count("joined") >= times; }
    int bot_id() const {
        auto user = server->find_user("bot");
        return user ? user->id : 0;
    }

    std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
    TimeTicker ticker{clock};
    int port = 0;
    std::shared_ptr<LocalServerDriver> server;
    std::shared_ptr<teamtalk::local::LocalLibrary> library = std::make_shared<teamtalk::local::LocalLibrary>();
    std::shared_ptr<config::detail::Document> document = std::make_shared<config::detail::Document>();
    std::unique_ptr<teamtalk::TeamTalkClient> client;
    std::function<void(const teamtalk::TeamTalkUser&, const std::string&, const std::string&)> on_text;
    std::function<void(const teamtalk::SessionEvent&)> on_event;

    mutable std::mutex mutex;  // guards the records below
    std::vector<ReceivedText> texts;
    std::vector<int> left;
    std::vector<RecordedEvent> events;
    std::exception_ptr loop_error;

private:
    std::jthread loop;
};

}  // namespace velmora::testing
