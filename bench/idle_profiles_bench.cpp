// What an idle profile costs: N profiles run by the real supervisor and bot on the in-process TeamTalk
// stand-in, all in their channel and nobody talking to them. Beside the bare baseline (this process with
// the stand-in and the supervisor before any profile starts), over the same window:
// - our threads per idle profile (target: at most 2);
// - wake-ups (voluntary context switches) per idle profile per second (target: at most 1), and per thread;
// - resident memory per idle profile;
// with the threads by kind (their name up to the first '-').
// The stand-in starts no thread of its own, so every thread but this program's main one is ours.
// Usage: velmora_idle_bench [profiles = 20] [window seconds = 3]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bot/velmora_bot.h"
#include "config/bot_config.h"
#include "platform/app_paths.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "support/local_teamtalk_driver.h"
#include "teamtalk/local/local_library.h"

namespace {

using namespace std::chrono;
using velmora::config::Json;
namespace fs = std::filesystem;

struct ThreadSample {
    std::string kind;  // the name up to its first '-'
    long long wakes = 0;
};
using ThreadTable = std::map<long, ThreadSample>;

// Every thread of this process but the main one, with its voluntary context switches so far.
ThreadTable thread_table() {
    ThreadTable table;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        const long tid = std::atol(task.path().filename().c_str());
        if (tid == static_cast<long>(getpid())) continue;
        ThreadSample sample;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, sample.kind);
        sample.kind = sample.kind.substr(0, sample.kind.find('-'));
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sample.wakes = std::atoll(line.c_str() + 24);
        table[tid] = sample;
    }
    return table;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct KindFigures {
    int threads = 0;
    long long wakes = 0;
};

struct Window {
    std::map<std::string, KindFigures> kinds;
    int threads = 0;
    long long wakes = 0;
    double seconds = 0;
};

// The threads alive at the end of a window of `length` and their wake-ups within it.
Window measure(duration<double> length) {
    const ThreadTable before = thread_table();
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(length);
    const ThreadTable after = thread_table();
    Window window;
    window.seconds = duration<double>(steady_clock::now() - start).count();
    for (const auto& [tid, sample] : after) {
        long long wakes = sample.wakes;
        if (auto old = before.find(tid); old != before.end() && old->second.kind == sample.kind) wakes -= old->second.wakes;
        window.kinds[sample.kind].threads += 1;
        window.kinds[sample.kind].wakes += wakes;
        window.threads += 1;
        window.wakes += wakes;
    }
    return window;
}

std::string kinds_text(const Window& window, int per) {
    std::string text;
    char part[160];
    for (const auto& [kind, figures] : window.kinds) {
        std::snprintf(part, sizeof part, "  %s threads=%.2f wakes/s=%.2f", kind.c_str(),
                      static_cast<double>(figures.threads) / per,
                      static_cast<double>(figures.wakes) / window.seconds / per);
        text += part;
    }
    return text.empty() ? "  (none)" : text;
}

velmora::playback::PlayerOptions player_options() {
    velmora::playback::PlayerOptions options;
    options.ffmpeg.getenv = [](const std::string& name) -> std::optional<std::string> {
        if (name == "VELMORA_BOT_FFMPEG") return "/usr/bin/ffmpeg";
        return std::nullopt;
    };
    return options;
}

bool all_in_channel(const velmora::profiles::ProfileSupervisor& supervisor, std::size_t count) {
    std::size_t joined = 0;
    for (const auto& profile : supervisor.snapshot().profiles) joined += profile.state == "Ligado";
    return joined == count;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = std::max(1, argc > 1 ? std::atoi(argv[1]) : 20);
    const duration<double> window_length{argc > 2 ? std::max(0.5, std::atof(argv[2])) : 3.0};
    // In the build tree the default document lies in bin/ beside bench/.
    const auto bin = velmora::platform::executable_folder().parent_path() / "bin";
    if (fs::exists(bin / "config.example.json")) velmora::platform::set_app_paths({bin, bin});
    std::string dir_template = (fs::temp_directory_path() / "velmora_idle_bench_XXXXXX").string();
    if (!mkdtemp(dir_template.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = dir_template;
    const int port = 26000 + static_cast<int>(getpid() % 3000);

    auto server = velmora::testing::LocalServerDriver::start({"127.0.0.1", port, "Servidor de medição", false});
    auto store = std::make_shared<velmora::profiles::ProfileStore>(dir);
    for (int i = 0; i < n; ++i) {
        const std::string user = "bot" + std::to_string(i);
        server->add_account(user, "segredo");
        store->create({{"host", "127.0.0.1"}, {"tcp_port", port}, {"udp_port", port}, {"username", user},
                       {"password", "segredo"}, {"nickname", "Velmora " + std::to_string(i)}, {"channel", "/"},
                       {"reconnect_seconds", 1}});
    }
    velmora::teamtalk::TeamTalkClient::Options client;
    auto library = std::make_shared<velmora::teamtalk::local::LocalLibrary>();
    client.library = [library](const velmora::platform::PlatformRuntime&) { return library; };
    auto supervisor = std::make_unique<velmora::profiles::ProfileSupervisor>(
        store, velmora::platform::PlatformRuntime{"linux", "x86_64", {}, {}}, bin,
        velmora::bot::VelmoraBot::factory(client, player_options(), {}));

    // The bare baseline: the same process, stand-in and supervisor, before any profile.
    std::this_thread::sleep_for(milliseconds(300));
    const long rss_bare = rss_kib();
    const Window bare = measure(window_length);

    const auto start = steady_clock::now();
    for (const auto& id : supervisor->ids()) supervisor->start(id);
    while (!all_in_channel(*supervisor, static_cast<std::size_t>(n))) {
        if (steady_clock::now() - start > seconds(120)) {
            std::fprintf(stderr, "not every profile reached its channel within 120 s\n");
            supervisor->close();
            server->shutdown();
            fs::remove_all(dir);
            return 1;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    const double start_seconds = duration<double>(steady_clock::now() - start).count();
    // Let what the starts set off die down before the window opens.
    std::this_thread::sleep_for(seconds(1));
    const long rss_idle = rss_kib();
    const Window idle = measure(window_length);

    const double bare_rate = static_cast<double>(bare.wakes) / bare.seconds;
    const double idle_rate = static_cast<double>(idle.wakes) / idle.seconds;
    std::printf("idle profiles: N=%d (all in their channel after %.1f s), window %.1f s\n", n, start_seconds,
                idle.seconds);
    std::printf("  bare baseline: threads=%d wakes/s=%.2f rss=%ld KiB\n", bare.threads, bare_rate, rss_bare);
    std::printf("  with N idle:   threads=%d wakes/s=%.2f rss=%ld KiB\n", idle.threads, idle_rate, rss_idle);
    std::printf("  per idle profile: threads=%.2f (target <= 2) wakes/s=%.2f (target <= 1) rss=%ld KiB\n",
                static_cast<double>(idle.threads - bare.threads) / n, (idle_rate - bare_rate) / n,
                (rss_idle - rss_bare) / n);
    std::printf("  wakes/s per thread: %.2f (bare %.2f)\n", idle.threads ? idle_rate / idle.threads : 0.0,
                bare.threads ? bare_rate / bare.threads : 0.0);
    std::printf("  bare threads:%s\n", kinds_text(bare, 1).c_str());
    std::printf("  idle threads per profile:%s\n", kinds_text(idle, n).c_str());
    std::fflush(stdout);

    supervisor->close();
    supervisor.reset();
    server->shutdown();
    fs::remove_all(dir);
    return 0;
}
