// What one user's seeking costs everybody else: a whole bot (real FFmpeg, the TeamTalk stand-in) plays a
// stream whose readiness probe the media server answers only after 3 s; one user seeks every 1.5 s
// (`sf 5` and `sb 5` in turn) while another sends `h`. Printed: the session loop's longest stall (one event handled or one
// command sent) and the other user's first-reply delay at p50 and p99, next to the same figures with
// nobody seeking, in the same run.
//
// The session's pacing runs on a clock a thousand times faster than real time: the seeking user's replies and
// status changes take the pacing slot too, and the gap they leave is what the pacing is for, not what is
// measured here. Stalls are measured on real time.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bot/velmora_bot.h"
#include "platform/app_paths.h"
#include "support/local_teamtalk_driver.h"
#include "teamtalk/local/local_library.h"
#include "skipping_clock.h"
#include "util/clock.h"
#include "util/process.h"

namespace {

using namespace std::chrono_literals;
using velmora::config::Json;
using velmora::testing::LocalServerDriver;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int PORT = 23997;
constexpr int REQUESTS = 30;
// CI only needs the figures produced: VELMORA_BENCH_QUICK asks for a few requests instead of thirty.
int request_count() { return std::getenv("VELMORA_BENCH_QUICK") ? 6 : REQUESTS; }
constexpr auto PROBE_DELAY = 3s;
constexpr auto SEEK_EVERY = 1500ms;

using velmora::bench::FastClock;

// A 30 s tone as WAV, made once by the system's FFmpeg.
const std::string& tone() {
    static const std::string body = [] {
        auto result = velmora::util::run_process(
            {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:duration=30", "-ac", "2", "-f", "wav", "-"}},
            {.timeout = std::chrono::seconds(60)});
        return result.output;
    }();
    return body;
}

// The media server: byte ranges of the tone; the readiness probe (a request of the first two bytes) is
// answered only after PROBE_DELAY while `slow_probe` is set.
class MediaServer {
public:
    MediaServer() {
        server_.Get("/tone.wav", [this](const httplib::Request& request, httplib::Response& response) {
            if (slow_probe && request.get_header_value("Range") == "bytes=0-1") std::this_thread::sleep_for(PROBE_DELAY);
            response.set_content(tone(), "audio/wav");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~MediaServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tone.wav"; }

    std::atomic<bool> slow_probe{false};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

struct Figures {
    double longest_stall_ms = 0;
    std::vector<double> replies_ms;  // sorted
};

Figures measure(bool seeking) {
    velmora::platform::set_app_paths({VELMORA_BENCH_SOURCE_DIR, VELMORA_BENCH_SOURCE_DIR});
    MediaServer media;
    auto server = LocalServerDriver::start({"127.0.0.1", PORT, "Servidor de medição", false});
    server->add_account("bot", "segredo", 2);
    server->add_account("ana", "a");
    server->add_account("bia", "b");

    auto clock = std::make_shared<FastClock>();
    velmora::teamtalk::TeamTalkClient::Options options;
    auto library = std::make_shared<velmora::teamtalk::local::LocalLibrary>();
    options.library = [library](const velmora::platform::PlatformRuntime&) { return library; };
    options.clock = clock;
    options.stall_clock = velmora::util::steady_clock();
    velmora::playback::PlayerOptions player;
    player.ffmpeg.getenv = [](const std::string& name) -> std::optional<std::string> {
        if (name == "VELMORA_BOT_FFMPEG") return "/usr/bin/ffmpeg";
        return std::nullopt;
    };
    player.readiness = {.initial_delay = 0.0, .retry_delay = 0.75, .give_up_after = 8.0};
    std::atomic<bool> joined{false};
    velmora::bot::BotParams params{
        .config = velmora::config::BotConfig::from_data(
            {{"teamtalk",
              {{"host", "127.0.0.1"}, {"tcp_port", PORT}, {"udp_port", PORT}, {"encrypted", false},
               {"username", "bot"}, {"password", "segredo"}, {"nickname", "Velmora"}, {"channel", "/"},
               {"channel_password", ""}, {"reconnect_seconds", 1}}}}),
        .runtime = {"linux", "x86_64", {}, {}}};
    params.on_event = [&joined](const std::string& kind, const Json&) {
        if (kind == "joined") joined = true;
    };
    auto bot = std::make_shared<velmora::bot::VelmoraBot>(std::move(params), options, player);
    std::jthread runner([bot] { bot->run(); });
    server->wait_until([&] { return joined.load(); }, 20s);

    const int ana = server->login_user("Ana", "ana", "a");
    const int bia = server->login_user("Bia", "bia", "b");
    server->join(ana, server->root_channel_id());
    server->join(bia, server->root_channel_id());
    const int bot_id = server->find_user("bot")->id;

    velmora::media::StreamRecord stream;
    stream.stream_url = media.url();
    stream.title = "Tom";
    stream.duration = 30;
    stream.transport = "direct_youtube";  // so each run probes the stream's readiness first
    bot->player().play(Json{{"title", "Tom"}, {"url", media.url()}, {"duration", 30}}, stream);
    server->wait_until([&] { return server->audio().size() > 50; }, 20s);
    media.slow_probe = seeking;

    std::atomic<bool> done{false};
    std::jthread seeker([&] {
        bool forward = true;
        while (seeking && !done) {
            // Forward and back in turn, so the position stays inside the tone.
            server->send_private(ana, bot_id, forward ? "sf 5" : "sb 5");
            forward = !forward;
            const auto next = std::chrono::steady_clock::now() + SEEK_EVERY;
            while (!done && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(10ms);
        }
    });

    std::mt19937 random(11);
    std::uniform_int_distribution<int> gap_ms(200, 900);
    Figures figures;
    for (int i = 0; i < request_count(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
        const std::size_t before = server->texts_received_by(bia).size();
        const SteadyTime start = std::chrono::steady_clock::now();
        server->send_private(bia, bot_id, "h");
        if (!server->wait_until([&] { return server->texts_received_by(bia).size() > before; }, 15s)) break;
        // The stand-in stamps what the bot sent on its own clock, the steady one.
        SteadyTime first{};
        for (const auto& record : server->sent_texts())
            if (record.text.to_user_id == bia && record.time >= start) {
                first = record.time;
                break;
            }
        figures.replies_ms.push_back(std::chrono::duration<double, std::milli>(first - start).count());
        // Lets the help's remaining pieces go before the next request.
        server->wait_until([&] { return false; }, 400ms);
    }
    done = true;
    seeker.join();
    figures.longest_stall_ms =
        std::chrono::duration<double, std::milli>(bot->teamtalk().longest_stall()).count();
    bot->close();
    runner.join();
    server->shutdown();
    std::sort(figures.replies_ms.begin(), figures.replies_ms.end());
    return figures;
}

void report(benchmark::State& state, const Figures& figures) {
    if (figures.replies_ms.size() < static_cast<std::size_t>(request_count())) {
        state.SkipWithError("a reply never arrived");
        return;
    }
    const auto& sorted = figures.replies_ms;
    auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]; };
    state.counters["loop_longest_stall_ms"] = figures.longest_stall_ms;
    state.counters["reply_p50_ms"] = at(0.50);
    state.counters["reply_p99_ms"] = at(0.99);
}

// The baseline: the same bot playing the same stream, nobody seeking.
void reply_while_nobody_seeks(benchmark::State& state) {
    for (auto _ : state) report(state, measure(false));
}

void reply_while_one_user_seeks(benchmark::State& state) {
    for (auto _ : state) report(state, measure(true));
}

}  // namespace

BENCHMARK(reply_while_nobody_seeks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(reply_while_one_user_seeks)->Iterations(1)->Unit(benchmark::kMillisecond);
