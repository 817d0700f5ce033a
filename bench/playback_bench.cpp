// Playback figures, each next to a baseline measured in the same run:
// - the program's own CPU per playing stream (FFmpeg children excluded), target ≤ 0.05 % of a core, in steady
//   playback (from a settling time after the last player's first block) and, beside it, over the whole run with the
//   start of N FFmpeg children; with the CPU and wake-ups per stream of each kind of thread;
// - deviation of block send times from the 20 ms grid (p50/p99/max) next to a bare sleep loop with as many
//   threads (the players share one pacing thread), target p99 within 1 ms of the bare loop at N = 32, in steady playback and over the whole run,
//   and the drift over the run;
// - time from `play` to the first accepted block next to a bare FFmpeg start, target ≤ 1.3 × bare;
// - memory per playing player;
// - our own threads' CPU and context switches per stream at N = 1, 8 and 32, in total and by kind of thread;
// - internet radio (station_bench.cpp): one player on a loopback station that changes its title every few
//   seconds (UTF-8 and Latin-1) and drops every connection now and then: the memory at the start of steady
//   playback and at the end, target flat (a few hundred KiB at most); the longest gap in the sound next to the
//   one a reconnect allows (its pause plus the player's start); the titles set against those reported; the
//   reconnects. Then the CPU of our ICY metadata parsing per MB of station body next to a plain copy of the same
//   reads and next to FFmpeg's decode of as much of the same MP3, target noise next to the decode.
// - even loudness (loudness_bench.cpp): two tracks 12 dB apart, target within 1.5 LU after 3 s and true peak under
//   -1 dBTP; the CPU of the measurement and gain per stream next to the plain volume path, and (not with --quick)
//   N = 32 run again with it on, next to the same N without it;
// - the music stepping back while someone talks (ducking_bench.cpp), on the TeamTalk stand-in: from a talker's
//   first block to the bot's output at its share, and from the voice going off to the output back, beside the
//   configured fade and hold.
// Usage: velmora_playback_bench [--long | --quick] [--station-minutes N | --loudness | --ducking]
//   default: 4 s of steady playback per N, 20 s of radio (drops every ~7 s), 1.6 GB parsed;
//   --long: 10 minutes at N = 32, then 30 minutes of radio (drops every 20 s);
//   --quick: 1.5 s at N = 1 and 32 after a shorter settling and 6 s of radio (drops every 2 s), 270 MB parsed, for CI;
//   --station-minutes N: only the radio figures, with N minutes of radio (drops every 20 s from a minute on);
//   --loudness: only the even loudness figures (the two tracks and the CPU of the measurement and gain);
//   --ducking: only the ducking figures (10 rounds).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/bot_config.h"
#include "ducking_bench.h"
#include "platform/app_paths.h"
#include "playback/bot_player.h"
#include "loudness_bench.h"
#include "station_bench.h"
#include "util/process.h"

namespace {

using namespace std::chrono;
using velmora::config::Json;
using velmora::playback::BotPlayer;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Per-thread counters of this process, summed by thread kind (the name up to its first '-'): CPU time and
// voluntary context switches (how often the threads of that kind went to sleep, so woke up).
struct ThreadCounters {
    long long cpu_ns = 0;
    long long wakes = 0;        // voluntary context switches
    long long preemptions = 0;  // involuntary ones
};
using ThreadTable = std::map<long, std::pair<std::string, ThreadCounters>>;

ThreadTable thread_table() {
    ThreadTable table;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const long tid = std::atol(task.path().filename().c_str());
        std::ifstream stat_file(task.path() / "stat");
        std::string stat;
        std::getline(stat_file, stat);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = stat.substr(open + 1, close - open - 1);
        name = name.substr(0, name.find('-'));
        ThreadCounters counters;
        std::ifstream schedstat(task.path() / "schedstat");
        schedstat >> counters.cpu_ns;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) counters.wakes = std::atoll(line.c_str() + 24);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                counters.preemptions = std::atoll(line.c_str() + 27);
        table[tid] = {name, counters};
    }
    return table;
}

// The counters of the threads alive at `after` since `before`, summed by kind and in total. Threads of the
// calling (main) thread are left out: they are the benchmark's, not the program's.
std::map<std::string, ThreadCounters> own_deltas(const ThreadTable& before, const ThreadTable& after,
                                                 ThreadCounters& total) {
    std::map<std::string, ThreadCounters> kinds;
    for (const auto& [tid, entry] : after) {
        if (tid == static_cast<long>(getpid())) continue;
        ThreadCounters delta = entry.second;
        if (auto old = before.find(tid); old != before.end() && old->second.first == entry.first) {
            delta.cpu_ns -= old->second.second.cpu_ns;
            delta.wakes -= old->second.second.wakes;
            delta.preemptions -= old->second.second.preemptions;
        }
        for (ThreadCounters* sum : {&kinds[entry.first], &total}) {
            sum->cpu_ns += delta.cpu_ns;
            sum->wakes += delta.wakes;
            sum->preemptions += delta.preemptions;
        }
    }
    return kinds;
}

// "kind cpu%/stream wakes/s/stream" for the threads alive at `after`, against their counters at `before`,
// after a first line with the total of our own threads per stream.
std::string thread_breakdown(const ThreadTable& before, const ThreadTable& after, double wall, int n) {
    ThreadCounters total;
    const auto kinds = own_deltas(before, after, total);
    std::string text;
    char part[200];
    std::snprintf(part, sizeof part, "     own threads per stream: cpu=%.3f%% ctx_switches/s=%.1f (voluntary %.1f, involuntary %.1f)\n"
                  "     by kind:",
                  1e-7 * static_cast<double>(total.cpu_ns) / wall / n,
                  static_cast<double>(total.wakes + total.preemptions) / wall / n,
                  static_cast<double>(total.wakes) / wall / n, static_cast<double>(total.preemptions) / wall / n);
    text += part;
    for (const auto& [kind, counters] : kinds) {
        std::snprintf(part, sizeof part, "  %s cpu=%.3f%% wakes/s=%.1f", kind.c_str(),
                      1e-7 * static_cast<double>(counters.cpu_ns) / wall / n,
                      static_cast<double>(counters.wakes) / wall / n);
        text += part;
    }
    return text;
}

struct Stats {
    double p50 = 0, p99 = 0, max = 0;
};

Stats stats_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))]; };
    return {at(0.5), at(0.99), values.back()};
}

// Deviation (ms) of each send time from its 20 ms grid: the grid of the paced blocks (from the fourth on,
// the first three go out back to back), placed at the earliest phase any of them shows, since a send is
// only ever late. `from` keeps only the blocks due from then on (the steady part of the run).
void grid_deviations(const std::vector<steady_clock::time_point>& times, std::vector<double>& out, double& drift,
                     steady_clock::time_point from = {}) {
    if (times.size() < 10) return;
    auto origin = times[3];
    for (std::size_t i = 3; i < times.size(); ++i)
        origin = std::min(origin, times[i] - milliseconds(20) * static_cast<long>(i - 3));
    for (std::size_t i = 3; i < times.size(); ++i) {
        const auto due = origin + milliseconds(20) * static_cast<long>(i - 3);
        if (due < from) continue;
        out.push_back(std::abs(duration<double, std::milli>(times[i] - due).count()));
    }
    const auto last_due = origin + milliseconds(20) * static_cast<long>(times.size() - 4);
    drift = std::max(drift, std::abs(duration<double, std::milli>(times.back() - last_due).count()));
}

std::string make_tone(const std::string& path, double seconds) {
    auto result = velmora::util::run_process(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds), "-ac", "2", "-y", path},
         .output = velmora::util::StreamMode::null});
    if (!result.ok()) std::fprintf(stderr, "ffmpeg failed: %s\n", result.error.c_str());
    return path;
}

velmora::media::StreamRecord bench_stream(const std::string& path) {
    velmora::media::StreamRecord record;
    record.stream_url = path;
    return record;
}

// Steady playback begins this long after the last player's first block: by then every FFmpeg child has
// started (many starting at once saturate the machine for a while) and the decode queues are full.
// Shorter with --quick (CI, where the figures only have to be produced).
duration<double> settle_time{2.0};

struct Recorder {
    std::mutex mutex;
    std::vector<steady_clock::time_point> times;
    std::atomic<bool> first{false};
    steady_clock::time_point first_at;
};

velmora::playback::PlayerOptions options() {
    velmora::playback::PlayerOptions o;
    o.ffmpeg.getenv = [](const std::string& name) -> std::optional<std::string> {
        if (name == "VELMORA_BOT_FFMPEG") return "/usr/bin/ffmpeg";
        return std::nullopt;
    };
    return o;
}

// Runs n players; `seconds` of steady playback are measured once all have settled.
void run_players(int n, double seconds, const std::string& media, bool normalize = false) {
    auto document = velmora::config::BotConfig::template_config();
    std::vector<std::shared_ptr<BotPlayer>> players;
    std::vector<std::unique_ptr<Recorder>> recorders;
    const long rss_before = rss_kib();
    for (int i = 0; i < n; ++i) {
        auto recorder = std::make_unique<Recorder>();
        auto* r = recorder.get();
        r->times.reserve(static_cast<std::size_t>(seconds * 50) + 1000);
        auto player = BotPlayer::create(document.section("player"), ".", "bench-" + std::to_string(i), options());
        player->set_audio_sink([r](std::optional<std::span<const std::uint8_t>> pcm, int, int, int) {
            if (!pcm) return true;
            std::lock_guard lock(r->mutex);
            r->times.push_back(steady_clock::now());
            return true;
        });
        player->initialize();
        player->apply_playback_option("normalize_loudness", normalize);
        players.push_back(player);
        recorders.push_back(std::move(recorder));
    }
    const double cpu_before = cpu_seconds();
    const auto start = steady_clock::now();
    for (auto& player : players) player->play(Json{{"title", "bench"}}, bench_stream(media));
    std::this_thread::sleep_for(milliseconds(1000));
    const long rss_playing = rss_kib();
    // The last first block (every player starts within its start buffer of at most 2 s, plus FFmpeg's start).
    auto last_first = start;
    for (auto& r : recorders) {
        for (int wait = 0; wait < 2000; ++wait) {
            {
                std::lock_guard lock(r->mutex);
                if (!r->times.empty()) {
                    last_first = std::max(last_first, r->times.front());
                    break;
                }
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    const auto steady_from = last_first + duration_cast<steady_clock::duration>(settle_time);
    std::this_thread::sleep_until(steady_from);
    const double cpu_steady_before = cpu_seconds();
    const ThreadTable threads_before = thread_table();
    std::this_thread::sleep_until(steady_from + duration_cast<steady_clock::duration>(duration<double>(seconds)));
    const double cpu_end = cpu_seconds();
    const ThreadTable threads_after = thread_table();
    const auto end = steady_clock::now();
    const double wall = duration<double>(end - start).count();
    const double steady_wall = duration<double>(end - steady_from).count();
    for (auto& player : players) player->close();

    std::vector<double> deviations, steady_deviations;
    double drift = 0, unused_drift = 0;
    for (auto& r : recorders) {
        std::lock_guard lock(r->mutex);
        grid_deviations(r->times, deviations, drift);
        grid_deviations(r->times, steady_deviations, unused_drift, steady_from);
    }
    // The bare loop: as many threads, each sleeping to an absolute 20 ms grid.
    std::vector<double> bare;
    double bare_drift = 0;
    double bare_cpu = 0;
    double bare_switches = 0;  // context switches per second per bare thread
    {
        const double bare_before = cpu_seconds();
        const auto bare_start = steady_clock::now();
        std::mutex mutex;
        std::vector<std::thread> threads;
        long long switches = 0;
        const int blocks = static_cast<int>(std::min(seconds, 6.0) / 0.02);
        for (int t = 0; t < n; ++t)
            threads.emplace_back([&] {
                std::vector<steady_clock::time_point> times;
                auto due = steady_clock::now();
                for (int i = 0; i < blocks; ++i) {
                    times.push_back(steady_clock::now());
                    due += milliseconds(20);
                    std::this_thread::sleep_until(due);
                }
                rusage usage{};
                getrusage(RUSAGE_THREAD, &usage);
                std::lock_guard lock(mutex);
                grid_deviations(times, bare, bare_drift);
                switches += usage.ru_nvcsw + usage.ru_nivcsw;
            });
        for (auto& thread : threads) thread.join();
        const double bare_wall = duration<double>(steady_clock::now() - bare_start).count();
        bare_cpu = (cpu_seconds() - bare_before) / bare_wall / n;
        bare_switches = static_cast<double>(switches) / bare_wall / n;
    }
    const Stats own = stats_of(deviations), steady = stats_of(steady_deviations), base = stats_of(bare);
    std::printf("%sN=%-2d cpu_per_stream=%.4f%%core (with start %.4f%%; bare loop %.4f%%)  grid_ms p50/p99/max=%.3f/%.3f/%.3f "
                "(with start %.3f/%.3f/%.3f; bare %.3f/%.3f/%.3f)  end_drift_ms=%.3f (bare %.3f)  "
                "rss_per_player_kib=%ld\n",
                normalize ? "loudness on: " : "", n, 100.0 * (cpu_end - cpu_steady_before) / steady_wall / n, 100.0 * (cpu_end - cpu_before) / wall / n,
                100.0 * bare_cpu,
                steady.p50, steady.p99, steady.max, own.p50, own.p99, own.max, base.p50, base.p99, base.max, drift,
                bare_drift, (rss_playing - rss_before) / std::max(1, n));
    std::printf("     steady playback, N=%d (bare loop: ctx_switches/s per thread=%.1f):\n%s\n", n, bare_switches,
                thread_breakdown(threads_before, threads_after, steady_wall, n).c_str());
    std::fflush(stdout);
}

void time_to_first_block(const std::string& media) {
    auto document = velmora::config::BotConfig::template_config();
    std::vector<double> player_ms, bare_ms;
    for (int round = 0; round < 5; ++round) {
        {
            const auto begin = steady_clock::now();
            velmora::util::Process child({.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                                   "-i", media, "-f", "s16le", "-acodec", "pcm_s16le", "-ar", "48000",
                                                   "-ac", "2", "pipe:1"},
                                          .error = velmora::util::StreamMode::null});
            char block[3840];
            std::size_t got = 0;
            while (got < sizeof block) {
                auto r = child.read(velmora::util::Stream::output, std::span<char>(block + got, sizeof block - got));
                if (r.status != velmora::util::IoStatus::ok) break;
                got += r.size;
            }
            bare_ms.push_back(duration<double, std::milli>(steady_clock::now() - begin).count());
        }
        Recorder recorder;
        auto player = BotPlayer::create(document.section("player"), ".", "first", options());
        player->set_audio_sink([&](std::optional<std::span<const std::uint8_t>> pcm, int, int, int) {
            if (pcm && !recorder.first.exchange(true)) recorder.first_at = steady_clock::now();
            return true;
        });
        player->initialize();
        const auto begin = steady_clock::now();
        player->play(Json{{"title", "first"}}, bench_stream(media));
        while (!recorder.first) std::this_thread::sleep_for(microseconds(200));
        player_ms.push_back(duration<double, std::milli>(recorder.first_at - begin).count());
        player->close();
    }
    const Stats own = stats_of(player_ms), base = stats_of(bare_ms);
    std::printf("play_to_first_block_ms p50=%.1f (bare ffmpeg start p50=%.1f, ratio %.2f)\n", own.p50, base.p50,
                base.p50 > 0 ? own.p50 / base.p50 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    bool long_mode = false, quick = false, ducking_only = false;
    std::optional<double> station_minutes;
    bool loudness_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            long_mode = true;
        } else if (std::strcmp(argv[i], "--loudness") == 0) {
            loudness_only = true;
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--ducking") == 0) {
            ducking_only = true;
        } else if (std::strcmp(argv[i], "--station-minutes") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const double minutes = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !(minutes > 0) || minutes > 24 * 60) {
                std::fprintf(stderr, "--station-minutes wants a number of minutes (up to a day)\n");
                return 2;
            }
            station_minutes = minutes;
        } else {
            std::fprintf(stderr, "usage: velmora_playback_bench [--long | --quick] [--station-minutes N | --loudness | --ducking]\n");
            return 2;
        }
    }
    if (quick) settle_time = duration<double>(1.0);
    // In the build tree the default document lies in bin/ beside bench/.
    const auto bin = velmora::platform::executable_folder().parent_path() / "bin";
    if (std::filesystem::exists(bin / "config.example.json")) velmora::platform::set_app_paths({bin, bin});

    if (loudness_only) {
        velmora::bench::run_loudness_bench(quick ? 6 : 10);
        return 0;
    }
    // The radio plan: seconds of sound, then drops spaced so that even a short run sees a few of them.
    velmora::bench::StationRunPlan station;
    station.seconds = station_minutes ? 60 * *station_minutes : long_mode ? 1800 : quick ? 6 : 20;
    station.settle_seconds = quick && !station_minutes ? 1 : 2;
    station.drop_every_seconds = std::min(20.0, station.seconds / 3);
    station.title_every_seconds = std::clamp(station.seconds / 6, 1.5, 3.0);
    const std::size_t parser_megabytes = quick ? 256 : 1536;
    const double decode_megabytes = quick ? 2 : 8;

    if (ducking_only) {
        const std::string media = make_tone("/tmp/velmora_playback_bench_" + std::to_string(getpid()) + ".wav", 60);
        velmora::bench::run_ducking_bench(media, 10);
        std::filesystem::remove(media);
        return 0;
    }
    if (!station_minutes) {
        // Longer than a run plus the decode queue, so that the decoders keep working through the measurement.
        const std::string media =
            make_tone("/tmp/velmora_playback_bench_" + std::to_string(getpid()) + ".wav", long_mode ? 620 : 30);
        time_to_first_block(media);
        if (long_mode) {
            run_players(32, 600, media);
        } else {
            // CI only has to produce the figures: the ends of the range are enough there.
            for (int n : quick ? std::vector<int>{1, 32} : std::vector<int>{1, 8, 32}) run_players(n, quick ? 1.5 : 4, media);
        }
        // The whole player with even loudness on, next to the runs above (CI has the measured figure below).
        if (!quick) run_players(32, long_mode ? 60 : 4, media, true);
        velmora::bench::run_loudness_bench(quick ? 6 : 10);
        velmora::bench::run_ducking_bench(media, quick ? 2 : 6);
        std::filesystem::remove(media);
    }
    velmora::bench::run_station_bench(station, parser_megabytes, decode_megabytes);
    return 0;
}
