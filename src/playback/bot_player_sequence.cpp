// What follows the end of a run: recovery of early ends, repeat, the list, the users' play queue; and the
// moves through the list with their prefetching.
#include <algorithm>

#include "logging/logger.h"
#include "playback/bot_player.h"
#include "playback/ffmpeg_command.h"

namespace velmora::playback {

namespace {

std::string title_of(const Json& item) {
    if (item.is_object() && item.contains("title") && item["title"].is_string() &&
        !item["title"].get<std::string>().empty())
        return item["title"].get<std::string>();
    return "Sem título";
}

}  // namespace

// Runs after a run ended and sorts the end into normal or premature. A normal end goes on to
// advance_after_end. A premature one is tried again at the audible position, at most
// MAX_EARLY_END_RETRIES times in a row, through one of three ways: another FFmpeg, a longer wait
// with the same URL, or a renewed stream. What it needs is copied under the lock first, since the
// waits and the refresher run without it.
void BotPlayer::finish_or_recover(int end_code) {
    double position = 0, duration = 0;
    std::shared_ptr<PlayingItem> playing;
    int used = 0;
    std::string tail;
    {
        std::lock_guard lock(lock_);
        position = position_;
        duration = duration_;
        playing = current_;
        used = early_end_retries_;
        if (auto found = error_tails_.find(generation_); found != error_tails_.end())
            for (const auto& line : found->second) tail += (tail.empty() ? "" : "\n") + line;
    }
    if (!playing) return;
    // An end code of 0 still counts as premature when more than 2 s or 1 % of the duration is
    // missing, whichever is greater. Of a 600 s item, 6 s may be missing: an end at 595 s is
    // normal, one at 593 s is not. With an unknown duration (0) only the end code decides.
    const bool premature =
        end_code != 0 || (duration > 0 && std::max(0.0, duration - position) > std::max(2.0, duration * 0.01));
    const std::string tail_field = tail.empty() ? std::string() : "; últimos erros do FFmpeg:\n" + tail;
    auto still_playing = [&] {
        std::lock_guard lock(lock_);
        return current_ == playing && !closed_;
    };
    // The item is checked again here because a control may have replaced it, or the player may
    // have closed, during a wait or a refresher call. start_run is called after the lock was
    // released.
    auto restart = [&] {
        double from = 0;
        {
            std::lock_guard lock(lock_);
            if (current_ != playing || closed_) return;
            from = audible_position_locked();
        }
        start_run(from, false);
    };
    if (!premature) {
        {
            std::lock_guard lock(lock_);
            // Only consecutive early ends count: an item that reaches its end gives the next one
            // its full number of retries.
            early_end_retries_ = 0;
        }
        advance_after_end();
        return;
    }
    if (used >= MAX_EARLY_END_RETRIES) {
        vlog::error("Reprodução interrompida após %s tentativas em %.3fs/%.3fs (código %s)%s", used, position, duration,
                    end_code, tail_field);
        {
            std::lock_guard lock(lock_);
            if (current_ != playing) return;
            // The newer generation makes threads that still belong to the failed run end on their
            // own. The two reports follow once the lock is released, because callbacks must not
            // run under it.
            ++generation_;
            current_.reset();
            sink_close_locked();
        }
        report_error("A reprodução foi interrompida antes do fim após várias tentativas de recuperação.");
        report("stopped", std::nullopt);
        return;
    }
    {
        std::lock_guard lock(lock_);
        if (current_ != playing) return;
        early_end_retries_ = used + 1;
    }
    vlog::warning("Fluxo terminou antes do esperado em %.3fs/%.3fs (código %s); tentativa %s/%s%s", position, duration,
                  end_code, used + 1, MAX_EARLY_END_RETRIES, tail_field);
    // The order of the tests matters: the selector moves on to another FFmpeg only for a crash
    // within the first second. This retry needs neither a wait nor a renewed stream, as the
    // executable is what changes.
    if (is_crash_end_code(end_code) && position < 1.0 && selector_.try_next_after_crash()) {
        restart();
        return;
    }
    if (looks_like_youtube_early_403(tail, position)) {
        // The wait grows with the retries already used: 8 s, 10 s, then 12 s. A fourth early end
        // never gets here, as the limit above has already ended playback.
        const double wait = std::min(12.0, 8.0 + 2.0 * used);
        vlog::warning("FFmpeg recebeu 403 logo após abrir URL direta do YouTube; aguardando %.1fs e tentando a mesma "
                      "URL antes de renovar o stream.",
                      wait);
        options_.clock->sleep_for(util::Clock::seconds(wait), {});
        if (still_playing()) restart();
        return;
    }
    // Short pauses of 0.25, 0.5 and 0.75 s for the first, second and third retry.
    options_.clock->sleep_for(util::Clock::seconds(std::min(1.5, 0.25 * (used + 1))), {});
    StreamRefresher refresher;
    {
        std::lock_guard lock(lock_);
        refresher = refresher_;
    }
    if (refresher) {
        try {
            media::StreamRecord fresh = refresher(playing->item);
            std::lock_guard lock(lock_);
            // The refresher ran without the lock, so its result is dropped if another item became
            // current meanwhile. The list's stored stream is replaced too, or a later move to this
            // index would open the old URL again.
            if (current_ == playing) {
                current_->stream = fresh;
                if (fresh.duration > 0) duration_ = fresh.duration;
                if (item_index_ >= 0) prefetched_[item_index_] = fresh;
                vlog::info("Stream renovado após encerramento prematuro");
            }
        } catch (const std::exception&) {
            vlog::exception(vlog::Level::warning, "Não foi possível renovar o stream após encerramento prematuro");
            // A failed renewal does not end playback: the restart below tries the stream the item
            // already has, and the retry limit bounds how often that happens.
            report_error("Não foi possível renovar o fluxo da mídia interrompida.");
        }
    }
    if (still_playing()) restart();
}

// Ends playback only if nothing has changed since the caller took its snapshot: a newer generation
// or another item means a control has already started something else. The test for an empty
// current_ covers a null `finished`, which would otherwise compare equal and report a second stop.
void BotPlayer::stop_quietly(const std::shared_ptr<PlayingItem>& finished, std::uint64_t generation) {
    {
        std::lock_guard lock(lock_);
        if (generation_ != generation || current_ != finished || !current_) return;
        current_.reset();
        sink_close_locked();
    }
    report("stopped", std::nullopt);
}

// Chooses what follows a normal end, in this order: stop if continuous playback is off; the users'
// queue, ahead of a list with no known collection; stop if the list must not continue by itself;
// repeat of a single item; the next list item; the queue once more; stop. A list of one item
// counts as a single item.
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
        from_list = items_.size() > 1;
        auto_continue = items_auto_continue_;
        known_collection = source_collection_.has_value();
    }
    try {
        if (!continuous) return stop_quietly(finished, generation);
        if (from_list && !known_collection && play_queued_item()) return;
        if (from_list && !auto_continue) return stop_quietly(finished, generation);
        if (repeat && !from_list && same_video && finished) {
            play(finished->item, finished->stream, true);
            return;
        }
        // The answer is recognised by its text, so this sentence must stay identical to the one
        // next() returns at the end of the list.
        if (next() == "Não há próxima faixa.") {
            if (play_queued_item()) return;
            stop_quietly(finished, generation);
        }
    } catch (const std::exception&) {
        vlog::exception(vlog::Level::error, "Não foi possível avançar para o próximo item no perfil %s", instance_name_);
    }
}

// Returns true only if a queued item was handed to play. No provider, no identity, an empty queue
// and a provider that throws all give false, so the caller goes on with its next choice. The
// provider is called without the lock.
bool BotPlayer::play_queued_item() {
    QueueProvider provider;
    std::string identity;
    {
        std::lock_guard lock(lock_);
        provider = queue_provider_;
        identity = queue_identity_;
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

std::string BotPlayer::next() {
    int target = 0;
    {
        std::lock_guard lock(lock_);
        if (!current_) return "Nada está tocando.";
        if (items_.empty() || item_index_ < 0) return "Não há próxima faixa.";
        target = item_index_ + 1;
        // From the last of three items (index 2) the target is 3, past the end: with repeat on it
        // wraps to 0, otherwise the list is over.
        if (target >= static_cast<int>(items_.size())) {
            if (!settings_.boolean("repeat_collection", false)) return "Não há próxima faixa.";
            target = 0;
            if (settings_.boolean("shuffle", false) && items_.size() > 1) {
                std::shuffle(items_.begin(), items_.end(), random_);
                // Prefetched streams are stored by index, and after the shuffle an index stands
                // for another item.
                prefetched_.clear();
            }
        }
    }
    return move_to(target, true);
}

// Never wraps: at index 0 it refuses, even with repeat on.
std::string BotPlayer::previous() {
    int target = 0;
    {
        std::lock_guard lock(lock_);
        if (!current_) return "Nada está tocando.";
        if (items_.empty() || item_index_ < 1) return "Não há faixa anterior.";
        target = item_index_ - 1;
    }
    return move_to(target, false);
}

std::string BotPlayer::move_to(int target, bool) {
    // The stream is obtained before the index changes, so a resolver that throws leaves the list
    // position and the playing item as they were. The size is tested again below because the list
    // may have changed while the lock was free.
    media::StreamRecord stream = stream_for(target);
    Json item;
    {
        std::lock_guard lock(lock_);
        if (target >= static_cast<int>(items_.size())) return "Não há próxima faixa.";
        item_index_ = target;
        item = items_[static_cast<std::size_t>(target)];
    }
    play(item, stream, true);
    prefetch_next();
    return "Reproduzindo: " + title_of(item);
}

// Takes the prefetched stream if there is one, else calls the resolver on the caller's thread
// without the lock, which may take long. Throws PlaybackError for an index outside the list or a
// missing resolver; the resolver's own exceptions pass through.
media::StreamRecord BotPlayer::stream_for(int index) {
    Resolver resolver;
    Json item;
    {
        std::lock_guard lock(lock_);
        if (auto found = prefetched_.find(index); found != prefetched_.end()) return found->second;
        if (index < 0 || index >= static_cast<int>(items_.size()))
            throw PlaybackError("Não foi possível abrir este item da lista.");
        resolver = resolver_;
        item = items_[static_cast<std::size_t>(index)];
    }
    if (!resolver) throw PlaybackError("Não foi possível abrir este item da lista.");
    return resolver(item);
}

void BotPlayer::prefetch_next() {
    std::uint64_t generation = 0;
    int index = 0;
    Resolver resolver;
    Json item;
    {
        std::lock_guard lock(lock_);
        // Advanced even when there is nothing to prefetch, so that a job still waiting for an
        // earlier position gives up.
        generation = ++prefetch_generation_;
        index = item_index_ + 1;
        if (!resolver_ || item_index_ < 0 || index >= static_cast<int>(items_.size()) || prefetched_.contains(index))
            return;
        resolver = resolver_;
        item = items_[static_cast<std::size_t>(index)];
    }
    // The job holds only a weak reference during its delay, so a waiting prefetch does not keep
    // the player alive. That is why the delay and the clock are captured separately.
    std::weak_ptr<BotPlayer> weak = weak_from_this();
    const double delay = prefetch_delay_;
    auto clock = options_.clock;
    prefetch_pool_->submit([weak, generation, index, resolver, item, delay, clock](std::stop_token stop) {
        if (!clock->sleep_for(util::Clock::seconds(delay), stop)) return;
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->lock_);
            if (self->prefetch_generation_ != generation || self->paused_ || !self->current_) return;
        }
        try {
            media::StreamRecord stream = resolver(item);
            std::lock_guard lock(self->lock_);
            // Everything is checked again after the resolver: a newer move cancels the result, and
            // the URL comparison catches a list that was shuffled or replaced, where this index
            // now holds another item.
            if (self->prefetch_generation_ != generation || index >= static_cast<int>(self->items_.size())) return;
            if (self->items_[static_cast<std::size_t>(index)].value("url", Json()) != item.value("url", Json()))
                return;
            self->prefetched_[index] = std::move(stream);
        } catch (const std::exception& error) {
            // Logged at debug level only, since stream_for resolves the item itself when it is
            // needed. The message may quote a URL, hence the redaction.
            vlog::debug("Não foi possível antecipar o próximo stream: %s", redact_secrets(error.what()));
        }
    });
}

}  // namespace velmora::playback
