#pragma once
// The music steps back while someone talks: the share of the volume that plays, from who talks in the bot's
// channel. While a talker not on the ignore list talks, the share is `percent`/100; once the last one has
// stopped it stays there for the hold (`release`) and then goes back to 1. A percent of 0 turns it off and
// gives the full volume back at once. The bot's own voice never counts.
//
// Pure: no thread of its own. The share goes to the sink at every change (and only then); the end of a hold
// comes from `release_due`, which the optional timer calls at the deadline (a test without one calls it).
//
// Threads and locks: any thread (the session loop reports voices, the web changes settings, the timer ends
// holds). One mutex guards everything; the sink is called under it, so shares arrive in the order they were
// decided: the sink must be quick and never call back (the player's `set_duck_share` is).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/bot_config.h"
#include "util/clock.h"
#include "util/timer.h"

namespace velmora::playback {

struct DuckingSettings {
    int percent = 0;  // 0..100; 0: off
    std::chrono::milliseconds release{800};
    std::vector<std::string> ignored;  // nicknames

    // The profile's `playback` section (the defaults without it or for values of another type).
    static DuckingSettings from(const config::BotConfig& config);
    // One setting's value as it comes from the web page or the stored profile.
    static int percent_from(const config::Json& value, int fallback = 0);
    static std::chrono::milliseconds release_from(const config::Json& value,
                                                  std::chrono::milliseconds fallback = std::chrono::milliseconds(800));
    // An array of nicknames, or one text with one per line.
    static std::vector<std::string> ignored_from(const config::Json& value);
};

class TalkDucking : public std::enable_shared_from_this<TalkDucking> {
public:
    using ShareSink = std::function<void(double share)>;

    // `timer`: where the end of a hold is scheduled (`task_name` names its log records); none: the owner
    // calls `release_due`.
    static std::shared_ptr<TalkDucking> create(DuckingSettings settings, ShareSink sink, util::ClockPtr clock,
                                               std::shared_ptr<util::Timer> timer = nullptr,
                                               std::string task_name = "VelmoraBotTimer");
    ~TalkDucking();
    TalkDucking(const TalkDucking&) = delete;
    TalkDucking& operator=(const TalkDucking&) = delete;

    // A user's voice went on or off. `own`: the bot itself.
    void voice(int user_id, std::string_view nickname, bool talking, bool own = false);
    // The user left the bot's channel or the server: as if its voice went off.
    void forget(int user_id);
    // Nobody is heard any more (the session was lost, or the bot moved): the full volume comes back at once.
    void clear();

    void set_percent(int percent);
    void set_release(std::chrono::milliseconds release);
    void set_ignored(const std::vector<std::string>& nicknames);

    // Ends a hold whose time has come (nothing otherwise).
    void release_due();
    // No more shares reach the sink, and a scheduled end of hold is dropped.
    void close();

    double share() const;
    bool enabled() const;  // percent > 0
    // When the current hold ends; nothing when none runs.
    std::optional<util::Clock::time_point> release_deadline() const;

private:
    TalkDucking(DuckingSettings settings, ShareSink sink, util::ClockPtr clock, std::shared_ptr<util::Timer> timer,
                std::string task_name);

    // Decides the share from the talkers, the settings and the time, and hands a change to the sink.
    void update_locked();
    bool someone_counts_locked() const;
    void schedule_locked(util::Clock::time_point deadline);
    void set_share_locked(double share);

    const ShareSink sink_;
    const util::ClockPtr clock_;
    const std::shared_ptr<util::Timer> timer_;
    const std::string task_name_;

    mutable std::mutex mutex_;  // guards everything below
    int percent_ = 0;
    util::Clock::duration release_{};
    std::set<std::string> ignored_;        // folded, trimmed nicknames
    std::map<int, std::string> talkers_;  // user id → folded, trimmed nickname
    double share_ = 1.0;
    std::optional<util::Clock::time_point> release_at_;
    util::Timer::Id scheduled_ = 0;
    bool closed_ = false;
};

}  // namespace velmora::playback
