/*
 * Checks loudness levelling in two independent parts. The first plays two generated tracks through
 * a real player, gathers what reaches the sink and measures each track's share of it against the
 * target. The second leaves the player out and runs the meter, the leveler and the plain volume
 * path directly over one track, timing each on the calling thread. The sink and state callbacks
 * share a buffer and a flag with the waiting thread under one mutex; the buffer is read without it
 * only once the player is closed.
 */
#include "loudness_bench.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "config/bot_config.h"
#include "playback/bot_player.h"
#include "playback/loudness_leveler.h"
#include "support/loudness_probe.h"

namespace velmora::bench {

namespace {

using playback::BLOCK_BYTES;
using testing::TrackShape;

constexpr double TARGET = -16;

// Counts only the CPU time of the calling thread, so sleeping and other threads do not enter the
// difference of two readings.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Track {
    const char* name;
    TrackShape shape;
    double lufs;
    std::filesystem::path path;
};

// Needs tracks longer than 3 s, because the settled part is measured from block 150 on.
void accuracy(double seconds) {
    const auto folder = std::filesystem::temp_directory_path() / ("velmora_loudness_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // 12 dB apart, both off the target: one brought up (its clicks held by the limit), one down.
    const Track tracks[] = {{"quiet, with clicks", TrackShape::transients, -24, folder / "quiet.wav"},
                            {"loud tone", TrackShape::tone, -12, folder / "loud.wav"}};
    for (auto& t : tracks) testing::write_wav(t.path, testing::loudness_track(t.shape, seconds, t.lufs));

    // Guards the captured bytes and the stop flag. All of these are declared before the player, so
    // they outlive the callbacks that refer to them.
    std::mutex mutex;
    std::condition_variable changed;
    std::string sound;
    bool stopped = false;
    playback::PlayerOptions options;
    options.ffmpeg.getenv = [](const std::string& name) -> std::optional<std::string> {
        if (name == "VELMORA_BOT_FFMPEG") return "/usr/bin/ffmpeg";
        return std::nullopt;
    };
    auto document = config::BotConfig::template_config();
    auto player = playback::BotPlayer::create(document.section("player"), ".", "bench-loudness", options);
    player->set_audio_sink([&](std::optional<std::span<const std::uint8_t>> pcm, int, int, int) {
        if (!pcm) return true;
        // All-zero blocks are left out because silence before or between the tracks would shift
        // the fixed offsets by which the capture is cut up below.
        if (std::all_of(pcm->begin(), pcm->end(), [](std::uint8_t b) { return b == 0; })) return true;
        std::lock_guard lock(mutex);
        sound.append(reinterpret_cast<const char*>(pcm->data()), pcm->size());
        return true;
    });
    // Every state change wakes the waiter, whose predicate lets it through only on "stopped".
    player->set_state_callback([&](const std::string& state, const std::optional<config::Json>&) {
        std::lock_guard lock(mutex);
        if (state == "stopped") stopped = true;
        changed.notify_all();
    });
    player->initialize();
    // A lower volume would scale the output, and its loudness could no longer be held against the
    // target. The options are set before playback so that they apply from the first block.
    player->change_volume(100);
    player->apply_playback_option("normalize_loudness", true);
    player->apply_playback_option("loudness_target_lufs", TARGET);
    std::vector<config::Json> items;
    for (const auto& t : tracks) items.push_back({{"title", t.name}, {"url", t.path.string()}});
    auto record = [&](const std::string& url) {
        media::StreamRecord stream;
        stream.stream_url = url;
        stream.duration = seconds;
        return stream;
    };
    // The first track's stream is passed in ready made; the callback builds one from an item's
    // url.
    player->play_items(items, 0, [&](const config::Json& item) { return record(item["url"].get<std::string>()); },
                       record(tracks[0].path.string()));
    {
        std::unique_lock lock(mutex);
        // For 10 s tracks this allows 50 s for 20 s of sound. A timeout is not fatal: whatever was
        // captured is still evaluated, and a track cut short is reported as missing.
        changed.wait_for(lock, std::chrono::duration<double>(3 * seconds + 20), [&] { return stopped; });
    }
    // Closing comes first because the capture is read without the lock from here on, and the
    // player may still have the files open.
    player->close();
    std::filesystem::remove_all(folder);

    // Fifty blocks make a second, so a 10 s track takes 500 blocks and the second track starts at
    // block 500 of the capture.
    const std::size_t per_track = static_cast<std::size_t>(seconds * 50) * BLOCK_BYTES;
    std::printf("loudness: target %.1f LUFS (within +-1.5 LU after the first 3 s), ceiling -1.0 dBTP\n", TARGET);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t start = i * per_track;
        if (sound.size() < start + per_track) {
            std::printf("  %-20s missing: the sink got %zu of %zu bytes\n", tracks[i].name, sound.size(),
                        2 * per_track);
            continue;
        }
        auto part = [&](std::size_t from, std::size_t to) {
            return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sound.data()) + start + from,
                                                 to - from);
        };
        // Skips 150 blocks, the 3 s the leveler gets to settle; the next line measures the first
        // 50 blocks, or 1 s, to show where it started.
        const auto after = testing::measure_loudness(part(150 * BLOCK_BYTES, per_track));
        const auto first = testing::measure_loudness(part(0, 50 * BLOCK_BYTES));
        std::printf("  %-20s source %.1f LUFS -> after 3 s %.2f LUFS (%+.2f LU), first second %.2f LUFS, "
                    "true peak %.2f dBTP\n",
                    tracks[i].name, tracks[i].lufs, after.lufs, after.lufs - TARGET, first.lufs, after.true_peak);
    }
}

// The measurement (the decoder's) and the gain (the sender's) over `seconds` of a track, each timed on its own;
// next to the plain volume path the sender takes without them. Loud enough that every block's peak is measured
// exactly (the costly case: music mastered near full scale).
void cpu(double seconds) {
    const auto track = testing::loudness_track(TrackShape::transients, seconds, -12);
    const std::span<const std::uint8_t> pcm(reinterpret_cast<const std::uint8_t*>(track.data()), track.size() * 2);
    // The division drops a trailing partial block, so every span cut below is a full block.
    const std::size_t blocks = pcm.size() / BLOCK_BYTES;
    std::vector<std::uint8_t> out(BLOCK_BYTES);
    std::vector<float> peaks(blocks);
    playback::LoudnessMeter meter;
    double before = thread_cpu_seconds();
    // Measures a second at a time; the last call takes what is left. For 180 s that is 9000 blocks
    // in 180 calls.
    for (std::size_t b = 0; b < blocks; b += 50) {
        const std::size_t count = std::min<std::size_t>(50, blocks - b);
        // Fills the peaks the gain loop reads, so this pass has to finish first. The leveler then
        // gets the loudness of the whole track from its first block.
        meter.measure(pcm.subspan(b * BLOCK_BYTES, count * BLOCK_BYTES), std::span(peaks).subspan(b, count), TARGET);
    }
    const double measuring = thread_cpu_seconds() - before;
    playback::LoudnessLeveler leveler;
    before = thread_cpu_seconds();
    for (std::size_t b = 0; b < blocks; ++b) {
        // Each block is rendered with its own peak and the following one; -1 stands in where the
        // last block has no successor.
        leveler.render(pcm.subspan(b * BLOCK_BYTES, BLOCK_BYTES), out,
                       {.enabled = true, .target_lufs = TARGET, .measured_lufs = meter.loudness(),
                        .volume_gain = playback::volume_gain(80), .peak = peaks[b],
                        .next_peak = b + 1 < blocks ? peaks[b + 1] : -1});
        leveler.commit();
    }
    const double gain = thread_cpu_seconds() - before;
    before = thread_cpu_seconds();
    // Same blocks, same output buffer and the same volume of 80 as the gain loop, so the two times
    // compare directly.
    for (std::size_t b = 0; b < blocks; ++b) playback::apply_volume(pcm.subspan(b * BLOCK_BYTES, BLOCK_BYTES), out, 80);
    const double plain = thread_cpu_seconds() - before;
    // CPU time over playing time: 0.045 s spent on 180 s of sound is 0.025 % of a core.
    std::printf("loudness cpu per stream: %.4f%%core in all (target < 0.05%%): measurement %.4f%%, gain %.4f%%; "
                "plain volume path over the same blocks %.4f%%core\n",
                100 * (measuring + gain) / seconds, 100 * measuring / seconds, 100 * gain / seconds,
                100 * plain / seconds);
}

}  // namespace

void run_loudness_bench(double seconds) {
    // A failure in the first part also skips the second, but it ends as a printed line and the
    // caller's other figures can go on.
    try {
        accuracy(seconds);
        cpu(180);  // three minutes: a song, past the first seconds that are measured in full
    } catch (const std::exception& error) {
        std::printf("loudness figures failed: %s\n", error.what());
    }
    std::fflush(stdout);
}

}  // namespace velmora::bench
