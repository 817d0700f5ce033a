#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bot/profile_bot.h"
#include "platform/platform_runtime.h"
#include "profiles/profile_monitor.h"
#include "profiles/profile_registry.h"
#include "profiles/profile_supervisor.h"
#include "profiles/settings_writer.h"

namespace velmora::updates {
class ServerMonitor;
}

namespace velmora::profiles {

class ProfileStore;

// What the supervisor's threads share, and the thread side of the supervisor: the profile threads
// ("VelmoraBotProfile-{id}", which build and run a bot) and the start sequences
// ("VelmoraBotStartSequence", "VelmoraBotStartAll"). Every such thread holds this core by shared_ptr,
// so one that outlives the supervisor object still finds what it touches alive. The start-up watchdogs
// are no threads: each is one task on the timer at the start's deadline, run as
// "VelmoraBotStartupWatchdog-{id}", holding the core weakly.
//
// Ownership: the core starts its threads and ends them. A stop (or `close`) advances the profile's
// generation and closes its bot, which ends the profile thread; `close` also wakes the start
// sequences, which then start nothing more. A profile thread that does not end within `stop_wait` is
// kept in its record, so no second bot of that profile starts. A watchdog ends with its start: it is
// cancelled when the profile reaches a channel (or loses the connection), stops, or its bot ends.
//
// Locking: the profile state is the registry's (its lock), the journal queue the monitor's;
// `watchdogs_mutex_` guards only the map of scheduled watchdogs and is held around nothing else but
// the timer's own short lock. The other members are set at construction and not changed afterwards.
class SupervisorCore : public std::enable_shared_from_this<SupervisorCore> {
public:
    SupervisorCore(std::shared_ptr<ProfileStore> store, platform::PlatformRuntime runtime,
                   std::filesystem::path resource_folder, bot::BotFactory factory, SupervisorOptions options);
    ~SupervisorCore();

    const std::shared_ptr<ProfileStore> store;
    const platform::PlatformRuntime runtime;
    const std::filesystem::path resource_folder;
    const bot::BotFactory factory;
    const SupervisorOptions options;
    const std::shared_ptr<updates::ServerMonitor> server_monitor;
    ProfileRegistry registry;
    ProfileMonitor monitor;
    // Settings writes that bot events ask for (a confirmed channel change), off the bots' session loops.
    SettingsWriter settings_writer;

    void start(const std::string& id);
    void stop(const std::string& id);
    // Starts `ids` one after the other on a thread of that name, `start_spacing` apart.
    void start_sequence(const char* thread_name, std::vector<std::string> ids);
    // Stops every profile, then ends the shared server monitor and the journal writer. Repeatable.
    void close();

    // Stores a confirmed channel change on the settings writer and moves the running bot's own document
    // along (profile_settings.cpp). Called on the bot's session loop: it only queues.
    void remember_channel(const std::string& id, const std::string& path, const std::string& password);

private:
    void store_channel(const std::string& id, const std::string& path, const std::string& password);
    void run_profile(const std::string& id, std::uint64_t generation);
    // Schedules the start-up watchdog of the start of `generation`, begun `started_at`.
    void watch_startup(const std::string& id, std::uint64_t generation, util::Clock::time_point started_at);
    void startup_deadline(const std::string& id, std::uint64_t generation, util::Clock::time_point started_at,
                          double timeout);
    // Cancels the profile's watchdog: any (generation absent) or only that of `generation`.
    void end_watchdog(const std::string& id, std::optional<std::uint64_t> generation = std::nullopt);
    // Called on the profile thread for every bot event.
    void on_event(const std::string& id, std::uint64_t generation, const std::string& kind,
                  const config::Json& payload);
    // `interaction`.`log_messages` of the running bot's document; of the stored one when none runs.
    bool log_messages(const std::shared_ptr<bot::ProfileBot>& bot, const std::string& id) const;

    struct Watchdog {
        std::uint64_t generation = 0;
        util::Timer::Id task = 0;
    };
    std::shared_ptr<util::Timer> timer_;  // set at construction
    bool owns_timer_ = false;             // made for a clock other than the steady one: stopped by close
    std::mutex watchdogs_mutex_;
    std::map<std::string, Watchdog> watchdogs_;  // profile id → the watchdog of its current start
};

}  // namespace velmora::profiles
