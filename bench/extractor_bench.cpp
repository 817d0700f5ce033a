// One extraction of the same loopback media URL two ways: a request to an already started extractor
// worker, and the extractor's command line started afresh for it (the baseline, measured in the same
// run). The worker's figure is the per-request overhead the program pays; the ratio is the one to watch.
// Then 20 requests at once for a link whose site takes 200 ms to answer (as many profiles searching
// together): the time each waits for a free worker, with the pool growing to this machine's bound, next to
// the fixed two workers the pool had before (the baseline).
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>
#include <unistd.h>

#include "media/worker_pool.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int CONCURRENT_REQUESTS = 20;

// A generated MP3 served on an ephemeral 127.0.0.1 port for the whole run.
class LoopbackMedia {
public:
    LoopbackMedia() {
        dir_ = fs::temp_directory_path() / ("velmora_extractor_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        velmora::util::run_process({.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                             "sine=duration=2", (dir_ / "tone.mp3").string()}},
                                   {.timeout = std::chrono::seconds(60)});
        // stdio: GCC 12 sees null dereferences in an inlined streambuf iterator at -O2.
        if (std::FILE* tone = std::fopen((dir_ / "tone.mp3").c_str(), "rb")) {
            std::array<char, 65536> chunk{};
            for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), tone)) > 0;) tone_.append(chunk.data(), got);
            std::fclose(tone);
        }
        server_.set_mount_point("/", dir_.string());
        server_.Get("/slow/tone.mp3", [this](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a distant site
            res.set_content(tone_, "audio/mpeg");
        });
        server_.new_task_queue = [] { return new httplib::ThreadPool(CONCURRENT_REQUESTS); };
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackMedia() {
        server_.stop();
        thread_.join();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tone.mp3"; }
    std::string slow_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow/tone.mp3"; }
    static LoopbackMedia& instance() {
        static LoopbackMedia media;
        return media;
    }

private:
    fs::path dir_;
    std::string tone_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

std::string worker_script() {
    for (const fs::path& candidate : {fs::path(VELMORA_BENCH_SOURCE_DIR) / "src/media/extractor_worker.py",
                                      fs::current_path() / "extractor_worker.py"})
        if (fs::exists(candidate)) return candidate.string();
    return "extractor_worker.py";
}

void warm_worker_request(benchmark::State& state) {
    const std::string url = LoopbackMedia::instance().url();
    velmora::media::WorkerPoolSettings settings;
    settings.command = {"/usr/bin/python3", "-u", "-X", "utf8", worker_script()};
    settings.workers = 1;
    velmora::media::WorkerPool pool(settings);
    const velmora::media::ExtractRequest request{.url = url, .options = {{"quiet", true}}, .process = true};
    try {
        pool.extract(request);  // start and warm up the worker outside the measurement
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    for (auto _ : state) {
        auto info = pool.extract(request);
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(warm_worker_request)->Unit(benchmark::kMillisecond)->Iterations(50);

void command_line_per_request(benchmark::State& state) {
    const std::string url = LoopbackMedia::instance().url();
    for (auto _ : state) {
        auto result = velmora::util::run_process({.argv = {"yt-dlp", "--dump-json", "--no-warnings", "--", url}},
                                                 {.timeout = std::chrono::seconds(60)});
        if (!result.ok()) {
            state.SkipWithError("yt-dlp failed");
            break;
        }
        benchmark::DoNotOptimize(result.output);
    }
}
BENCHMARK(command_line_per_request)->Unit(benchmark::kMillisecond)->Iterations(5);

// Argument: the pool's bound of workers, 0 for this machine's (what the program uses).
void queue_wait_20_concurrent(benchmark::State& state) {
    const std::string url = LoopbackMedia::instance().slow_url();
    velmora::media::WorkerPoolSettings settings;
    settings.command = {"/usr/bin/python3", "-u", "-X", "utf8", worker_script()};
    if (state.range(0) > 0) settings.workers = static_cast<std::size_t>(state.range(0));
    velmora::media::WorkerPool pool(settings);
    const velmora::media::ExtractRequest request{.url = url, .options = {{"quiet", true}}, .process = true};
    std::atomic<bool> failed = false;
    auto round = [&] {
        std::vector<std::jthread> callers;
        for (int i = 0; i < CONCURRENT_REQUESTS; ++i)
            callers.emplace_back([&] {
                try {
                    pool.extract(request);
                } catch (const std::exception&) {
                    failed = true;
                }
            });
    };
    round();  // the workers start outside the measurement
    pool.take_queue_figures();
    for (auto _ : state) round();
    if (failed) {
        state.SkipWithError("an extraction failed");
        return;
    }
    const auto figures = pool.take_queue_figures();
    using ms = std::chrono::duration<double, std::milli>;
    state.counters["workers"] = static_cast<double>(pool.worker_pids().size());
    state.counters["wait_mean_ms"] =
        ms(figures.total_wait).count() / std::max(1.0, static_cast<double>(figures.requests));
    state.counters["wait_max_ms"] = ms(figures.longest_wait).count();
}
BENCHMARK(queue_wait_20_concurrent)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
