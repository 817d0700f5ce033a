// What follows the end of a run: recovery of early ends, repeat, the list, the users' play queue; and the
// moves through the list with their prefetching.
#include <algorithm>

#include "logging/logger.h"
#include "media/link_guard.h"
#include "playback/bot_player.h"
#include "playback/ffmpeg_command.h"
#include "playback/stream_rules.h"

namespace velmora::playback {

// Decides what follows a run from its end code and from how much of the item was left. Special
// codes come first, then a complete end, then the retry limit. What remains is recovered in order
// of cost: another FFmpeg build, the same link after a wait, and last a renewed link. Each step
// that changes state checks that `playing` is still the current item, since the waits and the
// renewal run unlocked.
void BotPlayer::finish_or_recover(int end_code, const std::string& tail) {
    double position = 0, duration = 0;
    std::shared_ptr<PlayingItem> playing;
    int used = 0;
    {
        std::lock_guard lock(lock_);
        position = position_;
        duration = duration_;
        playing = current_;
        used = early_end_retries_;
    }
    if (!playing) return;
    // The tolerance is 1% of the length but at least 2 seconds. For 300 s it is 3 s: an end at 298
    // s is complete, one at 296 s premature. For 60 s it is 2 s. Without a known length only the
    // code decides.
    const bool premature =
        end_code != 0 || (duration > 0 && std::max(0.0, duration - position) > std::max(2.0, duration * 0.01));
    const std::string tail_field = tail.empty() ? std::string() : "; últimos erros do FFmpeg:\n" + tail;
    const std::stop_token stop = stop_.get_token();
    // Starts the same item again where it was heard last, unless it was replaced meanwhile or a reconnect
    // suspended it (the rejoin starts it then).
    auto restart = [&] {
        // Remembers the outcome so that the engine is woken after the lock is released, and only
        // if a run was really requested.
        bool requested = false;
        {
            std::lock_guard lock(lock_);
            if (current_ == playing && !closed_ && !run_suspended_) {
                paused_ = false;
                request_run_locked(audible_position_locked(), false);
                requested = true;
            }
        }
        if (requested) post_engine();
    };
    // Ends the item at once, without a retry or a renewal.
    if (end_code == END_PRIVATE_ADDRESS) {
        vlog::warning("Reprodução recusada: o link levou a um endereço local ou de rede privada");
        stop_with_error(playing, media::PRIVATE_LINK_REFUSED);
        return;
    }
    if (end_code == END_RESTART_AT_POSITION) {
        // The renewed stream is already the item's: only the position carries over. Counted like an early
        // end, so a source that changes its file at every renewal cannot restart forever.
        if (used >= MAX_EARLY_END_RETRIES) {
            stop_with_error(playing, "A reprodução foi interrompida antes do fim após várias tentativas de recuperação.");
            return;
        }
        {
            std::lock_guard lock(lock_);
            if (current_ != playing) return;
            early_end_retries_ = used + 1;
        }
        vlog::info("Recomeçando o item em %.3fs no stream renovado", position);
        restart();
        return;
    }
    if (!premature) {
        {
            std::lock_guard lock(lock_);
            // A complete end gives the retries back, so what plays next does not inherit the
            // trouble of this item.
            early_end_retries_ = 0;
        }
        advance_after_end();
        return;
    }
    if (used >= MAX_EARLY_END_RETRIES) {
        vlog::error("Reprodução interrompida após %s tentativas em %.3fs/%.3fs (código %s)%s", used, position, duration,
                    end_code, tail_field);
        stop_with_error(playing, "A reprodução foi interrompida antes do fim após várias tentativas de recuperação.");
        return;
    }
    {
        std::lock_guard lock(lock_);
        if (current_ != playing) return;
        // Counted before any of the recoveries below is tried, so each of them uses up one attempt
        // and they cannot take turns forever.
        early_end_retries_ = used + 1;
    }
    vlog::warning("Fluxo terminou antes do esperado em %.3fs/%.3fs (código %s); tentativa %s/%s%s", position, duration,
                  end_code, used + 1, MAX_EARLY_END_RETRIES, tail_field);
    // The selector is asked for another build only when the crash is blamed on this one. A new
    // build needs neither a wait nor a new link, so the item restarts immediately.
    if (crash_blames_the_build(end_code, position) && selector_.try_next_after_crash()) {
        restart();
        return;
    }
    if (looks_like_youtube_early_403(tail, position, playing->stream)) {
        const double wait = youtube_early_403_wait_seconds(used);
        vlog::warning("FFmpeg recebeu 403 logo após abrir URL direta do YouTube; aguardando %.1fs e tentando a mesma "
                      "URL antes de renovar o stream.",
                      wait);
        // The sleep answers false when the player is being stopped, and then nothing restarts. The
        // link is kept, so no renewal is spent on this attempt.
        if (options_.clock->sleep_for(util::Clock::seconds(wait), stop)) restart();
        return;
    }
    if (!options_.clock->sleep_for(util::Clock::seconds(early_end_renewal_delay_seconds(used)), stop)) return;
    // A failed renewal is handled inside and does not throw: the restart then tries the old link
    // again, within the same retry limit.
    renew_after_early_end(playing);
    restart();
}

// Replaces the playing item's stream through the refresher, which runs without the lock. The
// result is dropped if another item has taken over meanwhile. Without a refresher the stream stays
// as it is.
void BotPlayer::renew_after_early_end(const std::shared_ptr<PlayingItem>& playing) {
    StoppableRefresher refresher;
    {
        std::lock_guard lock(lock_);
        if (current_ != playing || closed_) return;
        refresher = refresher_;
    }
    if (!refresher) return;
    try {
        media::StreamRecord fresh = refresher(playing->item, stop_.get_token());
        std::lock_guard lock(lock_);
        if (current_ == playing) {
            current_->stream = fresh;
            // Same order as in refresh_pipe_stream(): the new record's length, then the item's
            // own, otherwise the known length stays.
            if (fresh.duration > 0) {
                duration_ = fresh.duration;
            } else if (const double own = item_number(current_->item, "duration"); own > 0) {
                duration_ = own;
            }
            list_.renew_current(fresh);
            vlog::info("Stream renovado após encerramento prematuro");
        }
    } catch (const std::exception&) {
        // During a stop the refresher may fail just because it was told to give up, so that is not
        // reported as an error.
        if (stop_.stop_requested()) return;
        vlog::exception(vlog::Level::warning, "Não foi possível renovar o stream após encerramento prematuro");
        {
            // The old record's length is what failed to play out: the item's own is the better guess.
            std::lock_guard lock(lock_);
            if (current_ == playing) {
                if (const double own = item_number(current_->item, "duration"); own > 0) duration_ = own;
            }
        }
        report_error("Não foi possível renovar o fluxo da mídia interrompida.");
    }
}

// Ends playback without an error message. The generation must match too: the same item may have
// been started again since the caller looked, and that newer run must go on.
void BotPlayer::stop_quietly(const std::shared_ptr<PlayingItem>& finished, std::uint64_t generation) {
    {
        std::lock_guard lock(lock_);
        if (generation_ != generation || current_ != finished || !current_) return;
        current_.reset();
        sink_close_locked();
    }
    report("stopped", std::nullopt);
}

// Ends playback with a message for the users, provided `finished` is still the current item.
// Unlike stop_quietly() it raises the generation, so a launch or run that is still under way finds
// itself superseded.
void BotPlayer::stop_with_error(const std::shared_ptr<PlayingItem>& finished, const std::string& message) {
    {
        std::lock_guard lock(lock_);
        if (current_ != finished || !current_) return;
        ++generation_;
        current_.reset();
        sink_close_locked();
    }
    report_error(message);
    report("stopped", std::nullopt);
}

// Chooses what follows a complete end, from settings and list state copied under one lock. For a
// list that did not come from a collection, the users' queue goes before the remaining items; for
// a collection it waits until the list has no next item. Where nothing follows, playback stops
// quietly.
void BotPlayer::advance_after_end() {
    std::shared_ptr<PlayingItem> finished;
    std::uint64_t generation = 0;
    bool continuous = true, repeat = false, same_video = true, from_list = false, auto_continue = true,
         known_collection = false;
    {
        std::lock_guard lock(lock_);
        finished = current_;
        generation = generation_;
        continuous = settings_.boolean("continuous_playback", true);
        repeat = settings_.boolean("repeat_collection", false);
        same_video = settings_.text("repeat_individual_mode", "same_video") == "same_video";
        // A list of one item does not count as a list here, so the repeat mode for single items
        // applies to it.
        from_list = list_.size() > 1;
        auto_continue = list_.auto_continue();
        known_collection = list_.collection().has_value();
    }
    try {
        // A live transmission that ended is over: neither repeated nor followed by the rest of its list; only
        // what users queued themselves comes next.
        if (finished && finished->stream.live) {
            if (!play_queued_item()) stop_quietly(finished, generation);
            return;
        }
        if (!continuous) return stop_quietly(finished, generation);
        if (from_list && !known_collection && play_queued_item()) return;
        if (from_list && !auto_continue) return stop_quietly(finished, generation);
        // Plays the same item again with the record it already has, without asking the resolver.
        // In another repeat mode a list of one goes through move_by(): from index 0, step +1 gives
        // 1, which wraps to 0.
        if (repeat && !from_list && same_video && finished) {
            play(finished->item, finished->stream, true);
            return;
        }
        if (stop_.stop_requested()) return;
        // Any other answer means that the list has nothing further, and the queue gets its turn. A
        // next item that cannot be opened throws instead and ends in the handler below.
        if (move_by(+1).answer != ControlAnswer::moved) {
            if (play_queued_item()) return;
            stop_quietly(finished, generation);
        }
    } catch (const std::exception&) {
        if (stop_.stop_requested()) return;
        vlog::exception(vlog::Level::error, "Não foi possível avançar para o próximo item no perfil %s", instance_name_);
        // What was asked for cannot play: nothing plays, and users hear why.
        stop_with_error(finished, "Não foi possível abrir o próximo item da lista.");
    }
}

// True when a queued item was started. A missing provider, an empty identity, an empty queue and a
// failing provider all give false, so the caller can go on with its other choices. An exception
// from play() is not caught here and reaches the caller.
bool BotPlayer::play_queued_item() {
    QueueProvider provider;
    std::string identity;
    {
        std::lock_guard lock(lock_);
        provider = queue_provider_;
        identity = list_.queue_identity();
    }
    if (!provider || identity.empty()) return false;
    std::optional<std::pair<Json, media::StreamRecord>> queued;
    try {
        queued = provider(identity);
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::warning, "Não foi possível obter próximo item da fila");
        return false;
    }
    if (!queued) return false;
    play(queued->first, queued->second, true);
    return true;
}

// Finds the target under the lock, resolves its stream without it, and only then moves the
// position: if stream_for() throws, the index stays where it was.
MoveAnswer BotPlayer::move_by(int step) {
    const ControlAnswer none = step > 0 ? ControlAnswer::no_next_track : ControlAnswer::no_previous_track;
    int target = 0;
    {
        std::lock_guard lock(lock_);
        if (!current_) return {ControlAnswer::nothing_playing, {}};
        const std::optional<int> found =
            list_.target(step, settings_.boolean("repeat_collection", false), settings_.boolean("shuffle", false));
        if (!found) return {none, {}};
        target = *found;
    }
    media::StreamRecord stream = stream_for(target);
    Json item;
    {
        std::lock_guard lock(lock_);
        // The list may have been cleared or replaced by a shorter one while the stream was
        // resolved, and item() throws for an index out of range.
        if (!list_.contains(target)) return {none, {}};
        list_.move_to(target);
        item = list_.item(target);
    }
    play(item, stream, true);
    // Comes after the move, because the item to prepare is the one behind the new position.
    prefetch_next();
    return {ControlAnswer::moved, item};
}

MoveAnswer BotPlayer::next() {
    // The move may have to resolve a stream on the calling thread, which can take a while.
    // advance_after_end() calls move_by() directly and skips this check.
    assert_may_wait("next");
    return move_by(+1);
}

MoveAnswer BotPlayer::previous() {
    assert_may_wait("previous");
    return move_by(-1);
}

// Uses the stream resolved ahead if there is one; otherwise calls the resolver on this thread,
// outside the lock. A missing item or resolver throws PlaybackError, and what the resolver throws
// passes through.
media::StreamRecord BotPlayer::stream_for(int index) {
    Resolver resolver;
    Json item;
    {
        std::lock_guard lock(lock_);
        if (auto found = list_.prefetched(index)) return *found;
        if (!list_.contains(index)) throw PlaybackError("Não foi possível abrir este item da lista.");
        resolver = list_.resolver();
        item = list_.item(index);
    }
    if (!resolver) throw PlaybackError("Não foi possível abrir este item da lista.");
    return resolver(item);
}

// Resolves the next item's stream in the pool after a delay, so that a later move finds it ready.
// The job carries copies of the resolver and the item and needs the list again only to store the
// result.
void BotPlayer::prefetch_next() {
    std::uint64_t generation = 0;
    int index = 0;
    Resolver resolver;
    Json item;
    {
        std::lock_guard lock(lock_);
        // Raised even if nothing is left to prefetch: a job that is still waiting for an earlier
        // position then drops out.
        generation = ++prefetch_generation_;
        const std::optional<int> next = list_.next_to_prefetch();
        if (!next) return;
        index = *next;
        resolver = list_.resolver();
        item = list_.item(index);
    }
    // A weak pointer, so a job waiting out its delay does not keep a discarded player alive.
    std::weak_ptr<BotPlayer> weak = weak_from_this();
    const double delay = prefetch_delay_;
    auto clock = options_.clock;
    prefetch_pool_->submit([weak, generation, index, resolver, item, delay, clock](std::stop_token stop) {
        if (!clock->sleep_for(util::Clock::seconds(delay), stop)) return;
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->lock_);
            // Checked after the delay and before the costly call: an outdated job, a pause or an
            // ended playback makes the resolving pointless.
            if (self->prefetch_generation_ != generation || self->paused_ || !self->current_) return;
        }
        if (stop.stop_requested()) return;
        try {
            media::StreamRecord stream = resolver(item);
            std::lock_guard lock(self->lock_);
            if (self->prefetch_generation_ != generation || !self->list_.contains(index)) return;
            // A shuffle can put another item at this index while the resolver works. Comparing the
            // links keeps a stream from being stored under the wrong item.
            if (self->list_.item(index).value("url", Json()) != item.value("url", Json())) return;
            self->list_.remember(index, std::move(stream));
        } catch (const std::exception& error) {
            // Only the head start is lost: stream_for() resolves the item when its turn comes.
            vlog::debug("Não foi possível antecipar o próximo stream: %s", redact_secrets(error.what()));
        }
    });
}

}  // namespace velmora::playback
