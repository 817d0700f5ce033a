/*
 * Lets a real supervisor be tested without a TeamTalk server, by giving it bots whose life the
 * test directs. The factory set up in make_supervisor files each bot under its profile id, and
 * bot_of waits for it there, so the test and the supervisor share the same object. Inside a bot,
 * one mutex and one condition variable join the thread in run with the calls that close it,
 * release it or hand it work. The supervisor is null until make_supervisor has been called, so
 * snapshots can be read only after that.
 */
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "listen/listen_stream.h"
#include "platform/app_paths.h"
#include "profiles/profile_store.h"
#include "profiles/profile_supervisor.h"
#include "support/gate.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/timer.h"

namespace velmora::testing {

// A bot that runs until closed (or, when stuck, until released), lets the test emit its events and run
// work on its own thread, as its event loop would.
class FakeBot : public bot::ProfileBot {
public:
    explicit FakeBot(bot::BotParams params) : params_(std::move(params)) {}

    void run() override {
        std::unique_lock lock(mutex_);
        running_ = true;
        cv_.notify_all();
        for (;;) {
            // A close ends the wait unless the bot is stuck, a release ends it in either case, and
            // a queued task wakes it for work. Since the queue is looked at next, tasks already
            // waiting are still run before the loop is left.
            cv_.wait(lock, [this] { return (closed_ && !stuck_) || released_ || !tasks_.empty(); });
            if (tasks_.empty()) break;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // The lock must be free while the task runs: a task may stop this very profile, which
            // leads to close(), and close() takes the same non-recursive mutex.
            lock.unlock();
            task();
            lock.lock();
            // Counted only after the task has returned, so on_own_thread cannot wake while its
            // task is still at work.
            ++tasks_done_;
            cv_.notify_all();
        }
        if (failure_) {
            auto failure = failure_;
            // The failure is called without the lock, and its exception leaves run() the way a
            // real bot's error would.
            lock.unlock();
            failure();
        }
    }
    void close() override {
        listen_->close();
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    std::shared_ptr<listen::ListenStream> listen_stream() override { return listen_; }
    config::BotConfig config() const override { return params_.config; }
    void join_channel(int channel_id, const std::string&, std::function<void()> on_refused) override {
        std::lock_guard lock(mutex_);
        joins_.push_back(channel_id);
        // Kept so that refuse_join can play the server's refusal later; a second join replaces the
        // callback of the first.
        on_refused_ = std::move(on_refused);
    }
    void change_identity(const config::Json& values) override {
        std::lock_guard lock(mutex_);
        identity_ = values;
    }
    void apply_setting(const std::string& section, const std::string& key, const config::Json& value) override {
        std::lock_guard lock(mutex_);
        // One string for each change, with the value as JSON: section "audio", key "volume" and
        // value 50 give "audio.volume=50". A text value keeps its quotes.
        settings_.push_back(section + "." + key + "=" + value.dump());
    }

    // Calls the supervisor's callback on the caller's thread and needs no running loop, so even a
    // bot that has ended can still report.
    void emit(const std::string& kind, const config::Json& payload) { params_.on_event(kind, payload); }
    bool wait_running() {
        std::unique_lock lock(mutex_);
        // The flag is never taken back, so true means that run has begun, not that it is still
        // going on. False means five seconds passed without a start.
        return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return running_; });
    }
    // Runs `task` on the bot's own thread and waits until it has run.
    void on_own_thread(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        // The number the done counter will show once this task has run. With an idle loop, two
        // tasks done and none queued, the target is 3.
        const int target = tasks_done_ + static_cast<int>(tasks_.size()) + 1;
        tasks_.push_back(std::move(task));
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return tasks_done_ >= target; });
    }
    // Ends `run` with `failure` (which throws).
    void fail_with(std::function<void()> failure) {
        std::lock_guard lock(mutex_);
        // Both fields change under one lock, so run cannot see the release without the failure
        // that goes with it.
        failure_ = std::move(failure);
        released_ = true;
        cv_.notify_all();
    }
    void make_stuck() {
        std::lock_guard lock(mutex_);
        // Nobody is notified, because this only makes the condition in run harder to meet. It has
        // to be set before close() to have an effect.
        stuck_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // Needs an earlier join_channel: an empty std::function throws std::bad_function_call when
    // called.
    void refuse_join() { on_refused_(); }
    std::vector<int> joins() {
        std::lock_guard lock(mutex_);
        return joins_;
    }
    config::Json identity() {
        std::lock_guard lock(mutex_);
        return identity_;
    }
    std::vector<std::string> settings() {
        std::lock_guard lock(mutex_);
        return settings_;
    }

    bot::BotParams params_;
    // Silence for the page's listeners, as a real bot that plays nothing.
    const std::shared_ptr<listen::ListenStream> listen_ = listen::ListenStream::create(params_.instance_name);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = false, closed_ = false, stuck_ = false, released_ = false;
    std::deque<std::function<void()>> tasks_;
    int tasks_done_ = 0;
    std::function<void()> failure_;
    std::vector<int> joins_;
    std::function<void()> on_refused_;
    config::Json identity_;
    std::vector<std::string> settings_;
};

// A store in a temporary data root, a supervisor on a manual clock and the fake bots it builds.
class SupervisorTest : public ::testing::Test {
protected:
    using Json = config::Json;

    void SetUp() override {
        platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
        store = std::make_shared<profiles::ProfileStore>(dir.path());
    }
    void TearDown() override {
        // Stuck bots ignore close, so all are released first to let their threads end. The timer
        // is stopped last because the supervisor schedules its watchdogs on it.
        for (auto& bot : all_bots()) bot->release();
        supervisor.reset();
        timer->stop();
    }

    std::string create(const std::string& nickname, bool enabled = true, const Json& settings = Json::object()) {
        auto row = store->create({{"nickname", nickname}, {"auto_start", enabled}});
        config::ConfigChanges changes;
        // Flattens section, key and value into a list of changes: {"teamtalk":
        // {"startup_timeout_seconds": 5}} becomes one change. An empty object leaves the new
        // profile as the store made it.
        for (auto& [section, keys] : settings.items())
            for (auto& [key, value] : keys.items()) changes.push_back({section, key, value});
        if (!changes.empty()) store->update_settings(row.id, changes);
        return row.id;
    }

    void make_supervisor(profiles::SupervisorOptions options = {}) {
        // The clock is always the fixture's, whatever the options say, while a timer passed in by
        // the test is kept.
        options.clock = clock;
        if (!options.timer) options.timer = timer;
        supervisor = std::make_unique<profiles::ProfileSupervisor>(
            store, platform::PlatformRuntime{"linux", "x86_64", {}, {}}, dir.path(),
            [this](bot::BotParams params) -> std::shared_ptr<bot::ProfileBot> {
                auto bot = std::make_shared<FakeBot>(std::move(params));
                // Read from the bot, because params has just been moved from.
                const std::string id = bot->params_.instance_name;
                std::lock_guard lock(bots_mutex);
                // Filed before the possible throw below, so that a test can see the failed attempt
                // through bot_of and built.
                bots[id].push_back(bot);
                bots_cv.notify_all();
                if (failing_builds.contains(id)) throw std::runtime_error("construção falhou");
                return bot;
            },
            options);
    }

    // The `index`-th bot built for the profile, waiting for it to be built.
    std::shared_ptr<FakeBot> bot_of(const std::string& id, size_t index = 0) {
        std::unique_lock lock(bots_mutex);
        // Indexing the map adds an empty list for an id without bots, which is why this too needs
        // the lock. After five seconds the result is null, and the caller has to check it.
        bots_cv.wait_for(lock, std::chrono::seconds(5), [&] { return bots[id].size() > index; });
        return bots[id].size() > index ? bots[id][index] : nullptr;
    }
    size_t built(const std::string& id) {
        std::lock_guard lock(bots_mutex);
        return bots[id].size();
    }
    std::vector<std::shared_ptr<FakeBot>> all_bots() {
        std::lock_guard lock(bots_mutex);
        std::vector<std::shared_ptr<FakeBot>> out;
        for (auto& [id, list] : bots) out.insert(out.end(), list.begin(), list.end());
        return out;
    }

    profiles::ProfileSnapshot profile(const std::string& id) {
        for (const auto& p : supervisor->snapshot().profiles)
            if (p.id == id) return p;
        ADD_FAILURE() << "unknown profile " << id;
        return {};
    }
    bool wait_state(const std::string& id, const std::string& state) {
        return eventually([&] { return profile(id).state == state; });
    }
    // Journal rows of the profile; the caller makes sure they were written (a stop, close or flush).
    std::vector<std::string> events(const std::string& id, const std::string& kind) {
        SqliteProbe probe(dir / "velmora-bot.db");
        return probe.texts("SELECT message FROM ui_events WHERE profile_id='" + id + "' AND kind='" + kind +
                           "' ORDER BY id");
    }

    TempDir dir;
    std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
    // Runs the supervisor's start-up watchdogs on the same clock; `pending` shows which are scheduled.
    std::shared_ptr<util::Timer> timer = std::make_shared<util::Timer>("VelmoraBotTimer", clock);
    std::shared_ptr<profiles::ProfileStore> store;
    // TearDown resets this by hand: its factory uses the mutex and map declared below, which would
    // otherwise be destroyed before it.
    std::unique_ptr<profiles::ProfileSupervisor> supervisor;
    std::mutex bots_mutex;
    std::condition_variable bots_cv;
    std::map<std::string, std::vector<std::shared_ptr<FakeBot>>> bots;
    std::set<std::string> failing_builds;  // ids whose bot fails while it is built
};

}  // namespace velmora::testing
