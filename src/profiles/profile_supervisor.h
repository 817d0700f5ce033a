#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bot/profile_bot.h"
#include "config/bot_config.h"
#include "platform/platform_runtime.h"
#include "profiles/supervisor_snapshot.h"
#include "util/clock.h"
#include "util/timer.h"

namespace velmora::profiles {

class ProfileStore;

struct SupervisorOptions {
    // The time of the start spacing and the start-up watchdog; tests give a ManualClock.
    util::ClockPtr clock = util::steady_clock();
    std::chrono::duration<double> start_spacing{2.0};  // between two starts of a start sequence
    double minimum_startup_timeout = 20.0;              // seconds; the watchdog never fires sooner
    // How long a stop waits, in real time, for the profile thread to end.
    std::chrono::duration<double> stop_wait{5.0};
    // Runs the start-up watchdogs; when empty, the process's timer for the steady clock, or a timer of
    // the supervisor's own (stopped by its close) for any other clock.
    std::shared_ptr<util::Timer> timer = nullptr;
};

class SupervisorCore;

// Runs one bot per profile, each on its own thread "VelmoraBotProfile-{id}", and turns their events
// into a state label, monitor lines and database records.
//
// The work is split by job: ProfileRegistry (profile_registry.h) keeps the records, their state
// machine and rings under the supervisor's one lock; ProfileMonitor (profile_monitor.h) turns texts into
// monitor lines and journal rows written by a background writer; SupervisorCore (supervisor_core.h)
// owns the threads (profiles, watchdogs, start sequences); profile_settings.cpp applies settings.
// Every thread started here holds the shared core, not `this`. After `close` nothing starts again.
class ProfileSupervisor {
public:
    ProfileSupervisor(std::shared_ptr<ProfileStore> store, platform::PlatformRuntime runtime,
                      std::filesystem::path resource_folder, bot::BotFactory factory,
                      SupervisorOptions options = {});
    ~ProfileSupervisor();
    ProfileSupervisor(const ProfileSupervisor&) = delete;
    ProfileSupervisor& operator=(const ProfileSupervisor&) = delete;

    void add_profile(const std::string& id, const std::string& name, bool enabled);
    std::vector<std::string> ids() const;
    SupervisorSnapshot snapshot(const std::optional<std::string>& profile_id = std::nullopt) const;
    // target "general", "detail" or "messages"; anything else changes nothing.
    void clear(const std::optional<std::string>& profile_id, const std::string& target);

    void start_enabled();
    void start_all();
    void stop_all();
    void restart_all();
    // Unknown ids fail with config::MissingKeyError. A start is refused (nothing happens) while the
    // profile's thread still runs and after `close`. `stop` may be called on the profile's own thread.
    void start(const std::string& id);
    void stop(const std::string& id);
    void restart(const std::string& id);

    // False when the profile runs no bot; the new channel is stored once the bot has joined it.
    bool join_channel(const std::string& id, int channel_id, const std::string& password);
    // Key updates of the stored document (and of the running bot's), applied live by the bot.
    void apply_live_identity(const std::string& id, const config::Json& values);
    void apply_setting(const std::string& id, const std::string& section, const std::string& key,
                       const config::Json& value);

    // What the profile's running bot sends, for the page's listeners; null when no bot runs.
    std::shared_ptr<listen::ListenStream> listen_stream(const std::string& id) const;

    // Waits (at most `limit`, each) until the settings writes queued so far (a confirmed channel) and then
    // the monitor lines added so far are in the database.
    bool flush_events(std::chrono::milliseconds limit = std::chrono::seconds(10));

    void close();

private:
    std::shared_ptr<SupervisorCore> core_;
};

// `teamtalk`.`startup_timeout_seconds` of a document: 60 when absent, zero or unreadable, at least `minimum`.
double startup_timeout_seconds(const config::BotConfig& document, double minimum);

}  // namespace velmora::profiles
