/*
 * Carries each public call on the supervisor to the core it shares with its threads. Lists of
 * profiles come from the store, while names, states and lines shown to managers come from the
 * registry, which the constructor fills from the store. Starts and stops run in the core, singly
 * or as a spaced sequence, and a snapshot of the registry can be turned into JSON.
 */
#include "profiles/profile_supervisor.h"

#include "logging/logger.h"
#include "profiles/profile_store.h"
#include "profiles/supervisor_core.h"

namespace velmora::profiles {

using config::Json;

ProfileSupervisor::ProfileSupervisor(std::shared_ptr<ProfileStore> store, platform::PlatformRuntime runtime,
                                     std::filesystem::path resource_folder, bot::BotFactory factory,
                                     SupervisorOptions options)
    : core_(std::make_shared<SupervisorCore>(std::move(store), std::move(runtime), std::move(resource_folder),
                                             std::move(factory), std::move(options))) {
    // Reads through `core_` because the `store` parameter has already been moved from.
    for (const auto& row : core_->store->list()) core_->registry.add(row.id, row.name, row.enabled);
}

// An exception leaving a destructor would end the program, so a failing close is only logged.
ProfileSupervisor::~ProfileSupervisor() {
    try {
        close();
    } catch (...) {
        vlog::exception(vlog::Level::error, "Falha ao encerrar o supervisor de perfis");
    }
}

void ProfileSupervisor::add_profile(const std::string& id, const std::string& name, bool enabled) {
    core_->registry.add(id, name, enabled);
}

std::vector<std::string> ProfileSupervisor::ids() const {
    std::vector<std::string> out;
    for (const auto& row : core_->store->list()) out.push_back(row.id);
    return out;
}

SupervisorSnapshot ProfileSupervisor::snapshot(const std::optional<std::string>& profile_id) const {
    return core_->registry.snapshot(profile_id);
}

void ProfileSupervisor::clear(const std::optional<std::string>& profile_id, const std::string& target) {
    core_->registry.clear(profile_id, target);
}

void ProfileSupervisor::start_enabled() {
    std::vector<std::string> ids;
    for (const auto& row : core_->store->list())
        if (row.enabled) ids.push_back(row.id);
    core_->start_sequence("VelmoraBotStartSequence", std::move(ids));
}

void ProfileSupervisor::start_all() { core_->start_sequence("VelmoraBotStartAll", ids()); }

// Stops run one after another, each with its own wait: with the default 5 s limit, three threads
// that do not end hold the caller for about 15 s.
void ProfileSupervisor::stop_all() {
    for (const auto& id : ids()) stop(id);
}

void ProfileSupervisor::restart_all() {
    for (const auto& id : ids()) restart(id);
}

void ProfileSupervisor::start(const std::string& id) { core_->start(id); }

void ProfileSupervisor::stop(const std::string& id) { core_->stop(id); }

// The stop must come first, since a start is refused while the old thread runs. If that thread
// outlasts the stop's wait, the start does nothing.
void ProfileSupervisor::restart(const std::string& id) {
    core_->stop(id);
    core_->start(id);
}

std::shared_ptr<listen::ListenStream> ProfileSupervisor::listen_stream(const std::string& id) const {
    const auto bot = core_->registry.bot(id);
    return bot ? bot->listen_stream() : nullptr;
}

bool ProfileSupervisor::flush_events(std::chrono::milliseconds limit) {
    // Settings go first because a failed channel save adds a monitor line, which the second flush
    // then covers.
    const bool written = core_->settings_writer.flush(limit);
    // The monitor flush stands left of `&&` so that it runs even after the first one failed; a 10
    // s limit can thus take 20 s.
    return core_->monitor.flush(limit) && written;
}

void ProfileSupervisor::close() { core_->close(); }

Json to_json(const SupervisorSnapshot& snapshot) {
    Json profiles = Json::object();
    for (const auto& p : snapshot.profiles) {
        Json channels = Json::array();
        // `password` tells only whether the channel has one.
        for (const auto& c : p.channels)
            channels.push_back({{"id", c.id}, {"parent_id", c.parent_id}, {"name", c.name}, {"password", c.has_password}});
        profiles[p.id] = {{"name", p.name},          {"enabled", p.enabled},
                          {"state", p.state},        {"channels", channels},
                          {"server_name", p.server_name}, {"current_channel", p.current_channel}};
    }
    return {{"profiles", profiles},
            {"general", snapshot.general},
            {"detail", snapshot.detail},
            {"messages", snapshot.messages}};
}

}  // namespace velmora::profiles
