// The send loop of one run: hands the decoded blocks to the audio sink at the pace of real time, with the
// volume applied, silence while FFmpeg is slow, and the pre-roll that fills TeamTalk's buffer first.
//
// Pacing uses absolute due times on the monotonic clock: the next due time is the previous one plus 20 ms,
// never "now plus 20 ms", so sleeping inaccuracy never accumulates. A loop that fell behind (a stalled
// machine) catches up back to back, at most MAX_CATCH_UP_BLOCKS, and then returns to the grid.
#include <thread>

#include "logging/logger.h"
#include "playback/bot_player.h"
#include "util/thread_handle.h"

namespace velmora::playback {

namespace {

using Steady = std::chrono::steady_clock;

const PcmBlock SILENCE_BLOCK{};

}  // namespace

void BotPlayer::sink_close_locked() {
    if (sink_closed_ || !sink_) return;
    sink_closed_ = true;
    try {
        sink_(std::nullopt, SAMPLE_RATE, CHANNELS, 0);
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::warning, "Falha ao encerrar a transmissão PCM no TeamTalk");
    }
}

void BotPlayer::send_loop(const std::shared_ptr<Run>& run) {
    // Whichever way the loop leaves, nobody takes blocks any more: the decoder stops waiting for room.
    struct CloseQueue {
        DecodeQueue& queue;
        ~CloseQueue() { queue.close(); }
    } close_queue{*run->queue};
    // Start buffer: half a second of audio, or what came within 2 s.
    const auto buffer_deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                     std::chrono::duration<double>(START_BUFFER_SECONDS));
    while (!run->child->try_wait() && run->queue->size() < static_cast<std::size_t>(START_BUFFER_BLOCKS) &&
           Steady::now() < buffer_deadline) {
        if (superseded(*run)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A superseded loop of an older run may still be leaving: one loop offers blocks at a time.
    std::unique_lock slot(send_slot_);
    const int live = ++live_send_loops_;
    int seen = max_live_send_loops_.load();
    while (live > seen && !max_live_send_loops_.compare_exchange_weak(seen, live)) {
    }
    struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
    } leave{live_send_loops_};

    if (run->queue->size() == 0) {
        std::lock_guard lock(lock_);
        vlog::warning("Reprodução iniciou sem buffer PCM no perfil %s: geração=%s processo_ativo=%s", instance_name_,
                      run->generation, process_ == run->child ? "sim" : "não");
    }

    int end_code = 0;
    long long sent = 0;
    long long silence_count = 0;
    int refusals = 0;
    bool playing_reported = false;
    bool restart_pacing = false;
    Steady::time_point due{};
    PcmBlock rendered{};
    std::optional<std::string> failure;
    try {
        while (true) {
            bool paused = false;
            {
                std::lock_guard lock(lock_);
                if (superseded_locked(*run)) return;
                paused = paused_;
                if (paused) sink_close_locked();
            }
            if (paused) {
                restart_pacing = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            auto entry = run->queue->pop(std::chrono::milliseconds(2));
            bool silent = false;
            const PcmBlock* block = nullptr;
            if (!entry) {
                if (run->child->try_wait()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                silent = true;
                block = &SILENCE_BLOCK;
                ++silence_count;
                if (silence_count == 1 || silence_count % 250 == 0)
                    vlog::debug("Fila PCM vazia; mantendo transmissão com silêncio (%s blocos)", silence_count);
            } else if (const auto* marker = std::get_if<EndMarker>(&*entry)) {
                end_code = marker->code;
                break;
            } else {
                block = &std::get<PcmBlock>(*entry);
                silence_count = 0;
            }

            bool has_sink = false;
            {
                std::lock_guard lock(lock_);
                has_sink = static_cast<bool>(sink_);
            }
            if (!has_sink) {
                vlog::error("Envio PCM abortado no perfil %s: nenhum destino de áudio TeamTalk configurado.",
                            instance_name_);
                failure = "Não foi possível enviar áudio ao TeamTalk.";
                end_code = -3;
                break;
            }

            // Offer until accepted; a pause holds the block.
            bool accepted = false;
            while (!accepted) {
                bool hold = false;
                {
                    std::lock_guard lock(lock_);
                    if (superseded_locked(*run)) return;
                    if (paused_) {
                        sink_close_locked();
                        hold = true;
                    } else {
                        rendered = *block;
                        apply_volume(rendered, fade_.next());
                        accepted = sink_(std::span<const std::uint8_t>(rendered), SAMPLE_RATE, CHANNELS,
                                         SAMPLES_PER_BLOCK);
                        if (accepted) sink_closed_ = false;
                    }
                }
                if (hold) {
                    restart_pacing = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                if (accepted) {
                    if (refusals > 0) {
                        vlog::info("Envio PCM voltou a ser aceito no perfil %s após %s recusa(s).", instance_name_,
                                   refusals);
                        refusals = 0;
                    }
                    break;
                }
                ++refusals;
                if (refusals == 1 || refusals % 500 == 0)
                    vlog::warning("SDK TeamTalk recusou bloco PCM no perfil %s: recusas_consecutivas=%s geração=%s",
                                  instance_name_, refusals, run->generation);
                if (refusals >= MAX_CONSECUTIVE_REFUSALS) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!accepted) {
                vlog::error("Envio PCM abortado no perfil %s: TeamTalk recusou %s blocos consecutivos.", instance_name_,
                            refusals);
                failure = "O TeamTalk recusou o envio de áudio do bot.";
                end_code = -2;
                break;
            }
            {
                std::lock_guard lock(lock_);
                if (superseded_locked(*run)) return;
                if (!silent) position_ += BLOCK_SECONDS;
            }

            ++sent;
            if (sent < TEAMTALK_PREROLL_BLOCKS) continue;
            if (!silent && !playing_reported) {
                playing_reported = true;
                std::optional<Json> item;
                {
                    std::lock_guard lock(lock_);
                    item = current_item_locked();
                }
                report("playing", item);
            }
            const auto now = Steady::now();
            if (sent == TEAMTALK_PREROLL_BLOCKS || restart_pacing) {
                due = now;
                restart_pacing = false;
            }
            due += BLOCK_DURATION;
            const auto behind = now - due;
            if (behind > MAX_CATCH_UP_BLOCKS * BLOCK_DURATION) {
                // Skip whole blocks of the grid so that at most MAX_CATCH_UP_BLOCKS remain to catch up.
                const auto skipped = (behind - MAX_CATCH_UP_BLOCKS * BLOCK_DURATION) / BLOCK_DURATION + 1;
                due += skipped * BLOCK_DURATION;
            }
            if (due > now) std::this_thread::sleep_until(due);
        }
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::error, "Falha no envio de áudio PCM ao TeamTalk");
        failure = "Falha ao enviar o áudio da mídia atual ao TeamTalk.";
        end_code = -1;
    }
    if (failure) report_error(*failure);

    std::shared_ptr<util::Process> child;
    {
        std::lock_guard lock(lock_);
        if (superseded_locked(*run)) return;
        child = take_child_locked();
    }
    terminate(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    bool follow = false;
    {
        std::lock_guard lock(lock_);
        follow = generation_ == run->generation && current_ != nullptr && !closed_;
    }
    if (follow) {
        auto self = shared_from_this();
        util::ThreadHandle::start("VelmoraBotAutoNext-" + instance_name_,
                                  [self, end_code] { self->finish_or_recover(end_code); });
    }
}

}  // namespace velmora::playback
