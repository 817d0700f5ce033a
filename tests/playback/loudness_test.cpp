// Even loudness: the decoder's measurement and true peaks, the sender's gain and limit, and the player on real
// FFmpeg bringing tracks 22 dB apart to the same level.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "playback/loudness_leveler.h"
#include "playback/loudness_meter.h"
#include "playback/player_fixture.h"
#include "playback/stream_spec.h"
#include "support/loudness_probe.h"

namespace velmora::testing {
namespace {

using config::Json;
using playback::BLOCK_BYTES;
using playback::LevelerInput;
using playback::LoudnessLeveler;
using playback::LoudnessMeter;
using playback::TruePeakMeter;
// Samples are 16 bits wide, so a block holds half as many as it has bytes, both channels counted.
// The tests take a block as 20 ms, which at 48 kHz stereo is 1920 samples.
constexpr std::size_t BLOCK_SAMPLES = BLOCK_BYTES / 2;

std::span<const std::uint8_t> bytes_of(std::span<const std::int16_t> samples) {
    return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2};
}

double db(double gain) { return 20 * std::log10(gain); }

TEST(TruePeak, FindsThePeaksBetweenSamplesAsTheReferenceMeterDoes) {
    // A quarter of the sample rate at 45 degrees: every sample sits 3 dB under the wave's crest.
    std::vector<std::int16_t> quarter(BLOCK_SAMPLES * 50);
    // Both channels get the same value. The samples land on 16000 * sin 45° = 11314 and its
    // negative, about -9.2 dB, while the wave between them reaches 16000, about -6.2 dB.
    for (std::size_t i = 0; i < quarter.size() / 2; ++i)
        quarter[2 * i] = quarter[2 * i + 1] =
            static_cast<std::int16_t>(std::lround(16000 * std::sin(M_PI / 2 * static_cast<double>(i) + M_PI / 4)));
    const struct {
        const char* name;
        std::vector<std::int16_t> samples;
    } cases[] = {
        {"quarter-rate sine", quarter},
        {"hits in noise", loudness_track(TrackShape::transients, 2, -16)},
        {"tone", loudness_track(TrackShape::tone, 1, -12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TruePeakMeter meter;
        double peak = 0;
        double bound = 0;
        for (std::size_t at = 0; at + BLOCK_SAMPLES <= c.samples.size(); at += BLOCK_SAMPLES) {
            std::span<const std::int16_t> block(c.samples.data() + at, BLOCK_SAMPLES);
            int sample_peak = 0;
            for (const auto s : block) sample_peak = std::max(sample_peak, std::abs(static_cast<int>(s)));
            const double measured = meter.measure(block);
            // The largest sample times overshoot_bound() is a ceiling that the measured peak has
            // to respect in each block; the 1e-6 only absorbs rounding.
            EXPECT_LE(measured, sample_peak / 32768.0 * meter.overshoot_bound() + 1e-6);
            peak = std::max(peak, measured);
            bound = std::max(bound, sample_peak / 32768.0 * meter.overshoot_bound());
        }
        const double reference = measure_loudness(c.samples).true_peak;
        EXPECT_NEAR(db(peak), reference, 0.25);
        // No tolerance here: a bound below the reference peak would let a real crest go unnoticed.
        EXPECT_GE(db(bound), reference);
    }
    EXPECT_NEAR(db(16000 / 32768.0), measure_loudness(quarter).true_peak, 0.2);
}

TEST(LoudnessMeter, MeasuresALongStreamFromItsSampledSecondsAsTheReferenceDoesFromAllOfIt) {
    const auto track = loudness_track(TrackShape::transients, 60, -21);
    const auto pcm = bytes_of(track);
    LoudnessMeter meter;
    // Before any sound there is no loudness, and the meter says so with NaN rather than a number
    // that could pass for a level.
    EXPECT_TRUE(std::isnan(meter.loudness()));
    std::vector<float> peaks(50);
    for (std::size_t at = 0; at + 50 * BLOCK_BYTES <= pcm.size(); at += 50 * BLOCK_BYTES)
        meter.measure(pcm.subspan(at, 50 * BLOCK_BYTES), peaks, -16);
    EXPECT_NEAR(meter.loudness(), measure_loudness(track).lufs, 0.2);
}

// What the sender would send: the decoder measures `lookahead` blocks ahead of the block being rendered.
struct Leveled {
    std::vector<std::int16_t> samples;
    std::vector<double> gains;  // the gain each block ended at
};

// Replays decoder and sender in step. Before block b is rendered, the meter has run in batches of
// 50 blocks to at least b + lookahead or the track's end. With 150, three batches are measured
// before block 0, a fourth before block 1 and a fifth before block 51.
Leveled level(const std::vector<std::int16_t>& track, double target, std::size_t lookahead = 150,
              const std::function<void(std::size_t, LevelerInput&)>& adjust = {}) {
    const std::size_t blocks = track.size() / BLOCK_SAMPLES;
    const auto pcm = bytes_of(track);
    LoudnessMeter meter;
    std::vector<float> peaks(blocks);
    std::vector<double> measured(blocks);
    std::size_t decoded = 0;
    LoudnessLeveler leveler;
    Leveled out{std::vector<std::int16_t>(track.size()), {}};
    for (std::size_t b = 0; b < blocks; ++b) {
        for (; decoded < std::min(blocks, b + lookahead); decoded += 50) {
            const std::size_t count = std::min<std::size_t>(50, blocks - decoded);
            meter.measure(pcm.subspan(decoded * BLOCK_BYTES, count * BLOCK_BYTES),
                          std::span(peaks).subspan(decoded, count), target);
        }
        // next_peak is -1 while the next block is not decoded, as at the last block of a track of
        // whole seconds.
        LevelerInput input{.enabled = true,
                           .target_lufs = target,
                           .measured_lufs = meter.loudness(),
                           .volume_gain = 1,
                           .peak = peaks[b],
                           .next_peak = b + 1 < decoded ? peaks[b + 1] : -1};
        // Runs after the input is filled in, so a test can override its fields for block b before
        // the render.
        if (adjust) adjust(b, input);
        leveler.render(pcm.subspan(b * BLOCK_BYTES, BLOCK_BYTES),
                       {reinterpret_cast<std::uint8_t*>(out.samples.data() + b * BLOCK_SAMPLES), BLOCK_BYTES}, input);
        // render alone leaves the leveler where it was; commit accepts the block and moves the
        // state on for the next one.
        leveler.commit();
        out.gains.push_back(leveler.last_gain());
    }
    return out;
}

std::span<const std::int16_t> seconds_of(const std::vector<std::int16_t>& samples, double from, double to) {
    // Frames are cut to a whole number before doubling, so the span begins on a left sample. 10.5
    // s gives 504000 frames, sample 1008000. Only the end is clamped: from must lie within the
    // samples.
    const auto first = static_cast<std::size_t>(from * 48000) * 2;
    const auto last = std::min(samples.size(), static_cast<std::size_t>(to * 48000) * 2);
    return {samples.data() + first, last - first};
}

TEST(LoudnessLeveler, BringsQuietAndLoudTracksToTheTargetFromTheirFirstSecondUnderTheCeiling) {
    // The corrections asked for are +14, -8, +22 and -22 dB. level() measures three seconds before
    // the first block is rendered, so the leveler can begin at the right gain instead of sliding
    // to it.
    const struct {
        const char* name;
        TrackShape shape;
        double lufs;
        double target;
    } cases[] = {
        {"quiet hits", TrackShape::transients, -30, -16},
        {"loud tone", TrackShape::tone, -8, -16},
        {"quiet tone to a loud target", TrackShape::tone, -30, -8},
        {"loud hits to a quiet target", TrackShape::transients, -8, -30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = level(loudness_track(c.shape, 8, c.lufs), c.target);
        EXPECT_NEAR(measure_loudness(seconds_of(out.samples, 3, 8)).lufs, c.target, 1.0);
        // No pump: the first second is already at the target.
        EXPECT_NEAR(measure_loudness(seconds_of(out.samples, 0, 1)).lufs, c.target, 1.5);
        EXPECT_LT(measure_loudness(out.samples).true_peak, -1.0);
    }
}

TEST(LoudnessLeveler, ACorrectionMovesSlowlyOnceSoundWentOutAndTheLimitHoldsThroughIt) {
    // A quiet passage, then a loud one the decoder has not reached at the start.
    auto track = loudness_track(TrackShape::transients, 5, -34);
    const auto loud = loudness_track(TrackShape::transients, 5, -10, 9);
    track.insert(track.end(), loud.begin(), loud.end());
    // The loud part starts at block 250 and, with 150 blocks of lookahead, is first measured
    // before block 101, about two seconds in. Until then the measured level is near -34, which
    // calls for about +18 dB.
    const auto out = level(track, -16);
    // Starts at 1 because the first block has no predecessor and may take its whole correction at
    // once.
    for (std::size_t b = 1; b < out.gains.size(); ++b) {
        // Up by the correction's and the limit's release rates at most; down faster only for a peak.
        EXPECT_LE(db(out.gains[b]) - db(out.gains[b - 1]),
                  (LoudnessLeveler::RELEASE_RATE_DB_PER_SECOND + LoudnessLeveler::CORRECTION_RATE_DB_PER_SECOND) * 0.02 +
                      1e-6)
            << "block " << b;
    }
    EXPECT_LT(measure_loudness(out.samples).true_peak, -1.0);
}

TEST(LoudnessLeveler, TargetAndSwitchApplyLiveAtTheCorrectionsRate) {
    const auto track = loudness_track(TrackShape::tone, 12, -20);
    // On at -16 (+4 dB); from 4 s the target is -24 (-4 dB); from 8 s it is off.
    const auto out = level(track, -16, 150, [](std::size_t b, LevelerInput& input) {
        if (b >= 200) input.target_lufs = -24;
        if (b >= 400) input.enabled = false;
    });
    // The windows leave time to settle. The change at 4 s takes 8 / 3 = 2.7 s, done by 6.7 s and
    // measured from 7 s; switching off at 8 s takes 4 / 3 = 1.3 s, done by 9.3 s and measured from
    // 10.5 s.
    EXPECT_NEAR(measure_loudness(seconds_of(out.samples, 2, 4)).lufs, -16, 0.5);
    EXPECT_NEAR(measure_loudness(seconds_of(out.samples, 7, 8)).lufs, -24, 0.5);
    EXPECT_NEAR(measure_loudness(seconds_of(out.samples, 10.5, 12)).lufs, -20, 0.5);
    // 8 dB at 3 dB a second: still on its way a second after the change.
    EXPECT_GT(measure_loudness(seconds_of(out.samples, 4.8, 5.2)).lufs, -22);
    // Off and settled: the sender leaves the leveler and the block goes out untouched.
    LoudnessLeveler leveler;
    EXPECT_FALSE(leveler.active(false));
    EXPECT_TRUE(leveler.active(true));
    // level() goes on rendering through the leveler after the switch is off, so equal samples show
    // that its gain has returned to 1 and that rendering at this gain alters nothing.
    EXPECT_TRUE(std::equal(out.samples.end() - 2000, out.samples.end(), track.end() - 2000));
}

TEST(LoudnessLeveler, ARefusedBlockRendersTheSameWhenOfferedAgain) {
    const auto track = loudness_track(TrackShape::transients, 1, -30);
    const auto pcm = bytes_of(track);
    LoudnessMeter meter;
    std::vector<float> peaks(50);
    meter.measure(pcm.first(50 * BLOCK_BYTES), peaks, -16);
    LoudnessLeveler leveler;
    std::vector<std::uint8_t> first(BLOCK_BYTES), again(BLOCK_BYTES);
    for (std::size_t b = 0; b < 40; ++b) {
        const LevelerInput input{.enabled = true,
                                 .target_lufs = -16,
                                 .measured_lufs = meter.loudness(),
                                 .peak = peaks[b],
                                 .next_peak = peaks[b + 1]};
        const auto block = pcm.subspan(b * BLOCK_BYTES, BLOCK_BYTES);
        leveler.render(block, first, input);
        // Stands for a block that was refused and is offered again. With no commit in between,
        // both renders must start from the same state and give the same bytes.
        leveler.render(block, again, input);
        ASSERT_EQ(first, again) << "block " << b;
        leveler.commit();
    }
    EXPECT_NEAR(leveler.correction_db(), 14, 0.5);
}

// The player on real FFmpeg: what the sink receives.
class LoudnessEndToEnd : public PlayerTest {
protected:
    // Goes through a WAV file and the test server, so the player fetches and decodes it from a
    // URL. The name is both file name and URL path, so each track in a test needs its own.
    std::string track(const std::string& name, TrackShape shape, double seconds, double lufs) {
        write_wav(dir.path() / name, loudness_track(shape, seconds, lufs));
        std::ifstream in(dir.path() / name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        server.serve("/" + name, bytes.str());
        return server.url("/" + name);
    }
    std::size_t stops() const { return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), "stopped")); }
    // End entries and silent blocks are left out, so waiting on this count follows how much music
    // the sink got and not the time passed.
    std::size_t sounding_blocks() {
        return static_cast<std::size_t>(
            std::count_if(sink_.begin(), sink_.end(), [](const SinkEntry& e) { return !e.end && !e.silent(); }));
    }
    // The accepted sound between two block counts.
    std::vector<std::uint8_t> sound_between(std::size_t from, std::size_t to) {
        // Only the end is clamped, so at least from blocks must have been accepted; the tests wait
        // for the stop before they call this.
        const std::string all = sound();
        std::vector<std::uint8_t> part(all.begin() + static_cast<long>(from * BLOCK_BYTES),
                                       all.begin() + static_cast<long>(std::min(all.size(), to * BLOCK_BYTES)));
        return part;
    }
};

TEST_F(LoudnessEndToEnd, TracksTwentyTwoDecibelsApartPlayAtTheTargetFromTheirStart) {
    const auto quiet = track("quiet.wav", TrackShape::transients, 6, -30);
    const auto loud = track("loud.wav", TrackShape::tone, 6, -8);
    player = make_player();
    player->apply_playback_option("normalize_loudness", true);
    player->apply_playback_option("loudness_target_lufs", -16);
    const std::vector<Json> items{item("Baixo", quiet), item("Alto", loud)};
    player->play_items(items, 0, [](const Json& it) { return stream({.url = it["url"].get<std::string>(), .duration = 6}); },
                       stream({.url = quiet, .duration = 6}));
    ASSERT_TRUE(wait_for([&] { return stops() == 1; }, std::chrono::seconds(40)));
    // Two tracks of 6 s are 300 blocks each, so the second starts at block 300 and the windows
    // below reach up to 600.
    ASSERT_GE(sound().size(), 600 * BLOCK_BYTES);
    for (const std::size_t start : {std::size_t{0}, std::size_t{300}}) {
        SCOPED_TRACE(start == 0 ? "quiet" : "loud");
        const auto after_three = measure_loudness(sound_between(start + 150, start + 300));
        EXPECT_NEAR(after_three.lufs, -16, 1.5);
        EXPECT_LT(after_three.true_peak, -1.0);
        EXPECT_NEAR(measure_loudness(sound_between(start, start + 50)).lufs, -16, 2.0);
    }
}

TEST_F(LoudnessEndToEnd, TheTargetAndTheSwitchChangeWhatIsPlaying) {
    const auto path = track("tone.wav", TrackShape::tone, 9, -20);
    player = make_player();
    // No target is set here, so the -16 expected below is the player's default.
    player->apply_playback_option("normalize_loudness", true);
    player->play(item("Tom", path), stream({.url = path, .duration = 9}));
    // Changes are timed by sound received, not by the clock. The new target comes at about block
    // 150 and needs 8 dB at 3 dB a second, some 133 blocks, so it has settled before 300. The
    // switch at about 330 needs 4 dB, some 67 blocks, and has settled before 420.
    ASSERT_TRUE(wait_for([&] { return sounding_blocks() >= 150; }));
    player->apply_playback_option("loudness_target_lufs", -24);
    ASSERT_TRUE(wait_for([&] { return sounding_blocks() >= 330; }));
    player->apply_playback_option("normalize_loudness", false);
    ASSERT_TRUE(wait_for([&] { return stops() == 1; }));
    EXPECT_NEAR(measure_loudness(sound_between(50, 140)).lufs, -16, 0.7);
    EXPECT_NEAR(measure_loudness(sound_between(300, 330)).lufs, -24, 0.7);
    EXPECT_NEAR(measure_loudness(sound_between(420, 450)).lufs, -20, 0.7);
}

}  // namespace
}  // namespace velmora::testing
