#pragma once
// The "Reproduzindo:" notice: the user who asked for playback is told once, when the item asked for
// really starts to sound, or told that it failed. At most one notice waits per bot; a newer request
// replaces it.
//
// A request moves through two phases. Armed: the worker is handing it to the player. Handed: the
// player took it. What the player reports is matched to the request like this:
// - "playing" of an item whose URL differs from the asked one never counts;
// - while armed, only reports made on the handing thread itself (synchronously inside the player call)
//   or of the very URL asked for count; anything else comes from what played before the request (a
//   resumed or just-starting previous item, a late error of an older run) and is left alone. A start of
//   the asked URL seen while armed is delivered once the request is handed;
// - once handed, a start (of that URL, or of any item when a URL is unknown) or an error completes it.
// Requests are told apart by a token, so a report meant for an older request can never complete or
// clear a newer one, and two simultaneous reports deliver once.
//
// Thread-safe: workers arm and hand, the player's threads report. Deliveries are returned, so the
// caller answers outside the notice's lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/bot_config.h"
#include "teamtalk/types.h"

namespace velmora::commands {

inline constexpr const char* PLAYING_NOTICE_PREFIX = "Reproduzindo: ";

class PlaybackNotice {
public:
    using Token = std::uint64_t;

    // Who to tell what.
    struct Delivery {
        teamtalk::TeamTalkUser user;
        std::string text;
    };

    // A new request of `user` for `item`, about to be handed to the player on this thread; it replaces
    // any pending notice.
    Token arm(const teamtalk::TeamTalkUser& user, const config::Json& item);
    // The player took the request; a start of the asked item seen meanwhile is delivered now.
    std::optional<Delivery> handed(Token token);
    // The request never reached the player (the player call failed). True when the caller still owes
    // the user an answer: false only when this request's notice was already delivered.
    bool withdraw(Token token);

    // A player state change; only `playing` with an item counts.
    std::optional<Delivery> on_state(const std::string& state, const std::optional<config::Json>& item);
    // A player error (its message is for the log, not for users).
    std::optional<Delivery> on_error(const std::string& message);

    bool pending() const;

private:
    struct Pending {
        Token token = 0;
        teamtalk::TeamTalkUser user;
        std::string expected_url;
        std::string fallback_title;
        bool handed = false;
        std::thread::id handing_thread;
        std::optional<config::Json> early_start;  // the asked URL started before the request was handed
    };

    Delivery playing_locked(const config::Json& item);

    mutable std::mutex mutex_;
    std::optional<Pending> pending_;
    Token last_token_ = 0;
    Token delivered_token_ = 0;  // the last request whose notice was delivered
};

}  // namespace velmora::commands
