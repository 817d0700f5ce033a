#include "station_bench.h"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/bot_config.h"
#include "playback/bot_player.h"
#include "playback/icy_metadata.h"
#include "support/radio_station.h"
#include "util/process.h"

namespace velmora::bench {

namespace {

using RadioClock = std::chrono::steady_clock;
using velmora::testing::StationTitle;
using velmora::testing::TitleEncoding;

// A 128 kb/s MP3 (16000 bytes of audio a second), as most stations send.
constexpr double radio_bench_audio_bytes_per_second = 16000;
constexpr std::size_t radio_bench_metaint = 8192;
// The station sends a little faster than the audio plays (its metadata included), like a station whose clock
// runs a little fast, so that the loopback never starves the player by itself: silence then only comes from
// the drops.
constexpr double radio_bench_station_speed = 1.004;
// A block this much later than the previous audible one counts as a gap even without silence between them.
constexpr double radio_bench_late_block_ms = 60;
// A gap in the sound that ends within this time after the station was called again belongs to that reconnect.
constexpr double radio_bench_reconnect_window_seconds = 1.5;

double radio_bench_ms(RadioClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long radio_bench_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double radio_bench_thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double radio_bench_children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A constant-bitrate MP3 tone without ID3 tag or Xing frame: what a station sends is bare MPEG frames, and the
// loopback repeats the file from its start.
std::string radio_bench_make_mp3(const std::filesystem::path& path, double seconds) {
    auto result = velmora::util::run_process(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-ac", "2", "-c:a",
                  "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0", "-y", path.string()},
         .output = velmora::util::StreamMode::null});
    if (!result.ok()) {
        std::fprintf(stderr, "ffmpeg could not make the station's MP3: %s\n", result.error.c_str());
        return {};
    }
    // A plain read: GCC's null-dereference check flags the stream iterators at -O2.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(0, file.tellg())), '\0');
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file ? bytes : std::string();
}

velmora::playback::PlayerOptions radio_bench_player_options() {
    velmora::playback::PlayerOptions options;
    options.ffmpeg.getenv = [](const std::string& name) -> std::optional<std::string> {
        if (name == "VELMORA_BOT_FFMPEG") return "/usr/bin/ffmpeg";
        return std::nullopt;
    };
    return options;
}

// The titles the station will send, made before the run so that the run itself allocates nothing for them:
// UTF-8 and Latin-1 in turn, with accents, a dash outside Latin-1 and an apostrophe.
std::vector<StationTitle> radio_bench_titles(std::size_t count) {
    static constexpr const char* utf8_names[] = {"Canção do Mar — Ao Vivo", "Coração Selvagem – Remix",
                                                 "Don't Stop Me Now"};
    static constexpr const char* latin1_names[] = {"Ação à Noite", "São João do Pará", "Música Brasileira Ñ"};
    std::vector<StationTitle> titles;
    titles.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const bool latin1 = i % 2 == 1;
        const char* name = latin1 ? latin1_names[(i / 2) % 3] : utf8_names[(i / 2) % 3];
        titles.push_back({"Faixa " + std::to_string(i + 1) + " - " + name,
                          latin1 ? TitleEncoding::latin1 : TitleEncoding::utf8});
    }
    return titles;
}

// What reaches the audio sink, summed as it comes (a list of every block would grow the memory figure by
// itself): the gaps between blocks, and between audible ones (the player sends silence while it has no sound).
struct RadioBenchSink {
    // A stretch without sound longer than a block and its neighbours: silence blocks, or no block at all.
    struct Gap {
        RadioClock::time_point end;  // the audible block after it
        double ms = 0;
        bool silence = false;  // the player filled it with silence (else the sender itself was late)
    };

    std::mutex mutex;
    bool started = false;
    RadioClock::time_point first_audio, last_block, last_audio;
    long long blocks = 0;
    long long silent_blocks = 0;
    bool in_silence = false;
    double longest_block_gap_ms = 0;
    double longest_audio_gap_ms = 0;
    std::array<Gap, 2048> gaps{};  // the first ones; made before the run, so that keeping them grows nothing
    std::size_t gap_count = 0;

    void take(std::span<const std::uint8_t> pcm) {
        const auto now = RadioClock::now();
        const bool silent = std::all_of(pcm.begin(), pcm.end(), [](std::uint8_t byte) { return byte == 0; });
        std::lock_guard lock(mutex);
        if (!started) {
            if (silent) return;  // the fade-in's first step
            started = true;
            first_audio = last_block = last_audio = now;
            return;
        }
        ++blocks;
        longest_block_gap_ms = std::max(longest_block_gap_ms, radio_bench_ms(now - last_block));
        last_block = now;
        if (silent) {
            ++silent_blocks;
            in_silence = true;
            return;
        }
        const double gap = radio_bench_ms(now - last_audio);
        longest_audio_gap_ms = std::max(longest_audio_gap_ms, gap);
        if (in_silence || gap > radio_bench_late_block_ms) {
            if (gap_count < gaps.size()) gaps[gap_count] = {now, gap, in_silence};
            ++gap_count;
        }
        in_silence = false;
        last_audio = now;
    }
    std::optional<RadioClock::time_point> first_sound() {
        std::lock_guard lock(mutex);
        return started ? std::optional(first_audio) : std::nullopt;
    }
};

// Busy and total CPU time of the whole machine (every core), from /proc/stat, in clock ticks.
struct RadioBenchMachine {
    long long busy = 0;
    long long total = 0;
};

RadioBenchMachine radio_bench_machine() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    const long long busy = user + nice + system + irq + softirq + steal;
    return {busy, busy + idle + iowait};
}

// How a run's gaps in the sound went: those that end within a moment after the station was called again, and
// the others.
struct RadioBenchGapSummary {
    std::size_t count = 0;
    std::size_t silences = 0;
    double longest_ms = 0;
};

// The song titles the player reported, as indexes into the station's list (unknown texts counted apart).
struct RadioBenchTitles {
    std::mutex mutex;
    std::unordered_map<std::string, std::size_t> index_of;
    std::vector<std::size_t> reported;
    std::size_t unknown = 0;
    std::array<std::string, 4> first_unknown;

    explicit RadioBenchTitles(const std::vector<StationTitle>& titles) {
        for (std::size_t i = 0; i < titles.size(); ++i) index_of.emplace(titles[i].text, i);
        reported.reserve(2 * titles.size());
        for (auto& text : first_unknown) text.reserve(128);
    }
    void take(const std::string& title) {
        std::lock_guard lock(mutex);
        if (auto found = index_of.find(title); found != index_of.end()) {
            if (reported.size() < reported.capacity()) reported.push_back(found->second);
            return;
        }
        if (unknown < first_unknown.size()) first_unknown[unknown] = title;
        ++unknown;
    }
    bool seen(std::size_t index) {
        std::lock_guard lock(mutex);
        return std::find(reported.begin(), reported.end(), index) != reported.end();
    }
};

void radio_bench_station_run(const StationRunPlan& plan, const std::string& mp3) {
    const double station_rate = radio_bench_audio_bytes_per_second * radio_bench_station_speed;
    velmora::testing::RadioStationOptions station_options;
    station_options.audio = mp3;
    station_options.name = "Rádio Bancada";
    station_options.metaint = radio_bench_metaint;
    station_options.bytes_per_second = static_cast<std::size_t>(station_rate);
    station_options.drop_after = static_cast<std::size_t>(plan.drop_every_seconds * station_rate);
    velmora::testing::RadioStation station(station_options);

    const auto title_count = static_cast<std::size_t>(plan.seconds / plan.title_every_seconds) + 3;
    const std::vector<StationTitle> titles = radio_bench_titles(title_count);
    RadioBenchTitles reported(titles);
    RadioBenchSink sink;

    auto document = velmora::config::BotConfig::template_config();
    const auto player_options = radio_bench_player_options();
    auto player = velmora::playback::BotPlayer::create(document.section("player"), ".", "radio", player_options);
    player->set_audio_sink([&](std::optional<std::span<const std::uint8_t>> pcm, int, int, int) {
        if (pcm) sink.take(*pcm);
        return true;
    });
    player->set_state_callback([&](const std::string& state, const std::optional<velmora::config::Json>& item) {
        if (state != "title" || !item) return;
        reported.take(item->value("now_playing", std::string()));
    });
    try {
        player->initialize();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "radio: the player has no FFmpeg: %s\n", error.what());
        return;
    }

    velmora::media::StreamRecord stream;
    stream.stream_url = station.stream_url();
    stream.title = "Rádio Bancada";
    stream.live = true;
    std::size_t set_count = 1;
    station.set_title(titles[0]);
    const auto play_at = RadioClock::now();
    player->play(velmora::config::Json{{"title", "Rádio Bancada"}, {"kind", "radio"}}, stream);
    std::optional<RadioClock::time_point> first_sound;
    while (!(first_sound = sink.first_sound()) && RadioClock::now() - play_at < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!first_sound) {
        std::fprintf(stderr, "radio: no sound within 30 s\n");
        player->close();
        return;
    }
    const RadioClock::time_point first_audio = *first_sound;
    const double start_ms = radio_bench_ms(first_audio - play_at);
    const auto radio_span = [](double s) {
        return std::chrono::duration_cast<RadioClock::duration>(std::chrono::duration<double>(s));
    };
    const auto steady_from = first_audio + radio_span(plan.settle_seconds);
    const auto end = first_audio + radio_span(plan.seconds);

    // Titles change on their schedule from the start; the memory is sampled through long runs.
    const bool sample_memory = plan.seconds >= 60;
    std::array<long, 7> memory_samples{};
    std::size_t memory_sample_count = 0;
    long rss_steady = 0;
    RadioBenchMachine machine_steady;
    auto next_title = play_at + radio_span(plan.title_every_seconds);
    auto next_sample = steady_from;
    bool steady = false;
    while (true) {
        const auto now = RadioClock::now();
        if (now >= end) break;
        if (!steady && now >= steady_from) {
            steady = true;
            rss_steady = radio_bench_rss_kib();
            machine_steady = radio_bench_machine();
        }
        if (sample_memory && now >= next_sample && memory_sample_count < memory_samples.size()) {
            memory_samples[memory_sample_count++] = radio_bench_rss_kib();
            const double parts = static_cast<double>(memory_samples.size() - 1);
            next_sample += radio_span((plan.seconds - plan.settle_seconds) / parts);
        }
        // The last title goes out well before the end, so that the player has the time to report it.
        if (now >= next_title) {
            if (set_count < titles.size() && now + radio_span(1.5) < end) station.set_title(titles[set_count++]);
            next_title += radio_span(plan.title_every_seconds);
        }
        auto wake = std::min(end, next_title);
        if (!steady) wake = std::min(wake, steady_from);
        if (sample_memory && memory_sample_count < memory_samples.size()) wake = std::min(wake, next_sample);
        std::this_thread::sleep_until(std::max(wake, now + std::chrono::milliseconds(1)));
    }
    if (!steady) {
        rss_steady = radio_bench_rss_kib();
        machine_steady = radio_bench_machine();
    }
    const long rss_end = radio_bench_rss_kib();
    const RadioBenchMachine machine_end = radio_bench_machine();
    // A little more time for the last title, should it be late.
    const auto title_deadline = RadioClock::now() + std::chrono::seconds(3);
    while (!reported.seen(set_count - 1) && RadioClock::now() < title_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double played = std::chrono::duration<double>(RadioClock::now() - play_at).count();
    player->close();

    // The station's request log is the benchmark's, not the player's: its share of the memory figure.
    const auto heap_before_log = static_cast<long long>(mallinfo2().uordblks);
    const std::vector<velmora::testing::StationRequest> requests = station.requests();
    const long long request_log_kib =
        std::max(0LL, static_cast<long long>(mallinfo2().uordblks) - heap_before_log) / 1024;
    std::vector<RadioClock::time_point> calls;  // the station called again
    std::size_t connections = 0;
    for (const auto& request : requests) {
        if (request.path != station_options.stream_path) continue;
        if (connections++ > 0) calls.push_back(request.at);
    }
    const double pause_ms = 1000 * player_options.reconnect_backoff_seconds;

    std::printf("radio: one player on a loopback station for %.0f s of sound (drops every %.1f s, a new title every "
                "%.1f s, metaint %zu, %.0f bytes/s, steady from %.1f s)\n",
                plan.seconds, plan.drop_every_seconds, plan.title_every_seconds, radio_bench_metaint, station_rate,
                plan.settle_seconds);
    std::printf("radio_machine_busy=%.0f%% of %u cores through the run, ours included (a busy machine delays the "
                "sender)\n",
                100.0 * static_cast<double>(machine_end.busy - machine_steady.busy) /
                    static_cast<double>(std::max(1LL, machine_end.total - machine_steady.total)),
                std::thread::hardware_concurrency());
    std::printf("radio_rss_kib steady_start=%ld end=%ld growth=%+ld (target: flat, a few hundred KiB at most; the "
                "station's request log in it: %lld KiB)\n",
                rss_steady, rss_end, rss_end - rss_steady, request_log_kib);
    if (memory_sample_count > 0) {
        std::printf("radio_rss_kib through the run:");
        for (std::size_t i = 0; i < memory_sample_count; ++i) std::printf(" %ld", memory_samples[i]);
        std::printf(" (end %ld)\n", rss_end);
    }
    std::lock_guard sink_lock(sink.mutex);
    std::printf("radio_longest_audio_gap_ms=%.0f (allowed by one reconnect: pause %.0f + start %.0f = %.0f)\n",
                sink.longest_audio_gap_ms, pause_ms, start_ms, pause_ms + start_ms);
    std::printf("radio_longest_block_gap_ms=%.1f (the send grid: 20)\n", sink.longest_block_gap_ms);
    RadioBenchGapSummary at_calls, elsewhere;
    std::vector<const RadioBenchSink::Gap*> listed;
    for (std::size_t i = 0; i < std::min(sink.gap_count, sink.gaps.size()); ++i) {
        const auto& gap = sink.gaps[i];
        const bool at_call = std::any_of(calls.begin(), calls.end(), [&](RadioClock::time_point call) {
            return gap.end >= call &&
                   gap.end - call <= std::chrono::duration<double>(radio_bench_reconnect_window_seconds);
        });
        RadioBenchGapSummary& summary = at_call ? at_calls : elsewhere;
        ++summary.count;
        summary.silences += gap.silence ? 1 : 0;
        summary.longest_ms = std::max(summary.longest_ms, gap.ms);
        if (!at_call && listed.size() < 8) listed.push_back(&gap);
    }
    std::printf("radio_silence_blocks=%lld of %lld; gaps in the sound: %zu within %.1f s after a reconnect (%zu with "
                "silence, longest %.0f ms), %zu elsewhere (%zu with silence, longest %.0f ms)%s\n",
                sink.silent_blocks, sink.blocks, at_calls.count, radio_bench_reconnect_window_seconds,
                at_calls.silences, at_calls.longest_ms, elsewhere.count, elsewhere.silences, elsewhere.longest_ms,
                sink.gap_count > sink.gaps.size() ? " (the first ones only)" : "");
    for (const auto* gap : listed)
        std::printf("     elsewhere: at %.1f s, %.0f ms %s\n",
                    std::chrono::duration<double>(gap->end - first_audio).count(), gap->ms,
                    gap->silence ? "of silence" : "without a block (the sender was late)");

    std::lock_guard titles_lock(reported.mutex);
    std::vector<std::size_t> missing;
    std::size_t repeated = 0;
    std::vector<bool> seen(titles.size(), false);
    for (std::size_t index : reported.reported) {
        repeated += seen[index] ? 1 : 0;
        seen[index] = true;
    }
    for (std::size_t i = 0; i < set_count; ++i)
        if (!seen[i]) missing.push_back(i);
    const bool in_order = std::is_sorted(reported.reported.begin(), reported.reported.end());
    std::printf("radio_titles reported=%zu (set by the station %zu) missing=%zu repeated=%zu unknown=%zu in_order=%s\n",
                reported.reported.size(), set_count, missing.size(), repeated, reported.unknown,
                in_order ? "yes" : "no");
    for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 10); ++i)
        std::printf("     missing: \"%s\"\n", titles[missing[i]].text.c_str());
    for (std::size_t i = 0; i < std::min(reported.unknown, reported.first_unknown.size()); ++i)
        std::printf("     unknown: \"%s\"\n", reported.first_unknown[i].c_str());
    std::printf("radio_reconnects=%zu (station drops expected ~%.0f in %.0f s)\n", calls.size(),
                std::floor(played / (plan.drop_every_seconds + player_options.reconnect_backoff_seconds)), played);
    std::fflush(stdout);
}

// A station body of `megabytes` MiB at most: MP3 bytes with a metadata block after every interval, each
// carrying the title (as many Shoutcast servers send it), which changes every 16 blocks. Whole intervals, so
// that the body can be read again and again as one stream.
std::string radio_bench_parser_body(const std::string& mp3, std::size_t megabytes) {
    const std::size_t intervals = megabytes * 1024 * 1024 / (radio_bench_metaint + 100);
    std::string audio;
    audio.reserve(intervals * radio_bench_metaint);
    while (audio.size() < intervals * radio_bench_metaint)
        audio.append(mp3, 0, std::min(mp3.size(), intervals * radio_bench_metaint - audio.size()));
    const auto titles = radio_bench_titles(intervals / 16 + 1);
    std::vector<std::string> blocks;
    blocks.reserve(intervals);
    for (std::size_t i = 0; i < intervals; ++i) {
        const auto& title = titles[i / 16];
        const std::string text =
            title.encoding == TitleEncoding::latin1 ? velmora::testing::latin1_bytes(title.text) : title.text;
        blocks.push_back(velmora::testing::icy_block("StreamTitle='" + text + "';StreamUrl='';"));
    }
    return velmora::testing::icy_body(audio, radio_bench_metaint, blocks);
}

volatile std::size_t radio_bench_keep = 0;

void radio_bench_parser_cpu(const std::string& mp3, const std::filesystem::path& mp3_path, std::size_t megabytes,
                            double decode_megabytes) {
    // One TCP segment per read, the smallest pieces a station's body comes in.
    constexpr std::size_t chunk_bytes = 1448;
    const std::string body = radio_bench_parser_body(mp3, std::min<std::size_t>(megabytes, 16));
    const std::size_t passes = std::max<std::size_t>(1, megabytes * 1024 * 1024 / body.size());
    const double total_mb = static_cast<double>(passes * body.size()) / 1e6;
    std::string audio;
    audio.reserve(2 * chunk_bytes);

    // Three rounds of each, the best counted: the machine's other work only ever adds time.
    double demux_best = 1e9, copy_best = 1e9;
    std::size_t changes = 0;
    for (int round = 0; round < 3; ++round) {
        double began = radio_bench_thread_cpu_seconds();
        for (std::size_t pass = 0; pass < passes; ++pass) {
            for (std::size_t at = 0; at < body.size(); at += chunk_bytes) {
                audio.clear();
                audio.append(std::string_view(body).substr(at, chunk_bytes));
                radio_bench_keep = radio_bench_keep + static_cast<unsigned char>(audio.back());
            }
        }
        copy_best = std::min(copy_best, radio_bench_thread_cpu_seconds() - began);

        // As the feeder does it: the demuxer's audio into a reused buffer, each block's title compared with the
        // last one reported.
        std::optional<std::string> last_title;
        changes = 0;
        velmora::playback::IcyDemuxer demuxer(radio_bench_metaint, [&](std::string_view block) {
            std::optional<std::string> title = velmora::playback::icy_stream_title(block);
            if (!title || last_title == title) return;
            last_title = std::move(title);
            ++changes;
        });
        began = radio_bench_thread_cpu_seconds();
        for (std::size_t pass = 0; pass < passes; ++pass) {
            for (std::size_t at = 0; at < body.size(); at += chunk_bytes) {
                audio.clear();
                demuxer.feed(std::string_view(body).substr(at, chunk_bytes), audio);
                if (!audio.empty()) radio_bench_keep = radio_bench_keep + static_cast<unsigned char>(audio.back());
            }
        }
        demux_best = std::min(demux_best, radio_bench_thread_cpu_seconds() - began);
    }
    const double demux_ns_per_mb = 1e9 * demux_best / total_mb;
    const double copy_ns_per_mb = 1e9 * copy_best / total_mb;
    std::printf("radio_icy_demux_ns_per_MB=%.0f (memcpy %.0f) over %.0f MB in %zu-byte reads, a title in every block, "
                "%zu title changes\n",
                demux_ns_per_mb, copy_ns_per_mb, total_mb, chunk_bytes, changes);

    // FFmpeg decoding the same MP3 as the player has it decode; its start (a run of a twentieth of a second) is
    // taken off.
    const auto decode = [&](std::vector<std::string> limit) {
        std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
        argv.insert(argv.end(), limit.begin(), limit.end());
        argv.insert(argv.end(), {"-i", mp3_path.string(), "-vn", "-sn", "-dn", "-f", "s16le", "-acodec", "pcm_s16le",
                                 "-ar", "48000", "-ac", "2", "pipe:1"});
        const double before = radio_bench_children_cpu_seconds();
        const auto result = velmora::util::run_process(
            {.argv = argv, .output = velmora::util::StreamMode::null, .error = velmora::util::StreamMode::null});
        if (!result.ok()) std::fprintf(stderr, "radio: ffmpeg decode failed (%s)\n", result.status.describe().c_str());
        return radio_bench_children_cpu_seconds() - before;
    };
    const auto loops = static_cast<long>(std::ceil(decode_megabytes * 1e6 / static_cast<double>(mp3.size())));
    const double startup = decode({"-t", "0.05"});
    const double full = decode({"-stream_loop", std::to_string(loops - 1)});
    const double decoded_mb = static_cast<double>(loops) * static_cast<double>(mp3.size()) / 1e6;
    const double decode_ns_per_mb = 1e9 * std::max(0.0, full - startup) / decoded_mb;
    std::printf("radio_ffmpeg_decode_ns_per_MB=%.0f (%.1f MB of the station's MP3 to 48 kHz s16le, start %.0f ms "
                "taken off)\n",
                decode_ns_per_mb, decoded_mb, 1000 * startup);
    if (decode_ns_per_mb > 0)
        std::printf("radio_icy_share_of_decode=%.3f%% (memcpy %.3f%%; target: noise next to the decode)\n",
                    100 * demux_ns_per_mb / decode_ns_per_mb, 100 * copy_ns_per_mb / decode_ns_per_mb);
    std::fflush(stdout);
}

}  // namespace

void run_station_bench(const StationRunPlan& plan, std::size_t parser_megabytes, double decode_megabytes) {
    const std::filesystem::path mp3_path =
        std::filesystem::temp_directory_path() / ("velmora_station_bench_" + std::to_string(getpid()) + ".mp3");
    try {
        const std::string mp3 = radio_bench_make_mp3(mp3_path, 30);
        if (!mp3.empty()) {
            radio_bench_station_run(plan, mp3);
            radio_bench_parser_cpu(mp3, mp3_path, parser_megabytes, decode_megabytes);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "radio: %s\n", error.what());
    }
    std::error_code ignored;
    std::filesystem::remove(mp3_path, ignored);
}

}  // namespace velmora::bench
