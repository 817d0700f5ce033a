// The sender of one run: hands the decoded blocks to the audio sink at the pace of real time, with the volume
// applied, silence while FFmpeg is slow, and the pre-roll that fills TeamTalk's buffer first.
//
// The run's own thread waits for the start buffer and then only for the end of the run: the blocks are offered by the
// process-wide pacer (pcm_pacer.h), one step per block, so a playing stream costs no wake-up of its own. The step state
// lives in a `SendJob`, touched only by the pacer's thread; what the run's thread must act on (sound is flowing, the
// run ended) crosses over under the job's own lock, so the state callback and what follows the end never run on the
// pacer. When the next block is due is the send grid's business (send_grid.h).
#include <condition_variable>
#include <string_view>
#include <thread>
#include <vector>

#include "listen/audio_tap.h"
#include "logging/logger.h"
#include "playback/bot_player.h"
#include "playback/loudness_leveler.h"
#include "playback/pcm_pacer.h"
#include "playback/send_grid.h"
#include "util/thread_handle.h"

namespace velmora::playback {

namespace {

using Steady = std::chrono::steady_clock;

const PcmBlock SILENCE_BLOCK{};

// How long a step waits before it looks again: for a block that may come any moment, or for a refused block to be
// offered again.
constexpr std::chrono::milliseconds RETRY_AFTER{2};

}  // namespace

struct BotPlayer::SendJob {
    explicit SendJob(std::shared_ptr<Run> of) : run(std::move(of)) {}

    std::shared_ptr<Run> run;

    // The pacer's side.
    long long sent = 0;
    long long silence_count = 0;
    int refusals = 0;
    bool playing_reported = false;
    SendGrid grid;
    std::optional<Steady::time_point> empty_since;  // the queue was found empty; silence follows after a wait
    bool refilling = false;                         // a live run ran dry: silence until its queue fills again
    bool holding = false;                           // `held` waits to be accepted
    bool held_silent = false;
    PcmBlock held{};
    BlockPeaks held_peaks;
    PcmBlock rendered{};
    LoudnessLeveler leveler;

    // Shared with the run's thread, under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    bool playing = false;             // report `playing`
    std::vector<vlog::Record> notes;  // log records, written by the run's thread under its own name
    bool done = false;
    bool quiet = false;  // superseded: end without a trace
    int end_code = 0;
    std::optional<std::string> failure;

    // The profile's journal picks records by the name of the thread that logs them: the pacer hands the records of
    // its steps to the run's thread, which writes them under the profile's name. (What the sink itself logs is
    // written on the pacer's thread; the logger must not block there.)
    template <typename... Args>
    void log(vlog::Level level, std::string_view format, const Args&... args) {
        note(level, vlog::format_message(format, args...), {});
    }
    void note(vlog::Level level, std::string message, std::string trace) {
        {
            std::lock_guard lock(mutex);
            notes.push_back({{}, level, {}, {}, std::move(message), std::move(trace)});
        }
        changed.notify_one();
    }
    void signal_playing() {
        {
            std::lock_guard lock(mutex);
            playing = true;
        }
        changed.notify_one();
    }
    std::nullopt_t finish(int code, std::optional<std::string> message, bool superseded = false) {
        {
            std::lock_guard lock(mutex);
            if (done) return std::nullopt;
            done = true;
            quiet = superseded;
            end_code = code;
            failure = std::move(message);
        }
        changed.notify_one();
        return std::nullopt;
    }
};

void BotPlayer::sink_close_locked(SendJob* job) {
    if (sink_closed_ || !sink_) return;
    sink_closed_ = true;
    try {
        sink_(std::nullopt, SAMPLE_RATE, CHANNELS, 0);
    } catch (const std::exception&) {
        constexpr const char* message = "Falha ao encerrar a transmissão PCM no TeamTalk";
        if (job)
            job->note(vlog::Level::warning, message, vlog::describe_current_exception());
        else
            vlog::exception(vlog::Level::warning, message);
    }
}

std::optional<Steady::time_point> BotPlayer::send_step(SendJob& job, Steady::time_point now) {
    const Run& run = *job.run;
    // A control operation holds the lock only briefly; other streams on the pacer must not wait for it.
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) return now + std::chrono::milliseconds(1);
    if (superseded_locked(run)) return job.finish(0, std::nullopt, true);
    if (paused_) {
        // One sink close per pause; the held block (if any) waits, and pacing restarts on resume.
        sink_close_locked(&job);
        job.grid.restart();
        return PcmPacer::nearest_tick(now + BLOCK_DURATION);
    }
    if (!job.holding) {
        std::optional<EndMarker> end;
        // A live transmission that ran dry stays silent until half a second is queued again (or its end is): one
        // that trickles in would otherwise play in stutters, a block of sound between two silences.
        const bool refilling = job.refilling && !run.queue->holds(static_cast<std::size_t>(START_BUFFER_BLOCKS));
        if (refilling || !run.queue->try_pop_into(job.held, end, &job.held_peaks)) {
            if (!refilling) {
                // The end marker is on its way.
                if (run.child->try_wait()) return now + RETRY_AFTER;
                // A block may be about to come: silence only after a short wait.
                if (!job.empty_since) job.empty_since = now;
                if (now - *job.empty_since < RETRY_AFTER) return *job.empty_since + RETRY_AFTER;
                job.refilling = run.stream.live;
            }
            job.held = SILENCE_BLOCK;
            job.held_peaks = {0, -1};
            job.held_silent = true;
            ++job.silence_count;
            if (job.silence_count == 1 || job.silence_count % 250 == 0)
                job.log(vlog::Level::debug, "Fila PCM vazia; mantendo transmissão com silêncio (%s blocos)",
                        job.silence_count);
        } else if (end) {
            return job.finish(end->code, std::nullopt);
        } else {
            job.held_silent = false;
            job.silence_count = 0;
            job.refilling = false;
        }
        job.empty_since.reset();
        job.holding = true;
    }
    if (!sink_) {
        job.log(vlog::Level::error,
                "Envio PCM abortado no perfil %s: nenhum destino de áudio TeamTalk "
                "configurado.",
                instance_name_);
        return job.finish(-3, "Não foi possível enviar áudio ao TeamTalk.");
    }

    // Every offer, refused ones included, advances the fade by one step. The held block stays as decoded,
    // for the next offer after a refusal; at full volume and without a loudness correction it goes out as it is.
    const double volume = fade_.next();
    std::span<const std::uint8_t> offered(job.held);
    const bool normalize = normalize_.load(std::memory_order_relaxed);
    const bool leveling = job.leveler.active(normalize);
    if (leveling) {
        job.leveler.render(job.held, job.rendered,
                           {.enabled = normalize,
                            .target_lufs = loudness_target_.load(std::memory_order_relaxed),
                            .measured_lufs = run.loudness.loudness(),
                            .volume_gain = volume_gain(volume),
                            .peak = job.held_peaks.peak,
                            .next_peak = job.held_peaks.next});
        offered = job.rendered;
    } else if (volume != 100.0) {
        apply_volume(job.held, job.rendered, volume);
        offered = job.rendered;
    }
    if (!sink_(offered, SAMPLE_RATE, CHANNELS, SAMPLES_PER_BLOCK)) {
        ++job.refusals;
        if (job.refusals == 1 || job.refusals % 500 == 0)
            job.log(vlog::Level::warning,
                    "SDK TeamTalk recusou bloco PCM no perfil %s: "
                    "recusas_consecutivas=%s geração=%s",
                    instance_name_, job.refusals, run.generation);
        if (job.refusals >= MAX_CONSECUTIVE_REFUSALS) {
            job.log(vlog::Level::error,
                    "Envio PCM abortado no perfil %s: TeamTalk recusou %s blocos "
                    "consecutivos.",
                    instance_name_, job.refusals);
            return job.finish(-2, "O TeamTalk recusou o envio de áudio do bot.");
        }
        return now + RETRY_AFTER;
    }
    if (tap_) tap_->offer(offered);
    sink_closed_ = false;
    job.holding = false;
    if (leveling) job.leveler.commit();
    if (job.refusals > 0) {
        job.log(vlog::Level::info, "Envio PCM voltou a ser aceito no perfil %s após %s recusa(s).", instance_name_,
                job.refusals);
        job.refusals = 0;
    }
    if (!job.held_silent) position_ += BLOCK_SECONDS;
    lock.unlock();

    // The first blocks fill TeamTalk's buffer back to back; from then on one block is due per tick.
    ++job.sent;
    if (job.sent < TEAMTALK_PREROLL_BLOCKS) return now;
    if (!job.held_silent && !job.playing_reported) {
        job.playing_reported = true;
        job.signal_playing();
    }
    return job.grid.after_block(now);
}

void BotPlayer::send_run(const std::shared_ptr<Run>& run) {
    // Whichever way the sender leaves, nobody takes blocks any more: the decoder stops waiting for room.
    struct CloseQueue {
        DecodeQueue& queue;
        ~CloseQueue() { queue.close(); }
    } close_queue{*run->queue};
    // Start buffer: half a second of audio, the whole of a shorter run, or what came within 2 s. The decoder
    // closes the queue when it leaves (a superseded run), which ends the wait at once.
    const bool look_ahead = normalize_.load(std::memory_order_relaxed) && !run->stream.live;
    run->queue->wait_filled(static_cast<std::size_t>(look_ahead ? LOUDNESS_LOOKAHEAD_BLOCKS : START_BUFFER_BLOCKS),
                            Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                std::chrono::duration<double>(START_BUFFER_SECONDS)));
    if (superseded(*run)) return;
    // A superseded sender of an older run may still be leaving: one sender offers blocks at a time.
    std::unique_lock slot(send_slot_);
    const int live = ++live_senders_;
    int seen = max_live_senders_.load();
    while (live > seen && !max_live_senders_.compare_exchange_weak(seen, live)) {
    }
    struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
    } leave{live_senders_};

    if (run->queue->size() == 0) {
        std::lock_guard lock(lock_);
        vlog::warning(
            "Reprodução iniciou sem buffer PCM no perfil %s: geração=%s "
            "processo_ativo=%s",
            instance_name_, run->generation, process_ == run->child ? "sim" : "não");
    }

    auto job = std::make_shared<SendJob>(run);
    {
        // Ends the job quietly if the pacer drops the step unfinished (the process is ending).
        struct Release {
            explicit Release(std::shared_ptr<SendJob> of) : job(std::move(of)) {}
            Release(const Release&) = delete;
            Release& operator=(const Release&) = delete;
            ~Release() { job->finish(0, std::nullopt, true); }
            std::shared_ptr<SendJob> job;
        };
        auto release = std::make_shared<Release>(job);
        auto self = shared_from_this();
        PcmPacer::shared().add([self, release](Steady::time_point now) -> std::optional<Steady::time_point> {
            SendJob& state = *release->job;
            try {
                return self->send_step(state, now);
            } catch (const std::exception&) {
                state.note(vlog::Level::error, "Falha no envio de áudio PCM ao TeamTalk",
                           vlog::describe_current_exception());
                return state.finish(-1, "Falha ao enviar o áudio da mídia atual ao TeamTalk.");
            }
        }, instance_name_);
    }
    {
        std::unique_lock wait(job->mutex);
        while (true) {
            job->changed.wait(wait, [&] { return job->playing || job->done || !job->notes.empty(); });
            const auto notes = std::exchange(job->notes, {});
            const bool playing = std::exchange(job->playing, false);
            const bool done = job->done;
            wait.unlock();
            for (const auto& note : notes) vlog::emit(note.level, note.message, note.trace);
            if (playing) {
                std::optional<Json> item;
                {
                    std::lock_guard lock(lock_);
                    item = current_item_locked();
                }
                report("playing", item);
            }
            if (done) break;
            wait.lock();
        }
    }
    if (job->quiet) return;
    const int end_code = job->end_code;
    if (job->failure) report_error(*job->failure);

    std::shared_ptr<util::Process> child;
    {
        std::lock_guard lock(lock_);
        if (superseded_locked(*run)) return;
        child = std::exchange(process_, nullptr);
    }
    stop_child(child);
    // The recovery reads FFmpeg's last error lines: let their reader reach the end of them first.
    run->wait_errors_read(std::chrono::milliseconds(500));
    bool follow = false;
    {
        std::lock_guard lock(lock_);
        follow = generation_ == run->generation && current_ != nullptr && !closed_;
    }
    if (follow) {
        auto self = shared_from_this();
        util::ThreadHandle::start("VelmoraBotAutoNext-" + instance_name_, [self, end_code, tail = run->error_tail()] {
            self->finish_or_recover(end_code, tail);
        });
    }
}

}  // namespace velmora::playback
