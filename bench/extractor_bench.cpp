// One extraction of the same loopback media URL two ways: a request to an already started extractor
// worker, and the extractor's command line started afresh for it (the baseline, measured in the same
// run). The worker's figure is the per-request overhead the program pays; the ratio is the one to watch.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

#include "media/worker_pool.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;

// A generated MP3 served on an ephemeral 127.0.0.1 port for the whole run.
class LoopbackMedia {
public:
    LoopbackMedia() {
        dir_ = fs::temp_directory_path() / ("velmora_extractor_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        velmora::util::run_process({.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                             "sine=duration=2", (dir_ / "tone.mp3").string()}},
                                   {.timeout = std::chrono::seconds(60)});
        server_.set_mount_point("/", dir_.string());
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
    static LoopbackMedia& instance() {
        static LoopbackMedia media;
        return media;
    }

private:
    fs::path dir_;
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

}  // namespace
