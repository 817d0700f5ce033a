// Construction, callbacks and the controls: each answers at once and leaves the slow part to the player thread.
#include "playback/bot_player.h"

#include <algorithm>
#include <cmath>

#include "logging/logger.h"
#include "util/loop_guard.h"

namespace velmora::playback {

void assert_may_wait(const char* call) {
    // A call that may wait for a child, the network or a resolver holds up every user of the profile when it is
    // made on the session loop: debug builds stop right there, so the caller is found.
    if (util::on_session_loop()) {
        // The text is built only after the thread proved to be the session loop, so ordinary calls
        // pay for one check.
        const std::string what = std::string("BotPlayer::") + call;
        util::check_not_on_session_loop(what.c_str());
    }
}

// Reads a number from JSON of uncertain shape: a non-object, a missing key or a value of another
// type gives 0, which `play` and `seek` take as an unknown duration.
double item_number(const Json& item, const char* key) {
    if (!item.is_object() || !item.contains(key) || !item[key].is_number()) return 0;
    return item[key].get<double>();
}

// Players must be owned by a shared_ptr, because post_engine calls shared_from_this; an object
// made in any other way would throw there.
std::shared_ptr<BotPlayer> BotPlayer::create(config::ConfigSection settings, std::filesystem::path base_dir,
                                             std::string instance_name, PlayerOptions options) {
    return std::shared_ptr<BotPlayer>(
        new BotPlayer(std::move(settings), std::move(base_dir), std::move(instance_name), std::move(options)));
}

BotPlayer::BotPlayer(config::ConfigSection settings, std::filesystem::path base_dir, std::string instance_name,
                     PlayerOptions options)
    : settings_(std::move(settings)),
      instance_name_(std::move(instance_name)),
      options_(std::move(options)),
      selector_(
          [&] {
              // A base folder given in the options wins, and `base_dir` only fills an empty one.
              // This runs while members are being initialized, so `options_` and `instance_name_`
              // have to be declared before `selector_`.
              FfmpegSources sources = options_.ffmpeg;
              if (sources.base_dir.empty()) sources.base_dir = base_dir;
              return sources;
          }(),
          instance_name_) {
    // Settings are read as double and cut to int, so 80.9 becomes 80. The starting volume is
    // capped too: a maximum of 70 with a default of 90 starts at 70.
    maximum_volume_ = static_cast<int>(settings_.get("maximum_volume").get<double>());
    volume_ = std::min(maximum_volume_, static_cast<int>(settings_.get("default_volume").get<double>()));
    volume_fading_ = settings_.get("volume_fading").get<bool>();
    volume_fading_interval_ = std::max(0.001, settings_.get("volume_fading_interval").get<double>());
    // Both ends of the fade start equal, so the first sound does not ramp up from another level.
    fade_.effective = fade_.target = volume_;
    seek_step_ = static_cast<int>(settings_.get("seek_step").get<double>());
    prefetch_delay_ = std::max(0.25, settings_.number("prefetch_delay_seconds", 0.75));
    engine_ = std::make_unique<util::ThreadPool>("VelmoraBotPlayer-" + instance_name_, 1,
                                                 util::ThreadPoolOptions{.clock = options_.clock});
    prefetch_pool_ = std::make_unique<util::ThreadPool>("VelmoraBotPrefetch-" + instance_name_, 1,
                                                        util::ThreadPoolOptions{.clock = options_.clock});
}

// An exception leaving a destructor would end the process, so it is logged here instead. After an
// explicit close this second call returns at once.
BotPlayer::~BotPlayer() {
    try {
        close();
    } catch (...) {
        vlog::exception(vlog::Level::error, "Falha ao fechar o player %s", instance_name_);
    }
}

void BotPlayer::set_state_callback(StateCallback callback) {
    std::lock_guard lock(lock_);
    on_state_ = std::move(callback);
}
void BotPlayer::set_audio_sink(AudioSink sink) {
    std::lock_guard lock(lock_);
    sink_ = std::move(sink);
}
void BotPlayer::set_audio_tap(std::shared_ptr<listen::AudioTap> tap) {
    std::lock_guard lock(lock_);
    tap_ = std::move(tap);
}
void BotPlayer::set_stream_refresher(StreamRefresher refresher) {
    StoppableRefresher stoppable;
    // The wrapper ignores the stop token, so a refresher of this kind runs to its own end even
    // when a stop is requested. An empty function stays empty instead of being wrapped, so later
    // checks can still tell that none was set.
    if (refresher) stoppable = [refresher = std::move(refresher)](const Json& item, std::stop_token) { return refresher(item); };
    set_stream_refresher(std::move(stoppable));
}
void BotPlayer::set_stream_refresher(StoppableRefresher refresher) {
    std::lock_guard lock(lock_);
    refresher_ = std::move(refresher);
}
void BotPlayer::set_queue_provider(QueueProvider provider) {
    std::lock_guard lock(lock_);
    queue_provider_ = std::move(provider);
}
void BotPlayer::set_error_callback(ErrorCallback callback) {
    std::lock_guard lock(lock_);
    on_error_ = std::move(callback);
}

// Callbacks are copied under the lock and called without it, so they may use the player's own
// methods, which take the same lock. The error goes out before the state, and an exception from
// the error callback skips the state one.
void BotPlayer::notify(const Notice& notice) {
    StateCallback on_state;
    ErrorCallback on_error;
    {
        std::lock_guard lock(lock_);
        on_state = on_state_;
        on_error = on_error_;
    }
    try {
        if (notice.error && on_error) on_error(*notice.error);
        if (notice.state && on_state) on_state(*notice.state, notice.item);
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::error, "Falha no aviso do player %s", instance_name_);
    }
}

void BotPlayer::initialize() {
    assert_may_wait("initialize");
    if (!selector_.executable()) throw PlaybackError("Não foi possível preparar o áudio desta mídia.");
}

std::optional<std::filesystem::path> BotPlayer::ffmpeg_executable() {
    assert_may_wait("ffmpeg_executable");
    return selector_.executable();
}

std::map<std::string, std::optional<std::string>> BotPlayer::ffmpeg_environment() const {
    return playback::ffmpeg_environment(selector_.selected(), options_.ffmpeg.getenv);
}

std::optional<Json> BotPlayer::current_item_locked() const {
    if (!current_) return std::nullopt;
    return current_->item;
}

// `position_` runs ahead of the listener by the pre-roll, which is taken off here. With a pre-roll
// of 0.5 s, position 10 gives 9.5, and 0.2 gives 0 instead of a negative time.
double BotPlayer::audible_position_locked() const {
    return std::max(0.0, position_ - TEAMTALK_PREROLL_BLOCKS * BLOCK_SECONDS);
}

double BotPlayer::audible_position() {
    std::lock_guard lock(lock_);
    return audible_position_locked();
}

int BotPlayer::volume() {
    std::lock_guard lock(lock_);
    return volume_;
}

int BotPlayer::maximum_volume() {
    std::lock_guard lock(lock_);
    return maximum_volume_;
}

// Raising the generation makes any earlier run stale, and `launch_` holds just the newest request,
// so two quick seeks leave one launch at the second target. The caller holds the lock, retires the
// old child itself and calls post_engine after unlocking.
void BotPlayer::request_run_locked(double offset, bool report_preparing) {
    ++generation_;
    position_ = std::max(0.0, offset);
    run_suspended_ = false;
    launch_ = Launch{generation_, report_preparing};
}

// Stopping a process may wait, which must not happen under the lock, so it is only moved to
// `retired_`. Whatever is still there at the end is stopped by `close`.
void BotPlayer::retire_child_locked() {
    if (process_) retired_.push_back(std::move(process_));
    process_.reset();
}

void BotPlayer::post_engine() {
    // The captured pointer keeps the player alive until the turn has run. It also means this
    // cannot be called from the destructor, where shared_from_this throws.
    auto self = shared_from_this();
    engine_->submit([self] { self->engine_turn(); });
}

void BotPlayer::play(const Json& item, const media::StreamRecord& stream, bool keep_queue) {
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        retire_child_locked();
        current_ = std::make_shared<PlayingItem>(PlayingItem{item, stream});
        early_end_retries_ = 0;
        paused_ = false;
        resume_after_reconnect_ = false;
        // The stream's own duration wins when positive, then the item's: stream 0 and item 215
        // give 215. If neither is known it is 0, and `seek` then has no upper limit.
        duration_ = stream.duration > 0 ? stream.duration : item_number(item, "duration");
        // A single item replaces the list. play_items passes true because it has just filled the
        // list that would be cleared here.
        if (!keep_queue) list_.clear();
        request_run_locked(0, true);
    }
    post_engine();
}

void BotPlayer::play_items(const std::vector<Json>& items, int index, Resolver resolver,
                           const media::StreamRecord& selected_stream, std::optional<Json> source_collection,
                           bool auto_continue, const std::string& queue_identity) {
    Json selected;
    {
        // The lock ends before `play`, which takes it itself. A list that cannot be assigned
        // throws before that call, so the current item is not replaced.
        std::lock_guard lock(lock_);
        PlayList::Source source{std::move(resolver), std::move(source_collection), auto_continue, queue_identity};
        if (!list_.assign(items, index, selected_stream, std::move(source), settings_.boolean("shuffle", false)))
            throw PlaybackError("Não foi possível reproduzir este item da lista.");
        // Read back from the list instead of from `items[index]`, since the list may be shuffled
        // and decides itself where its index points.
        selected = list_.item(list_.index());
    }
    play(selected, selected_stream, true);
    prefetch_next();
}

ControlAnswer BotPlayer::toggle() {
    std::string state;
    std::optional<Json> item;
    bool launch = false;
    {
        std::lock_guard lock(lock_);
        if (!current_) return ControlAnswer::nothing_playing;
        paused_ = !paused_;
        // A choice made by hand overrides the pending automatic resume: resume_after_reconnect
        // then only reports the present state.
        resume_after_reconnect_ = false;
        // Pausing ends the outgoing stream but leaves the generation and the child alone, so
        // unpausing normally goes on with the same run.
        if (paused_) {
            sink_close_locked();
        } else if (run_suspended_) {
            // A reconnect ended the run while it was paused: playing again needs a new one.
            request_run_locked(position_, false);
            launch = true;
        }
        // State and item are copied under the lock, so the report describes this change even if
        // another control acts before it is sent.
        state = paused_ ? "paused" : "playing";
        item = current_item_locked();
    }
    if (launch) post_engine();
    report(state, item);
    return state == "paused" ? ControlAnswer::paused : ControlAnswer::resumed;
}

ControlAnswer BotPlayer::stop() {
    {
        std::lock_guard lock(lock_);
        if (!current_) return ControlAnswer::nothing_playing;
        // Raising both counters makes the current run and any prefetch under way stale; clearing
        // `launch_` also withdraws a run that was requested but not yet started.
        ++generation_;
        ++prefetch_generation_;
        retire_child_locked();
        launch_.reset();
        current_.reset();
        run_suspended_ = false;
        resume_after_reconnect_ = false;
        list_.clear();
        // The superseded sender sends nothing more: the stream can end now.
        sink_close_locked();
    }
    // No launch is pending, yet the turn is needed: the retired child is left to the player
    // thread.
    post_engine();
    report("stopped", std::nullopt);
    return ControlAnswer::stopped;
}

ControlAnswer BotPlayer::seek(double seconds) {
    bool paused = false;
    std::optional<Json> item;
    {
        std::lock_guard lock(lock_);
        if (!current_) return ControlAnswer::nothing_playing;
        // Refused before anything is retired, so a live stream plays on undisturbed.
        if (current_->stream.live) return ControlAnswer::live_not_seekable;
        retire_child_locked();
        // The step is relative to what the listener hears and loses its fraction. At 100 s, -10.7
        // leads to 90; with a duration of 120, +30 stops at 120. The target is worked out before
        // request_run_locked overwrites `position_`.
        double target = std::max(0.0, audible_position_locked() + std::trunc(seconds));
        if (duration_ > 0) target = std::min(target, duration_);
        request_run_locked(target, false);
        paused = paused_;
        item = current_item_locked();
    }
    post_engine();
    // Seeking does not unpause: the new run starts with `paused_` still set, and the paused state
    // is reported again for the new position.
    if (paused) report("paused", item);
    return ControlAnswer::position_changed;
}

int BotPlayer::change_volume(double value) {
    std::lock_guard lock(lock_);
    // With a maximum of 80, 95.6 is cut to 95 and then limited to 80, which is also the answer.
    // The inner max keeps the upper bound from falling below 0, as std::clamp needs ordered
    // bounds.
    const int target = std::clamp(static_cast<int>(value), 0, std::max(0, maximum_volume_));
    volume_ = target;
    // `volume_` keeps the user's own level and only the fade target is ducked: volume 80 at a
    // share of 0.25 aims for 20, and a share of 1 later brings back 80.
    fade_.change(target * duck_share_, volume_fading_, volume_fading_interval_);
    return target;
}

void BotPlayer::set_duck_share(double share) {
    std::lock_guard lock(lock_);
    share = std::clamp(share, 0.0, 1.0);
    // An unchanged share returns early, so repeating a call does not restart a fade in progress.
    if (share == duck_share_) return;
    duck_share_ = share;
    fade_.change(volume_ * duck_share_, volume_fading_, volume_fading_interval_);
}

double BotPlayer::duck_share() {
    std::lock_guard lock(lock_);
    return duck_share_;
}

PlaybackStatus BotPlayer::status() {
    std::lock_guard lock(lock_);
    PlaybackStatus status;
    status.volume = volume_;
    // With nothing playing only the volume is filled in; the other fields keep their defaults.
    if (!current_) return status;
    status.item = current_->item;
    status.live = current_->stream.live;
    status.paused = paused_;
    status.position = audible_position_locked();
    status.duration = duration_;
    status.list_index = list_.index();
    status.list_size = list_.size();
    status.collection = list_.collection();
    return status;
}

Json BotPlayer::playback_snapshot() {
    std::lock_guard lock(lock_);
    Json stream = nullptr;
    if (current_) {
        Json headers = Json::object();
        for (const auto& [name, value] : current_->stream.http_headers) headers[name] = value;
        stream = Json{{"stream_url", current_->stream.stream_url},
                      {"http_headers", headers},
                      {"duration", current_->stream.duration},
                      {"transport", current_->stream.transport},
                      {"title", current_->stream.title},
                      {"live", current_->stream.live}};
    }
    // Absent parts are written as null, so the keys are the same with or without a current item.
    // The position here is the raw `position_`, whereas `status` takes the pre-roll off.
    return Json{{"current", current_ ? current_->item : Json(nullptr)},
                {"stream", stream},
                {"items", Json(list_.items())},
                {"index", list_.index()},
                {"source_collection", list_.collection() ? *list_.collection() : Json(nullptr)},
                {"paused", paused_},
                {"position", position_},
                {"duration", duration_}};
}

bool BotPlayer::suspend_for_reconnect() {
    double position = 0;
    std::optional<Json> item;
    {
        std::lock_guard lock(lock_);
        if (!current_) return false;
        // A second loss before the rejoin finds the run already ended: the mark and the position stay.
        if (!run_suspended_) {
            // Remembers whether playback should return by itself: a playing item sets the mark,
            // while one the user had paused leaves it unset and stays paused after the rejoin. The
            // audible position is kept, so sound sent ahead but not yet heard is played again.
            resume_after_reconnect_ = resume_after_reconnect_ || !paused_;
            position_ = audible_position_locked();
        }
        ++generation_;
        ++prefetch_generation_;
        retire_child_locked();
        launch_.reset();
        paused_ = true;
        // Paused and suspended together mean that no run exists any more, so the next `toggle` or
        // resume_after_reconnect has to request one from `position_`.
        run_suspended_ = true;
        position = position_;
        item = current_item_locked();
        sink_close_locked();
    }
    post_engine();
    report("paused", item);
    vlog::info("Reprodução suspensa para reconexão no perfil %s em %.3fs", instance_name_, position);
    return true;
}

bool BotPlayer::resume_after_reconnect() {
    double position = 0;
    std::optional<Json> item;
    std::optional<std::string> again;
    bool launch = false;
    {
        std::lock_guard lock(lock_);
        if (!current_) return false;
        item = current_item_locked();
        // Without the mark nothing is restarted; the present state is reported again and the
        // answer is false.
        if (!resume_after_reconnect_) {
            again = paused_ ? "paused" : "playing";
        } else {
            paused_ = false;
            resume_after_reconnect_ = false;
            position = position_;
            // A seek made during the interruption has already requested its run and cleared this
            // flag, so unpausing is enough then and a second launch is avoided.
            if (run_suspended_) {
                request_run_locked(position_, false);
                launch = true;
            }
        }
    }
    if (again) {
        report(*again, item);
        return false;
    }
    if (launch) post_engine();
    vlog::info("Reprodução retomada após reconexão no perfil %s em %.3fs", instance_name_, position);
    return true;
}

void BotPlayer::apply_runtime_option(const std::string& key, const Json& value) {
    std::lock_guard lock(lock_);
    // The value is stored whatever its type, but the live fields below change only when the type
    // fits. Switching shuffle off matches no branch, so the list keeps its present order.
    settings_.set(key, value);
    if (key == "play_full_search_results" && value.is_boolean()) {
        list_.set_auto_continue(value.get<bool>());
    } else if (key == "shuffle" && value.is_boolean() && value.get<bool>()) {
        list_.shuffle_rest();
    } else if (key == "maximum_volume" && value.is_number()) {
        maximum_volume_ = static_cast<int>(value.get<double>());
    } else if (key == "volume_fading" && value.is_boolean()) {
        volume_fading_ = value.get<bool>();
    } else if (key == "volume_fading_interval" && value.is_number()) {
        volume_fading_interval_ = std::max(0.001, value.get<double>());
    }
}

void BotPlayer::apply_playback_option(const std::string& key, const Json& value) {
    if (key == "normalize_loudness" && value.is_boolean()) {
        // These two values are atomics, so no lock is taken. Relaxed order is enough because each
        // stands alone and no other data is published through it.
        normalize_.store(value.get<bool>(), std::memory_order_relaxed);
    } else if (key == "loudness_target_lufs" && value.is_number()) {
        const double target = value.get<double>();
        // std::clamp would let NaN through, so a value that is not finite is ignored and the
        // earlier target stays.
        if (std::isfinite(target))
            loudness_target_.store(std::clamp(target, LOUDNESS_MIN_TARGET_LUFS, LOUDNESS_MAX_TARGET_LUFS),
                                   std::memory_order_relaxed);
    }
}

void BotPlayer::close() {
    std::vector<std::shared_ptr<util::Process>> children;
    // The list's resolver may hold what holds this player (the chat commands): dropped here, after the
    // lock, so that a profile closed while a list plays leaves no cycle behind.
    PlayList released;
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        closed_ = true;
        std::swap(released, list_);
        ++generation_;
        ++prefetch_generation_;
        retire_child_locked();
        launch_.reset();
        // Without a current item `toggle`, `stop`, `seek` and the reconnect calls return early,
        // and `play` checks `closed_`, so none of them posts to the closed engine.
        current_.reset();
        sink_close_locked();
        // Taken over under the lock because the turns that would have dealt with these children
        // are dropped below. They are stopped after unlocking, since that may wait.
        children = std::exchange(retired_, {});
    }
    // Requested before the pools close, so work that watches the token can end early.
    stop_.request_stop();
    // Queued turns are dropped; a launch still running sees the new generation and stops its own child.
    if (engine_) engine_->close(std::chrono::seconds(0));
    for (const auto& child : children) stop_child(child);
    if (prefetch_pool_) prefetch_pool_->close(std::chrono::seconds(0));
}

}  // namespace velmora::playback
