#pragma once
// The audio player of one bot, split by job the way MPD splits its player:
// - control (bot_player.cpp): what callers ask. Every control answers at once from the state it changes under
//   the lock; none starts or stops a child, waits for the network or sleeps. The slow part of a change (stopping
//   the superseded FFmpeg, probing a stream, starting the next one) is queued to the player thread.
// - the player thread, "VelmoraBotPlayer-{profile}" (player_engine.cpp): stops retired children and launches the
//   requested run, then the run's own threads (feeder, decoder, error log, PCM sender in pcm_sender.cpp).
// - sequencing (player_sequence.cpp): what follows the end of a run, moves through the list (PlayList, with
//   its own rules), the users' queue, prefetching.
// - the site-specific stream rules (stream_rules.h).
// Each run of FFmpeg is one generation: its threads end on their own once a newer generation exists.
//
// Threads and locks:
// - `lock_` (re-entrant) guards every field below it. It is held while the audio sink is called, so the
//   order is always player lock, then the TeamTalk client's audio lock; the sink must never call back.
// - It is never held while a child starts or is stopped, during network transfers, the readiness wait, a
//   resolver or refresher call, a recovery delay, nor while the state and error callbacks run: callbacks
//   are called from the thread that made the change, after the lock was released.
// - The FFmpeg selector has its own lock (taken inside the player lock, never the reverse) and the
//   process-wide verdict lock sits inside that one.
// - Every thread of a run holds shared ownership of the player; `close` advances the generations, so they
//   all end at their next check, and requests stop of `stop_`, which ends every wait of the sequencing
//   threads. Objects are made with `create`.
// - At most one sender offers blocks at a time: a new run's sender waits in its start buffer until a
//   superseded one has left.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "config/bot_config.h"
#include "media/stream_record.h"
#include "playback/ffmpeg_locator.h"
#include "playback/http_feeder.h"
#include "playback/loudness_meter.h"
#include "playback/pcm.h"
#include "playback/play_list.h"
#include "playback/send_grid.h"
#include "util/clock.h"
#include "util/thread_pool.h"

namespace velmora::listen {
class AudioTap;
}

namespace velmora::playback {

using config::Json;

// A failure meant for the user: the message is the complete sentence.
class PlaybackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PlayingItem {
    Json item;
    media::StreamRecord stream;
};

// What a control did. The chat commands say it in words.
enum class ControlAnswer {
    nothing_playing,
    paused,
    resumed,
    stopped,
    position_changed,
    live_not_seekable,
    moved,
    no_next_track,
    no_previous_track
};
struct MoveAnswer {
    ControlAnswer answer = ControlAnswer::nothing_playing;
    Json item;  // the item moved to
};

// What plays and where, as `timer` and `info` tell it.
struct PlaybackStatus {
    std::optional<Json> item;  // nothing: nothing is current
    bool paused = false;
    double position = 0;  // the audible position in seconds; of a live transmission, its time on air
    double duration = 0;  // 0: unknown (a live stream)
    bool live = false;
    int volume = 0;
    int list_index = -1;
    std::size_t list_size = 0;
    std::optional<Json> collection;
};

struct PlayerOptions {
    // Where FFmpeg comes from; `base_dir` is filled from the constructor when empty.
    FfmpegSources ffmpeg;
    // Time of the player's waits (readiness probes, recovery delays, prefetch delay, reconnect pauses). The
    // send loop paces on real time.
    util::ClockPtr clock = util::steady_clock();
    ReadinessTiming readiness = {};
    double reconnect_backoff_seconds = 0.25;
};

class BotPlayer : public std::enable_shared_from_this<BotPlayer> {
public:
    static constexpr int START_BUFFER_BLOCKS = 25;
    // With even loudness on, a stream that is not live waits for this much decoded audio (or its end, or the
    // start buffer's time limit), so its first block already plays at the corrected level.
    static constexpr int LOUDNESS_LOOKAHEAD_BLOCKS = 150;
    static constexpr double START_BUFFER_SECONDS = 2.0;
    static constexpr int TEAMTALK_PREROLL_BLOCKS = 3;
    static constexpr int MAX_CONSECUTIVE_REFUSALS = 1000;
    static constexpr int MAX_EARLY_END_RETRIES = 3;
    // End codes of a run whose input the HTTP feeder ended on purpose (FFmpeg itself then ends normally):
    // the renewed URL is another file, so the item starts again at its time position; or the link led to a
    // local or private address.
    static constexpr int END_RESTART_AT_POSITION = -30;
    static constexpr int END_PRIVATE_ADDRESS = -31;
    static constexpr int MAX_CATCH_UP_BLOCKS = SendGrid::MAX_CATCH_UP_BLOCKS;
    static constexpr std::size_t ERROR_TAIL_LINES = 30;
    // The decoder takes FFmpeg's output a second at a time from a pipe that holds more than that.
    static constexpr std::size_t DECODE_CHUNK_BLOCKS = 50;
    static constexpr std::size_t DECODE_PIPE_BYTES = 512 * 1024;
    // How often a decoder that waits for room looks whether its run is still current. Only a fallback: the
    // end of a run closes its queue, which ends the wait at once.
    static constexpr std::chrono::milliseconds DECODE_WAIT_SLICE{1000};
    // FFmpeg yields the processor to the senders: a decoder has seconds of slack, a sender 20 ms.
    static constexpr int FFMPEG_NICENESS = 10;

    using StateCallback = std::function<void(const std::string& state, const std::optional<Json>& item)>;
    using AudioSink =
        std::function<bool(std::optional<std::span<const std::uint8_t>> pcm, int sample_rate, int channels, int samples)>;
    using StreamRefresher = std::function<media::StreamRecord(const Json& item)>;
    // A refresher that gets the stop token of the thread that calls it (stopped when the player closes).
    using StoppableRefresher = std::function<media::StreamRecord(const Json& item, std::stop_token stop)>;
    using Resolver = std::function<media::StreamRecord(const Json& item)>;
    using QueueProvider =
        std::function<std::optional<std::pair<Json, media::StreamRecord>>(const std::string& identity)>;
    using ErrorCallback = std::function<void(const std::string& message)>;

    // `settings` is the profile's live `player` section.
    static std::shared_ptr<BotPlayer> create(config::ConfigSection settings, std::filesystem::path base_dir,
                                             std::string instance_name = "default", PlayerOptions options = {});
    ~BotPlayer();
    BotPlayer(const BotPlayer&) = delete;
    BotPlayer& operator=(const BotPlayer&) = delete;

    void set_state_callback(StateCallback callback);
    void set_audio_sink(AudioSink sink);
    // Every block the sink accepted is offered to `tap` as well (on the pacing thread; the tap never blocks).
    void set_audio_tap(std::shared_ptr<listen::AudioTap> tap);
    void set_stream_refresher(StreamRefresher refresher);
    void set_stream_refresher(StoppableRefresher refresher);
    void set_queue_provider(QueueProvider provider);
    void set_error_callback(ErrorCallback callback);

    // FFmpeg (selection and validation may run child programs: never on the session loop).
    void initialize();
    std::optional<std::filesystem::path> ffmpeg_executable();
    std::map<std::string, std::optional<std::string>> ffmpeg_environment() const;

    // Controls. All but `next` and `previous` (which may resolve a stream first) answer at once and may be
    // called on the session loop; the run they ask for starts on the player thread.
    void play(const Json& item, const media::StreamRecord& stream, bool keep_queue = false);
    void play_items(const std::vector<Json>& items, int index, Resolver resolver,
                    const media::StreamRecord& selected_stream, std::optional<Json> source_collection = std::nullopt,
                    bool auto_continue = true, const std::string& queue_identity = {});
    ControlAnswer toggle();
    ControlAnswer stop();
    MoveAnswer next();
    MoveAnswer previous();
    ControlAnswer seek(double seconds);
    // The volume set: `volume` within 0 and the maximum.
    int change_volume(double volume);
    // The share of the volume that plays (1: all of it; 0.3 while someone talks plays 30 % of the volume).
    // The volume the users set and see stays as it is; the volume fade carries the step. Answers at once.
    void set_duck_share(double share);
    double duck_share();
    PlaybackStatus status();
    Json playback_snapshot();
    double audible_position();
    bool suspend_for_reconnect();
    bool resume_after_reconnect();
    void apply_runtime_option(const std::string& key, const Json& value);
    // The profile's `playback` settings that belong to the player: `normalize_loudness` and
    // `loudness_target_lufs` (clamped to its range). They apply from the next block on.
    void apply_playback_option(const std::string& key, const Json& value);
    bool normalizes_loudness() const { return normalize_.load(std::memory_order_relaxed); }
    double loudness_target() const { return loudness_target_.load(std::memory_order_relaxed); }
    void close();

    int volume();
    int maximum_volume();
    std::string instance_name() const { return instance_name_; }
    int seek_step() const { return seek_step_; }
    // Senders currently past their start buffer (never more than one).
    int live_senders() const { return live_senders_.load(); }
    int max_live_senders() const { return max_live_senders_.load(); }

private:
    // One FFmpeg run: what its threads share.
    struct Run {
        std::uint64_t generation = 0;
        std::shared_ptr<util::Process> child;
        std::shared_ptr<DecodeQueue> queue;
        std::optional<std::filesystem::path> executable;
        media::StreamRecord stream;
        // Set by the feeder before it closes FFmpeg's input: the end code that replaces FFmpeg's own.
        std::atomic<int> input_end{0};
        // What the decoder measured of this run's sound, read by the sender.
        LoudnessMeter loudness;

        // FFmpeg's last error lines (at most ERROR_TAIL_LINES), which the recovery reads, and the end of
        // its error output.
        void add_error_line(std::string line);
        std::string error_tail() const;
        void mark_errors_read();
        bool wait_errors_read(std::chrono::milliseconds limit);

    private:
        mutable std::mutex errors_mutex_;  // guards the two below
        std::deque<std::string> error_lines_;
        bool errors_read_ = false;
        std::condition_variable errors_done_;
    };
    // What to tell the callbacks once the lock is released.
    struct Notice {
        std::optional<std::string> state;
        std::optional<Json> item;
        std::optional<std::string> error;
    };

    BotPlayer(config::ConfigSection settings, std::filesystem::path base_dir, std::string instance_name,
              PlayerOptions options);

    // A run the player thread is to launch.
    struct Launch {
        std::uint64_t generation = 0;
        bool report_preparing = false;
    };

    // Control helpers (bot_player.cpp), called with the lock held. A new run starts at `offset` with the
    // current pause flag: the generation advances and the player thread launches it once `post_engine` ran.
    void request_run_locked(double offset, bool report_preparing);
    // The running child goes to the player thread to be stopped.
    void retire_child_locked();
    // Wakes the player thread for what the controls left it (outside the lock).
    void post_engine();

    // The player thread (player_engine.cpp).
    void engine_turn();
    void launch(const Launch& request);
    void fail_launch(std::uint64_t generation, const std::optional<std::filesystem::path>& executable);
    bool superseded_locked(const Run& run) const;
    bool superseded(const Run& run);
    void feed(const std::shared_ptr<Run>& run);
    void decode(const std::shared_ptr<Run>& run);
    void log_errors(const std::shared_ptr<Run>& run);
    std::optional<media::StreamRecord> refresh_pipe_stream(const std::shared_ptr<Run>& run, std::uint64_t bytes,
                                                           const std::string& reason);
    // Kills a child and waits for its end (bounded).
    static void stop_child(const std::shared_ptr<util::Process>& child);
    std::string current_label_locked() const;

    // The sender (pcm_sender.cpp): its thread waits for the start buffer, then the process-wide pacer
    // offers the blocks (one `send_step` per block) while the thread waits for the end.
    struct SendJob;
    void send_run(const std::shared_ptr<Run>& run);
    std::optional<std::chrono::steady_clock::time_point> send_step(SendJob& job,
                                                                   std::chrono::steady_clock::time_point now);
    // Closes the audio sink once; on the pacer's thread a failure is logged through `job`, under the profile's name.
    void sink_close_locked(SendJob* job = nullptr);

    // Sequencing (player_sequence.cpp), on the "VelmoraBotAutoNext-" threads and the callers of next/previous.
    // `error_tail`: FFmpeg's last error lines of the run that ended.
    void finish_or_recover(int end_code, const std::string& error_tail);
    void renew_after_early_end(const std::shared_ptr<PlayingItem>& playing);
    void advance_after_end();
    bool play_queued_item();
    void stop_quietly(const std::shared_ptr<PlayingItem>& finished, std::uint64_t generation);
    // Ends playback after a failure the user must hear of.
    void stop_with_error(const std::shared_ptr<PlayingItem>& finished, const std::string& message);
    void prefetch_next();
    media::StreamRecord stream_for(int index);
    // Moves `step` items through the list (wrapping forward only, with repeat on); the resolver may run.
    MoveAnswer move_by(int step);

    void notify(const Notice& notice);
    void report(const std::string& state, const std::optional<Json>& item) { notify({state, item, std::nullopt}); }
    // A live transmission's song changed: the item gets `now_playing` and the change is reported as "title".
    void on_stream_title(const Run& run, const std::string& title);
    void report_error(const std::string& message) { notify({std::nullopt, std::nullopt, message}); }
    std::optional<Json> current_item_locked() const;
    double audible_position_locked() const;

    config::ConfigSection settings_;
    std::string instance_name_;
    PlayerOptions options_;
    FfmpegSelector selector_;
    int seek_step_ = 10;
    double prefetch_delay_ = 0.75;

    mutable std::recursive_mutex lock_;
    StateCallback on_state_;
    AudioSink sink_;
    std::shared_ptr<listen::AudioTap> tap_;
    StoppableRefresher refresher_;
    QueueProvider queue_provider_;
    ErrorCallback on_error_;

    std::shared_ptr<PlayingItem> current_;
    PlayList list_;
    std::uint64_t generation_ = 0;
    std::uint64_t prefetch_generation_ = 0;
    bool paused_ = false;
    bool resume_after_reconnect_ = false;  // a reconnect suspended a playing run: the rejoin plays on
    bool run_suspended_ = false;           // a reconnect ended the run: unpausing starts one at `position_`
    double position_ = 0;
    double duration_ = 0;                  // 0: unknown (a live stream, or not yet reported by FFmpeg)
    int early_end_retries_ = 0;
    std::shared_ptr<util::Process> process_;
    std::vector<std::shared_ptr<util::Process>> retired_;  // children the player thread is to stop
    std::optional<Launch> launch_;                         // the run the player thread is to launch
    int volume_ = 100;
    int maximum_volume_ = 100;
    bool volume_fading_ = true;
    double volume_fading_interval_ = 0.02;
    double duck_share_ = 1.0;  // the fade's target is volume_ × duck_share_
    VolumeFade fade_;
    bool sink_closed_ = true;  // the current TeamTalk stream was ended and nothing was sent since
    bool closed_ = false;

    // Not guarded by `lock_`: set up at construction, thread-safe themselves.
    std::stop_source stop_;  // requested by `close`: ends the sequencing threads' waits and media calls
    std::unique_ptr<util::ThreadPool> engine_;  // the player thread
    std::unique_ptr<util::ThreadPool> prefetch_pool_;
    std::mutex send_slot_;  // held by the sender that offers blocks
    std::atomic<int> live_senders_{0};
    // Even loudness: read by the decoders and the sender without the lock.
    std::atomic<bool> normalize_{false};
    std::atomic<double> loudness_target_{LOUDNESS_DEFAULT_TARGET_LUFS};
    std::atomic<int> max_live_senders_{0};
};

// Debug builds abort when a call that may wait is made on the TeamTalk session loop.
void assert_may_wait(const char* call);

// A number field of a media item; 0 when absent or not a number.
double item_number(const Json& item, const char* key);

}  // namespace velmora::playback
