// The player thread: stops the children the controls retired and launches the run they asked for; then the
// run's own threads that feed FFmpeg, read it and log its errors.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "logging/logger.h"
#include "playback/bot_player.h"
#include "playback/ffmpeg_command.h"
#include "playback/hls_feeder.h"
#include "util/text.h"
#include "util/thread_handle.h"

namespace velmora::playback {

// Both hand-over fields are emptied under one lock, so a request is taken by one turn only. The
// work itself runs unlocked, because stopping a child can wait for more than a second.
void BotPlayer::engine_turn() {
    std::vector<std::shared_ptr<util::Process>> children;
    std::optional<Launch> request;
    {
        std::lock_guard lock(lock_);
        children = std::exchange(retired_, {});
        request = std::exchange(launch_, std::nullopt);
    }
    // The superseded child ends before its successor starts.
    for (const auto& child : children) stop_child(child);
    if (request) launch(*request);
}

// Ends playback after a launch that could not get going, but only if `generation` is still the
// current one: a newer request must not be stopped by an older failure. The reports go out after
// the lock is released.
void BotPlayer::fail_launch(std::uint64_t generation, const std::optional<std::filesystem::path>& executable) {
    {
        std::lock_guard lock(lock_);
        if (generation_ != generation || !current_) return;
        vlog::exception(vlog::Level::error, "Não foi possível iniciar FFmpeg no perfil %s para %s com executável %s",
                        instance_name_, current_label_locked(), executable ? executable->string() : "?");
        // Whoever still holds the old number now finds itself superseded.
        ++generation_;
        current_.reset();
        run_suspended_ = false;
        resume_after_reconnect_ = false;
        sink_close_locked();
    }
    report_error("Não foi possível iniciar a reprodução desta mídia.");
    report("stopped", std::nullopt);
}

// Turns a request into a running child with its threads. The slow parts (finding the executable,
// waiting for the link, spawning) run without the lock, so the generation is compared again after
// them. A launch that was overtaken leaves without a report, since the newer request does its own.
void BotPlayer::launch(const Launch& request) {
    const std::uint64_t generation = request.generation;
    std::optional<std::filesystem::path> executable;
    try {
        executable = selector_.selected();
        // Nothing is selected before initialize() has run, so it is run here on demand and the
        // selection read again. If there is still none, the command falls back to the bare name
        // `ffmpeg`.
        if (!executable) {
            initialize();
            executable = selector_.selected();
        }
    } catch (const std::exception&) {
        fail_launch(generation, executable);
        return;
    }
    media::StreamRecord stream;
    std::vector<std::string> command;
    bool piped = false;
    std::optional<Json> item;
    {
        std::lock_guard lock(lock_);
        // Stream, position and item are copied under this one lock, so the command cannot mix the
        // offset of one item with the link of another.
        if (generation_ != generation || !current_ || closed_) return;
        stream = current_->stream;
        piped = should_pipe_stream(stream);
        command = ffmpeg_command(executable ? executable->string() : std::string("ffmpeg"), stream, position_, piped);
        report_input_info(command);
        item = current_->item;
        vlog::info("Iniciando FFmpeg no perfil %s: item=%s offset=%.3fs executável=%s stream=%s entrada=%s",
                   instance_name_, current_label_locked(), position_, executable ? executable->string() : "?",
                   safe_stream_label(stream.stream_url), piped ? "pipe" : "direta");
    }
    // The threads' lambdas below hold this pointer, which keeps the player alive until the last of
    // them has returned.
    auto self = shared_from_this();
    auto still_current = [self, generation] {
        std::lock_guard lock(self->lock_);
        return self->generation_ == generation && self->current_ != nullptr;
    };
    if (needs_youtube_signature_delay(stream)) {
        vlog::info("Validando stream direto do YouTube antes de abrir o FFmpeg para evitar 403 após assinatura.");
        // No child exists yet, so giving up here leaves nothing to clean up.
        if (!wait_for_youtube_direct_stream_ready(stream, still_current, options_.clock, options_.readiness)) return;
    }

    std::shared_ptr<util::Process> child;
    try {
        // With `piped` the feeder thread writes the media into FFmpeg's input; otherwise FFmpeg
        // opens the link itself and its input is null. Output carries the PCM for decode(), and
        // error the lines for log_errors().
        child = std::make_shared<util::Process>(util::ProcessSpec{
            .argv = command,
            .environment = playback::ffmpeg_environment(executable, options_.ffmpeg.getenv),
            .input = piped ? util::StreamMode::pipe : util::StreamMode::null,
            .output = util::StreamMode::pipe,
            .error = util::StreamMode::pipe,
            .niceness = FFMPEG_NICENESS,
            .output_pipe_size = DECODE_PIPE_BYTES});
    } catch (const std::exception&) {
        fail_launch(generation, executable);
        return;
    }

    auto run = std::make_shared<Run>();
    {
        std::lock_guard lock(lock_);
        // Spawning took time without the lock, so the request may be out of date by now. `child`
        // doubles as the answer: it is reset when the run is adopted, and still set after this
        // block when the process has to be stopped.
        if (generation_ != generation || !current_ || closed_) {
            // Lost the race against a newer request (or the close): this child never plays.
        } else {
            // `process_` and the run's generation are set together, because superseded_locked()
            // compares both.
            process_ = child;
            run->generation = generation;
            run->child = child;
            run->queue = std::make_shared<DecodeQueue>();
            run->executable = executable;
            run->stream = stream;
            child.reset();
        }
    }
    if (child) {
        stop_child(child);
        return;
    }
    // Reported before the run's threads exist, so `playing` can only follow it.
    if (request.report_preparing) report("preparing", item);
    // A direct run has no feeder, so three threads serve it instead of four. All of them share the
    // run, which lives as long as the last one needs it.
    if (piped)
        util::ThreadHandle::start("VelmoraBotHTTPPipe-" + instance_name_, [self, run] { self->feed(run); });
    util::ThreadHandle::start("VelmoraBotDecode-" + instance_name_, [self, run] { self->decode(run); });
    util::ThreadHandle::start("VelmoraBotFFmpegLog-" + instance_name_, [self, run] { self->log_errors(run); });
    util::ThreadHandle::start("VelmoraBotPCM-" + instance_name_, [self, run] { self->send_run(run); });
}

// The caller holds `lock_`. The child is compared as well as the number, so a run whose process
// was replaced counts as superseded even while the generation still matches.
bool BotPlayer::superseded_locked(const Run& run) const {
    return generation_ != run.generation || process_ != run.child;
}

bool BotPlayer::superseded(const Run& run) {
    std::lock_guard lock(lock_);
    return superseded_locked(run);
}

// A child that has already exited is left alone. A failure to stop one is logged and not thrown,
// so engine_turn() still gets to the remaining children and to the launch.
void BotPlayer::stop_child(const std::shared_ptr<util::Process>& child) {
    if (!child || child->try_wait()) return;
    try {
        child->terminate(std::chrono::milliseconds(1500));
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::warning, "Falha ao forçar encerramento do FFmpeg");
    }
}

// Ties the feeder to this run: it learns through the hooks whether the run still counts, gets a
// renewed link from refresh_pipe_stream(), and passes titles on. The hooks hold the run, so its
// child and stream stay valid while the feeder works.
void BotPlayer::feed(const std::shared_ptr<Run>& run) {
    FeedHooks hooks;
    hooks.active = [this, run] { return !superseded(*run); };
    hooks.renew = [this, run](std::uint64_t bytes, const std::string& reason) {
        return refresh_pipe_stream(run, bytes, reason);
    };
    // FFmpeg can exit with 0 when its input merely stops. The reason is therefore kept in
    // `input_end`, which decode() prefers to the exit status; without it a restart or a refused
    // address would look like a normal end.
    hooks.before_close = [run](const FeedResult& result) {
        if (result.end == FeedResult::End::restart_at_position) run->input_end = END_RESTART_AT_POSITION;
        if (result.end == FeedResult::End::private_address) run->input_end = END_PRIVATE_ADDRESS;
    };
    hooks.on_title = [this, run](const std::string& title) { on_stream_title(*run, title); };
    hooks.stop = stop_.get_token();
    hooks.clock = options_.clock;
    hooks.backoff_seconds = options_.reconnect_backoff_seconds;
    if (run->stream.hls)
        feed_hls_stream(*run->child, run->stream, hooks);
    else
        feed_http_stream(*run->child, run->stream, hooks);
}

// Stores the title under `now_playing` in the item, or removes that key when the title is empty,
// and then reports the changed item. A title from a superseded run is dropped.
void BotPlayer::on_stream_title(const Run& run, const std::string& title) {
    std::optional<Json> item;
    {
        std::lock_guard lock(lock_);
        if (superseded_locked(run) || !current_) return;
        // A copy: what others were handed of the item stays as it was.
        auto playing = std::make_shared<PlayingItem>(*current_);
        if (title.empty())
            playing->item.erase("now_playing");
        else
            playing->item["now_playing"] = title;
        current_ = playing;
        item = current_item_locked();
    }
    vlog::info("Transmissão ao vivo %s agora toca: %s", run.stream.title, title.empty() ? "(sem título)" : title);
    report("title", item);
}

// Gets a new record for the playing item while its run goes on. The refresher is called without
// the lock, so the result is accepted only if the run and the item are still the same afterwards.
// Nothing is returned without a refresher, after a failure, or when playback has moved on.
std::optional<media::StreamRecord> BotPlayer::refresh_pipe_stream(const std::shared_ptr<Run>& run,
                                                                  std::uint64_t bytes, const std::string& reason) {
    StoppableRefresher refresher;
    Json item;
    std::shared_ptr<PlayingItem> playing;
    {
        std::lock_guard lock(lock_);
        if (!refresher_ || (run && superseded_locked(*run)) || !current_) return std::nullopt;
        refresher = refresher_;
        item = current_->item;
        playing = current_;
    }
    media::StreamRecord fresh;
    try {
        fresh = refresher(item, stop_.get_token());
    } catch (const std::exception& error) {
        vlog::warning("Não foi possível renovar o stream durante o pipe HTTP do FFmpeg após %s byte(s): %s", bytes,
                      redact_secrets(error.what()));
        return std::nullopt;
    }
    std::lock_guard lock(lock_);
    if ((run && superseded_locked(*run)) || current_ != playing) return std::nullopt;
    current_->stream = fresh;
    // A known length in the new record wins, then the item's own number. With neither, the earlier
    // `duration_` stays, so a record without a length does not erase one that was known.
    if (fresh.duration > 0) {
        duration_ = fresh.duration;
    } else if (current_->item.contains("duration") && current_->item["duration"].is_number()) {
        duration_ = current_->item["duration"].get<double>();
    }
    // The list caches streams by position: without this, coming back to the item would find the
    // old link.
    list_.renew_current(fresh);
    vlog::info("Stream do pipe HTTP renovado em memória após %s byte(s): %s (%s)", bytes,
               safe_stream_label(fresh.stream_url), reason);
    return fresh;
}

// Keeps the newest ERROR_TAIL_LINES lines and drops the oldest first, so a run that prints errors
// without end uses bounded memory. These lines have their own mutex, apart from the player's lock.
void BotPlayer::Run::add_error_line(std::string line) {
    std::lock_guard lock(errors_mutex_);
    error_lines_.push_back(std::move(line));
    while (error_lines_.size() > ERROR_TAIL_LINES) error_lines_.pop_front();
}

// Oldest line first, with a line break only between lines: `a` and `b` give `a`, a break, `b`.
// Without errors the text is empty.
std::string BotPlayer::Run::error_tail() const {
    std::lock_guard lock(errors_mutex_);
    std::string tail;
    for (const auto& line : error_lines_) tail += (tail.empty() ? "" : "\n") + line;
    return tail;
}

void BotPlayer::Run::mark_errors_read() {
    {
        // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
        // then sleep on.
        std::lock_guard lock(errors_mutex_);
        errors_read_ = true;
    }
    errors_done_.notify_all();
}

// True at once when the errors were read already, false when `limit` passes first. The predicate
// absorbs spurious wake-ups.
bool BotPlayer::Run::wait_errors_read(std::chrono::milliseconds limit) {
    std::unique_lock lock(errors_mutex_);
    return errors_done_.wait_for(lock, limit, [&] { return errors_read_; });
}

// Moves PCM from FFmpeg's output into the run's queue in whole blocks, then adds an end marker
// with the code that tells how the run ended. A superseded run leaves without a marker, as nobody
// should act on its end.
void BotPlayer::decode(const std::shared_ptr<Run>& run) {
    // Nothing more comes once the decoder leaves: a sender still waiting for its start buffer goes on.
    struct CloseQueue {
        DecodeQueue& queue;
        ~CloseQueue() { queue.close(); }
    } close_queue{*run->queue};
    // Read a second of audio at a time, once the queue has room for all of it: with a pipe that holds more
    // than that, this thread and FFmpeg each wake about once a second in steady playback.
    std::vector<std::uint8_t> chunk(DECODE_CHUNK_BLOCKS * BLOCK_BYTES);
    std::size_t filled = 0;  // bytes in `chunk`, less than a block after every hand-over
    bool produced = false;
    // Waits in slices while the queue is full, and after each failed slice looks whether the run
    // is over. Without that look, a full queue that nobody empties would hold this thread forever.
    auto queue_entry = [&](const DecodeEntry& entry) {
        while (!run->queue->push(entry, DECODE_WAIT_SLICE))
            if (run->queue->closed() || superseded(*run)) return false;
        return true;
    };
    // True-peak bounds of the chunk's blocks, measured with the loudness while even loudness is on.
    std::vector<float> peaks(DECODE_CHUNK_BLOCKS);
    // Hands the first `blocks` whole blocks of `chunk` to the queue; false when the run ended meanwhile.
    auto hand_over = [&](std::size_t blocks) {
        // Left empty when even loudness is off. An empty span is passed on as it is below, because
        // subspan() with an offset past its size is undefined.
        std::span<const float> measured;
        if (normalize_.load(std::memory_order_relaxed)) {
            run->loudness.measure(std::span<const std::uint8_t>(chunk).first(blocks * BLOCK_BYTES),
                                  std::span(peaks).first(blocks), loudness_target_.load(std::memory_order_relaxed));
            measured = std::span<const float>(peaks).first(blocks);
        }
        std::size_t given = 0;
        // The queue may take only part of the blocks in one slice. With 50 blocks and 20 taken,
        // the next call starts at block 20, in the audio and in the peaks alike, so both stay
        // aligned.
        while (given < blocks) {
            given += run->queue->push_blocks(
                std::span<const std::uint8_t>(chunk).subspan(given * BLOCK_BYTES, (blocks - given) * BLOCK_BYTES),
                DECODE_WAIT_SLICE, measured.empty() ? measured : measured.subspan(given));
            if (given < blocks && (run->queue->closed() || superseded(*run))) return false;
        }
        return true;
    };
    // The child's output has ended, so its exit should follow shortly. A wait beyond 2 seconds
    // throws, which the handler below turns into code -1. A reason recorded by the feeder takes
    // precedence over the exit status.
    auto exit_code = [&]() -> int {
        auto status = run->child->wait(util::Deadline::after(std::chrono::seconds(2)));
        if (!status) throw std::runtime_error("FFmpeg não terminou em 2 s após o fim da saída");
        if (const int input_end = run->input_end; input_end != 0) return input_end;
        return end_code_of(*status);
    };
    try {
        while (true) {
            if (superseded(*run)) return;
            // A false answer is either a closed queue, which ends the thread, or a slice that ran
            // out, which goes round to the superseded check.
            if (!run->queue->wait_for_room(DECODE_CHUNK_BLOCKS, DECODE_WAIT_SLICE)) {
                if (run->queue->closed()) return;
                continue;
            }
            // Reads behind the bytes left over from the last round, so a block split between two
            // reads is put together again.
            auto read = run->child->read(util::Stream::output,
                                         std::span(reinterpret_cast<char*>(chunk.data()) + filled, chunk.size() - filled));
            if (read.status != util::IoStatus::ok) {
                if (filled == 0) {
                    if (superseded(*run)) return;
                    int code = exit_code();
                    if (!produced) {
                        // An exit of 0 without any audio would pass for a clean end. The nonzero
                        // code keeps it apart, since finish_or_recover() takes a zero code as
                        // possibly complete.
                        if (code == 0) code = -20;
                        std::lock_guard lock(lock_);
                        vlog::error("FFmpeg terminou sem produzir áudio PCM no perfil %s: item=%s geração=%s código=%s",
                                    instance_name_, current_label_locked(), run->generation, code);
                    }
                    queue_entry(EndMarker{code});
                    return;
                }
                // The last, short block: completed with silence.
                std::fill(chunk.begin() + static_cast<long>(filled), chunk.begin() + static_cast<long>(BLOCK_BYTES),
                          std::uint8_t{0});
                // Fewer than BLOCK_BYTES bytes were left, so it is exactly one block.
                if (!hand_over(1)) return;
                if (superseded(*run)) return;
                queue_entry(EndMarker{exit_code()});
                return;
            }
            if (!produced) {
                // The first audio shows that this executable works; that is noted once per run.
                produced = true;
                remember_ffmpeg_success(run->executable);
            }
            filled += read.size;
            // If a block had 100 bytes, 30 left over plus 190 read would make 220: two blocks go
            // out and 20 bytes move to the front for the next read.
            const std::size_t blocks = filled / BLOCK_BYTES;
            if (blocks == 0) continue;
            if (!hand_over(blocks)) return;
            const std::size_t whole = blocks * BLOCK_BYTES;
            std::memmove(chunk.data(), chunk.data() + whole, filled - whole);
            filled -= whole;
        }
    } catch (const std::exception&) {
        // Stopping the child can make a read or wait fail here. For a superseded run that is
        // expected, so it is neither logged nor shown to users.
        if (superseded(*run)) return;
        vlog::exception(vlog::Level::error, "Falha na decodificação de áudio");
        report_error("Falha ao decodificar o áudio da mídia atual.");
        // The sender still needs an end to act on, and the nonzero code marks it as a failure.
        queue_entry(EndMarker{-1});
    }
}

// Reads FFmpeg's error stream to its end. Errors go to the log and the run's tail, warnings to the
// debug log, and information lines serve only to find the input's length. The guard marks the
// errors as read on every way out, so wait_errors_read() does not sit out its limit for nothing.
void BotPlayer::log_errors(const std::shared_ptr<Run>& run) {
    struct MarkRead {
        Run& run;
        ~MarkRead() { run.mark_errors_read(); }
    } mark_read{*run};
    std::string line;
    bool duration_seen = false;  // the first length FFmpeg prints is the input's
    while (run->child->read_line(util::Stream::error, line) == util::IoStatus::ok) {
        // Secrets are removed before the line is parsed, so neither the log nor the stored tail
        // receives the raw text.
        const FfmpegLogLine parsed =
            parse_ffmpeg_log_line(redact_secrets(util::trim(util::sanitize_utf8(line))));
        const std::string text = util::trim(parsed.text);
        if (text.empty()) continue;
        if (parsed.level == FfmpegLogLine::Level::info) {
            if (duration_seen || text.find("Duration: ") == std::string::npos) continue;
            // Set before the length is parsed: if the first one is unreadable, a later length is
            // still not taken for the input's.
            duration_seen = true;
            if (const auto length = ffmpeg_input_duration(text)) {
                // Where the link gave no length, the input's own is the item's.
                std::lock_guard lock(lock_);
                if (!superseded_locked(*run) && duration_ <= 0) duration_ = *length;
            }
            continue;
        }
        if (parsed.level == FfmpegLogLine::Level::warning) {
            vlog::debug("FFmpeg geração %s: %s", run->generation, text);
            continue;
        }
        run->add_error_line(text);
        vlog::error("FFmpeg geração %s: %s", run->generation, text);
    }
}

// The caller holds `lock_`. Empty or non-text values count as absent, so title falls back to name
// and service to source. Title `A` with service `B` gives `A (B)`; without a service the brackets
// are left out.
std::string BotPlayer::current_label_locked() const {
    if (!current_) return "sem item atual";
    const Json& item = current_->item;
    auto text = [&](const char* key) {
        return item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : std::string();
    };
    std::string label = text("title");
    if (label.empty()) label = text("name");
    if (label.empty()) label = "item sem título";
    std::string service = text("service");
    if (service.empty()) service = text("source");
    if (!service.empty()) label += " (" + service + ")";
    return label;
}

}  // namespace velmora::playback
