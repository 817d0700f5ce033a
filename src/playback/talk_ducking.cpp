/*
 * Turns voice reports and settings into one volume share and pushes its changes to a sink until
 * closed. Voice, setting and timer calls take the mutex, change their piece of state and go
 * through update_locked, which decides the share again from the current talkers, percent and
 * clock. A hold is just a stored deadline, and the timer task merely triggers another such
 * decision. clear and close bypass that path: the first forces full volume, the second stops
 * output for good.
 */
#include "playback/talk_ducking.h"

#include <algorithm>
#include <cmath>

#include "util/text.h"

namespace velmora::playback {

namespace {

// Talkers and ignored names both pass through here, so " Ana " on the list matches a talker called
// "ana".
std::string folded_nickname(std::string_view nickname) { return util::casefold(util::trim(nickname)); }

}  // namespace

// ---- settings ----------------------------------------------------------------------------------------

int DuckingSettings::percent_from(const config::Json& value, int fallback) {
    double number = fallback;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        try {
            std::size_t used = 0;
            const std::string text = util::trim(value.get<std::string>());
            const double parsed = std::stod(text, &used);
            // stod stops at the first character it can't use: "30%" gives 30 with 2 of 3
            // characters used, so the fallback stays.
            if (used == text.size()) number = parsed;
        } catch (const std::exception&) {
        }
    }
    // stod also accepts "nan" and "inf", and converting a NaN to int is undefined, so such values
    // are replaced before the cast.
    if (!std::isfinite(number)) number = fallback;
    return static_cast<int>(std::clamp(std::round(number), 0.0, 100.0));
}

// Text is read as in percent_from: "800" is taken, "800ms" keeps the fallback.
std::chrono::milliseconds DuckingSettings::release_from(const config::Json& value, std::chrono::milliseconds fallback) {
    double number = static_cast<double>(fallback.count());
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        try {
            std::size_t used = 0;
            const std::string text = util::trim(value.get<std::string>());
            const double parsed = std::stod(text, &used);
            if (used == text.size()) number = parsed;
        } catch (const std::exception&) {
        }
    }
    if (!std::isfinite(number)) number = static_cast<double>(fallback.count());
    // A minute at most: a longer hold is a typing slip, not a wish.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(std::round(number), 0.0, 60000.0)));
}

// Blank names and non-text entries are dropped; a value of any other type gives an empty list.
// Duplicates stay here and collapse later in the ignored_ set.
std::vector<std::string> DuckingSettings::ignored_from(const config::Json& value) {
    std::vector<std::string> names;
    const auto add = [&](std::string_view name) {
        std::string trimmed = util::trim(name);
        if (!trimmed.empty()) names.push_back(std::move(trimmed));
    };
    if (value.is_array()) {
        for (const auto& entry : value) {
            if (entry.is_string()) add(entry.get<std::string>());
        }
    } else if (value.is_string()) {
        for (const auto& line : util::split_lines(value.get<std::string>())) add(line);
    }
    return names;
}

DuckingSettings DuckingSettings::from(const config::BotConfig& config) {
    DuckingSettings settings;
    if (!config.has_section("playback")) return settings;
    const config::ConfigSection section = config.section("playback");
    // A missing key arrives as a JSON null, which is neither number nor text, so the default
    // already in settings survives.
    settings.percent = percent_from(section.get_or("duck_percent", nullptr), settings.percent);
    settings.release = release_from(section.get_or("duck_release_ms", nullptr), settings.release);
    settings.ignored = ignored_from(section.get_or("duck_ignore", nullptr));
    return settings;
}

// ---- ducking -----------------------------------------------------------------------------------------

std::shared_ptr<TalkDucking> TalkDucking::create(DuckingSettings settings, ShareSink sink, util::ClockPtr clock,
                                                 std::shared_ptr<util::Timer> timer, std::string task_name) {
    // The constructor is private, which rules out make_shared. The object must be owned by a
    // shared_ptr, because schedule_locked relies on weak_from_this.
    return std::shared_ptr<TalkDucking>(
        new TalkDucking(std::move(settings), std::move(sink), std::move(clock), std::move(timer), std::move(task_name)));
}

TalkDucking::TalkDucking(DuckingSettings settings, ShareSink sink, util::ClockPtr clock,
                         std::shared_ptr<util::Timer> timer, std::string task_name)
    : sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : util::steady_clock()),
      timer_(std::move(timer)),
      task_name_(std::move(task_name)),
      percent_(std::clamp(settings.percent, 0, 100)),
      release_(std::max(settings.release, std::chrono::milliseconds(0))) {
    for (const auto& name : settings.ignored) {
        std::string folded = folded_nickname(name);
        // An empty entry would match every talker whose nickname is blank and silently ignore
        // them.
        if (!folded.empty()) ignored_.insert(std::move(folded));
    }
}

TalkDucking::~TalkDucking() { close(); }

void TalkDucking::voice(int user_id, std::string_view nickname, bool talking, bool own) {
    if (own) return;
    std::lock_guard lock(mutex_);
    // Off, voices are not followed (the session does not hear them either).
    if (talking && percent_ == 0) return;
    if (talking) {
        talkers_[user_id] = folded_nickname(nickname);
    } else {
        // A stop is handled even when ducking is off, and erasing an unknown id does nothing.
        talkers_.erase(user_id);
    }
    update_locked();
}

void TalkDucking::forget(int user_id) { voice(user_id, {}, false); }

void TalkDucking::clear() {
    std::lock_guard lock(mutex_);
    talkers_.clear();
    release_at_.reset();
    // An id of 0 means that nothing is scheduled.
    if (scheduled_ && timer_) timer_->cancel(scheduled_);
    scheduled_ = 0;
    set_share_locked(1.0);
}

void TalkDucking::set_percent(int percent) {
    std::lock_guard lock(mutex_);
    percent_ = std::clamp(percent, 0, 100);
    // Off, the session stops hearing voices: whoever talks now is heard anew once it is on again.
    if (percent_ == 0) talkers_.clear();
    update_locked();
}

void TalkDucking::set_release(std::chrono::milliseconds release) {
    std::lock_guard lock(mutex_);
    release_ = std::max(release, std::chrono::milliseconds(0));
    // A hold already running keeps the deadline it was given.
    update_locked();
}

void TalkDucking::set_ignored(const std::vector<std::string>& nicknames) {
    std::lock_guard lock(mutex_);
    ignored_.clear();
    for (const auto& name : nicknames) {
        std::string folded = folded_nickname(name);
        if (!folded.empty()) ignored_.insert(std::move(folded));
    }
    // Takes effect in mid-speech: ignoring the only talker starts the hold, and taking a talker
    // off the list lowers the share at once.
    update_locked();
}

void TalkDucking::release_due() {
    std::lock_guard lock(mutex_);
    // The deadline is checked again, so a call that comes early or after the hold was dropped
    // doesn't raise the share.
    update_locked();
}

void TalkDucking::close() {
    std::lock_guard lock(mutex_);
    // The share keeps its last value; closing does not send the full volume to the sink.
    closed_ = true;
    release_at_.reset();
    if (scheduled_ && timer_) timer_->cancel(scheduled_);
    scheduled_ = 0;
}

double TalkDucking::share() const {
    std::lock_guard lock(mutex_);
    return share_;
}

bool TalkDucking::enabled() const {
    std::lock_guard lock(mutex_);
    return percent_ > 0;
}

std::optional<util::Clock::time_point> TalkDucking::release_deadline() const {
    std::lock_guard lock(mutex_);
    return release_at_;
}

bool TalkDucking::someone_counts_locked() const {
    return std::any_of(talkers_.begin(), talkers_.end(),
                       [&](const auto& talker) { return !ignored_.contains(talker.second); });
}

void TalkDucking::update_locked() {
    if (closed_) return;
    const double low = percent_ / 100.0;
    const bool counts = someone_counts_locked();
    // With the share already at 1 and nobody counting, a hold would have nothing to end.
    if (percent_ <= 0 || (share_ >= 1.0 && !counts)) {
        // Off, or nothing to step back from: no hold.
        release_at_.reset();
        if (percent_ <= 0) set_share_locked(1.0);
        return;
    }
    if (counts) {
        // A voice during the hold drops the deadline, so the next silence gets a full hold again.
        release_at_.reset();
        set_share_locked(low);
        return;
    }
    // Nobody counts any more: the share stays low for the hold, then comes back.
    const auto now = clock_->now();
    // Set only once per hold: with 800 ms and silence from t = 0, an update at t = 300 still ends
    // at 800. A release of 0 passes the next test immediately, so the share returns in this same
    // call.
    if (!release_at_) release_at_ = now + release_;
    if (now >= *release_at_) {
        release_at_.reset();
        set_share_locked(1.0);
        return;
    }
    // Needed when percent changes during a hold: going from 20 to 40 moves the share to 0.4
    // without waiting for the deadline.
    set_share_locked(low);
    schedule_locked(*release_at_);
}

void TalkDucking::schedule_locked(util::Clock::time_point deadline) {
    if (!timer_) return;
    // Keeps at most one end of hold pending, since every update during a hold comes through here.
    if (scheduled_) timer_->cancel(scheduled_);
    // The task holds only a weak reference, so a pending hold doesn't keep the object alive; if it
    // is gone, the task does nothing.
    std::weak_ptr<TalkDucking> weak = weak_from_this();
    scheduled_ = timer_->schedule_at(deadline, task_name_, [weak] {
        if (auto self = weak.lock()) self->release_due();
    });
}

void TalkDucking::set_share_locked(double share) {
    // Exact comparison is enough, because the same percent always yields the same double.
    if (share == share_) return;
    share_ = share;
    if (closed_) return;
    if (sink_) sink_(share);
}

}  // namespace velmora::playback
