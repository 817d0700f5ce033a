// How soon a reply leaves the bot: from a worker thread queuing it to the TeamTalk stand-in receiving it,
// next to a reply made on the session's own loop thread (a user's text in, the answer out) in the same run.
// Also the session's idle cost, which the loop's short event wait trades for those fast worker replies.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/bot_config.h"
#include "support/local_teamtalk_driver.h"
#include "teamtalk/local/local_library.h"
#include "teamtalk/teamtalk_client.h"
#include "skipping_clock.h"
#include "util/clock.h"

namespace {

using namespace std::chrono_literals;
using velmora::testing::LocalServerDriver;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int REPLIES = 300;

using velmora::bench::SkippingClock;

struct Session {
    Session() {
        server = LocalServerDriver::start({"127.0.0.1", 23999, "Servidor de medição", false});
        server->add_account("bot", "segredo", 2);
        server->add_account("ana", "a");
        document->data = velmora::config::Json{{"teamtalk",
                                                {{"host", "127.0.0.1"},
                                                 {"tcp_port", 23999},
                                                 {"udp_port", 23999},
                                                 {"encrypted", false},
                                                 {"username", "bot"},
                                                 {"password", "segredo"},
                                                 {"nickname", "Velmora"},
                                                 {"gender", "female"},
                                                 {"status_message", ""},
                                                 {"channel", "/"},
                                                 {"channel_password", ""},
                                                 {"reconnect_seconds", 1}}}};
        velmora::teamtalk::TeamTalkClient::Options options;
        auto library = std::make_shared<velmora::teamtalk::local::LocalLibrary>();
        options.library = [library](const velmora::platform::PlatformRuntime&) { return library; };
        options.clock = clock;
        client = std::make_unique<velmora::teamtalk::TeamTalkClient>(
            velmora::config::ConfigSection(document, "teamtalk"), velmora::platform::PlatformRuntime{},
            [this](const velmora::teamtalk::TeamTalkUser& user, const std::string& text, const std::string&) {
                if (text.starts_with("ping")) client->send_private(user, "pong" + text.substr(4));
            },
            nullptr,
            [this](const velmora::teamtalk::SessionEvent& event) {
                if (event.kind == "joined") joined = true;
            },
            options);
        client->connect();
        loop = std::jthread([this] { client->run(); });
        listener = server->login_user("Ana", "ana", "a");
        server->wait_until([this] { return joined.load() && server->find_user("bot").has_value(); });
        bot = server->find_user("bot")->id;
    }
    ~Session() {
        client->close();
        loop.join();
        server->shutdown();
    }

    // When the stand-in received the bot's texts, oldest first.
    std::vector<SteadyTime> received() const {
        std::vector<SteadyTime> times;
        for (const auto& record : server->sent_texts()) times.push_back(record.time);
        return times;
    }

    // Sends REPLIES replies one after the other, started by `send`, at a random phase against the loop's
    // event wait; answers the latencies in milliseconds.
    template <typename Send>
    std::vector<double> measure(Send send) {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> gap_us(0, 12000);
        std::vector<double> latencies;
        for (int i = 0; i < REPLIES; ++i) {
            clock->skip(1s);
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
            const std::size_t before = received().size();
            const SteadyTime start = std::chrono::steady_clock::now();
            send(i);
            if (!server->wait_until([&] { return received().size() > before; }, 5s)) return {};
            latencies.push_back(std::chrono::duration<double, std::milli>(received()[before] - start).count());
        }
        std::sort(latencies.begin(), latencies.end());
        return latencies;
    }

    std::shared_ptr<SkippingClock> clock = std::make_shared<SkippingClock>();
    std::shared_ptr<LocalServerDriver> server;
    std::shared_ptr<velmora::config::detail::Document> document =
        std::make_shared<velmora::config::detail::Document>();
    std::unique_ptr<velmora::teamtalk::TeamTalkClient> client;
    std::atomic<bool> joined{false};
    std::jthread loop;
    int listener = 0;
    int bot = 0;
};

void report(benchmark::State& state, const std::vector<double>& sorted) {
    if (sorted.empty()) {
        state.SkipWithError("a reply never arrived");
        return;
    }
    auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = sorted.back();
}

// A reply queued by another thread, as search results and the player's notices are.
void worker_reply(benchmark::State& state) {
    Session session;
    for (auto _ : state) {
        report(state, session.measure([&](int i) {
            std::thread worker([&] { session.client->send_private_id(session.listener, "r" + std::to_string(i)); });
            worker.join();
        }));
    }
}

// The baseline: a user's text answered on the loop thread itself (help, an unknown command).
void loop_thread_reply(benchmark::State& state) {
    Session session;
    for (auto _ : state) {
        report(state, session.measure([&](int i) {
            session.server->send_private(session.listener, session.bot, "ping" + std::to_string(i));
        }));
    }
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What one connected, idle session costs: the whole process's CPU (loop and stand-in) over two seconds.
void idle_session_cpu(benchmark::State& state) {
    Session session;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(2s);
        state.counters["cpu_percent_of_core"] = (process_cpu_seconds() - before) / 2.0 * 100.0;
    }
}

}  // namespace

BENCHMARK(worker_reply)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(loop_thread_reply)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(idle_session_cpu)->Iterations(1)->Unit(benchmark::kMillisecond);
