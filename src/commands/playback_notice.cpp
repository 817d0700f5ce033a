/*
 * Keeps one pending request behind a mutex and matches the player's reports to it. arm fills the
 * slot before the player call, handed opens it to reports from other threads, and a matching start
 * or error empties it and returns the message for the caller to send. withdraw clears it when the
 * player call fails.
 */
#include "commands/playback_notice.h"

#include "commands/item_fields.h"
#include "commands/stream_retry.h"

namespace velmora::commands {

PlaybackNotice::Token PlaybackNotice::arm(const teamtalk::TeamTalkUser& user, const config::Json& item) {
    std::lock_guard lock(mutex_);
    Pending pending;
    pending.token = ++last_token_;
    pending.user = user;
    pending.expected_url = item_text(item, "url");
    pending.fallback_title = item_title(item);
    pending.handing_thread = std::this_thread::get_id();
    pending_ = std::move(pending);
    return last_token_;
}

std::optional<PlaybackNotice::Delivery> PlaybackNotice::handed(Token token) {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->token != token) return std::nullopt;
    pending_->handed = true;
    if (!pending_->early_start) return std::nullopt;
    // Copied first: playing_locked resets pending_, which owns early_start.
    const config::Json item = *pending_->early_start;
    return playing_locked(item);
}

bool PlaybackNotice::withdraw(Token token) {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->token == token) pending_.reset();
    // A request replaced before its delivery also gives true, since its user has heard nothing
    // yet.
    return delivered_token_ != token;
}

std::optional<PlaybackNotice::Delivery> PlaybackNotice::on_state(const std::string& state,
                                                                  const std::optional<config::Json>& item) {
    if (state != "playing" || !item) return std::nullopt;
    const std::string url = item_text(*item, "url");
    std::lock_guard lock(mutex_);
    if (!pending_) return std::nullopt;
    // With either URL empty there is nothing to compare, so known is false and the item is not
    // ruled out.
    const bool known = !url.empty() && !pending_->expected_url.empty();
    if (known && url != pending_->expected_url) return std::nullopt;
    if (!pending_->handed && pending_->handing_thread != std::this_thread::get_id()) {
        if (known) pending_->early_start = *item;  // the asked item itself, reported a moment early
        return std::nullopt;
    }
    return playing_locked(*item);
}

std::optional<PlaybackNotice::Delivery> PlaybackNotice::on_error(const std::string&) {
    std::lock_guard lock(mutex_);
    if (!pending_) return std::nullopt;
    if (!pending_->handed && pending_->handing_thread != std::this_thread::get_id()) return std::nullopt;
    Delivery delivery{pending_->user, PLAYBACK_FAILED_TEXT};
    // The token is saved before the reset destroys it; withdraw reads it later to avoid a second
    // answer.
    delivered_token_ = pending_->token;
    pending_.reset();
    return delivery;
}

bool PlaybackNotice::pending() const {
    std::lock_guard lock(mutex_);
    return pending_.has_value();
}

PlaybackNotice::Delivery PlaybackNotice::playing_locked(const config::Json& item) {
    Delivery delivery{pending_->user, PLAYING_NOTICE_PREFIX + item_title(item, pending_->fallback_title)};
    delivered_token_ = pending_->token;
    pending_.reset();
    return delivery;
}

}  // namespace velmora::commands
