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
#include "teamtalk/types.h"

namespace velmora::profiles {

class ProfileStore;

struct SupervisorOptions {
    std::chrono::duration<double> start_spacing{2.0};  // between two starts of a start sequence
    double minimum_startup_timeout = 20.0;              // seconds; the watchdog never fires sooner
    std::chrono::duration<double> stop_wait{5.0};       // how long a stop waits for the profile thread
};

struct ProfileSnapshot {
    std::string id;
    std::string name;
    bool enabled = true;
    std::string state;
    std::vector<teamtalk::ChannelEntry> channels;
    std::string server_name;
    std::string current_channel;
};

struct SupervisorSnapshot {
    std::vector<ProfileSnapshot> profiles;  // every profile the supervisor knows, in the store's order first
    std::string general;
    std::string detail;    // of the selected profile
    std::string messages;  // of the selected profile
};

config::Json to_json(const SupervisorSnapshot& snapshot);

// Runs one bot per profile, each on its own thread "VelmoraBotProfile-{id}", and turns their events
// into a state label, monitor lines and database records.
//
// Locking: one lock guards the profile records, their rings and generations and the general ring. It is
// held only for short steps: never while a bot is built, run or closed, never while waiting for a thread,
// never around the store or the database. Every thread started here holds the shared core, not `this`.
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
    // Unknown ids fail with config::MissingKeyError.
    void start(const std::string& id);
    void stop(const std::string& id);
    void restart(const std::string& id);

    bool join_channel(const std::string& id, int channel_id, const std::string& password);
    void apply_live_identity(const std::string& id, const config::Json& values);
    void apply_setting(const std::string& id, const std::string& section, const std::string& key,
                       const config::Json& value);

    void close();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// `teamtalk`.`startup_timeout_seconds` of a document: 60 when absent, zero or unreadable, at least `minimum`.
double startup_timeout_seconds(const config::BotConfig& document, double minimum);
// A non-message text about the maker's remote service that never reaches the monitor rings.
bool is_private_server_notice(const std::string& text);

}  // namespace velmora::profiles
