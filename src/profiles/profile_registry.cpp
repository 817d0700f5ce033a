/*
 * Keeps one record per profile and moves it through its states. A run begins in begin_start, gets
 * its bot in bot_built, follows the bot's events in apply_event and ends through run_ended or the
 * pair begin_stop and finish_stop. The generation handed out by a start or a stop must be passed
 * back in the later calls of that run; `current` compares it with the record's, so a replaced run
 * finds no record to change. Timeouts and channel changes are checked the same way.
 */
#include "profiles/profile_registry.h"

#include "profiles/profile_monitor.h"
#include "util/text.h"
#include "util/thread_handle.h"

namespace velmora::profiles {

using config::Json;

namespace {

const char* const DEFAULT_SERVER_NAME = "Servidor TeamTalk";

// Puts a break between lines but none at the end, so an empty list gives an empty string.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

ProfileRegistry::ProfileRegistry(util::ClockPtr clock) : clock_(std::move(clock)) {}

ProfileRuntime* ProfileRegistry::find(const std::string& id) {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second;
}

const ProfileRuntime* ProfileRegistry::find(const std::string& id) const {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second;
}

// For steps that need a known profile; elsewhere an unknown id is simply nothing to do. Like find
// and current it takes no lock itself, so the caller must hold the mutex for as long as it uses
// the result.
ProfileRuntime& ProfileRegistry::record(const std::string& id) {
    ProfileRuntime* r = find(id);
    if (!r) throw config::MissingKeyError("'" + id + "'");
    return *r;
}

// Null for an unknown id as well as for an outdated run: with the record at generation 5, a caller
// that passes 4 gets null.
ProfileRuntime* ProfileRegistry::current(const std::string& id, std::uint64_t generation) {
    ProfileRuntime* r = find(id);
    return r && r->generation == generation ? r : nullptr;
}

void ProfileRegistry::add(const std::string& id, const std::string& name, bool enabled) {
    std::lock_guard lock(mutex_);
    // Tested before the insert below, so a known id keeps its place and is not listed twice.
    if (!records_.contains(id)) order_.push_back(id);
    ProfileRuntime fresh;
    fresh.profile_id = id;
    fresh.name = name;
    fresh.enabled = enabled;
    // The whole record is exchanged, so the rings, bot and thread handle of a known id go with the
    // old one.
    records_.insert_or_assign(id, std::move(fresh));
}

bool ProfileRegistry::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return records_.contains(id);
}

std::vector<std::string> ProfileRegistry::ids() const {
    std::lock_guard lock(mutex_);
    return order_;
}

void ProfileRegistry::set_name(const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (ProfileRuntime* r = find(id)) r->name = name;
}

void ProfileRegistry::set_enabled(const std::string& id, bool enabled) {
    std::lock_guard lock(mutex_);
    if (ProfileRuntime* r = find(id)) r->enabled = enabled;
}

bool ProfileRegistry::running(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const ProfileRuntime* r = find(id);
    // Asks the thread, not the state: a profile that shows "Erro" because its thread is stuck
    // still counts as running.
    return r && r->thread && r->thread->alive();
}

std::shared_ptr<bot::ProfileBot> ProfileRegistry::bot(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const ProfileRuntime* r = find(id);
    return r ? r->bot : nullptr;
}

SupervisorSnapshot ProfileRegistry::snapshot(const std::optional<std::string>& selected) const {
    SupervisorSnapshot snap;
    std::lock_guard lock(mutex_);
    for (const auto& id : order_) {
        // `at` finds every id, because add enters it in both containers and nothing takes one out.
        const ProfileRuntime& r = records_.at(id);
        snap.profiles.push_back({id, r.name, r.enabled, r.state, r.channels, r.server_name, r.current_channel});
    }
    snap.general = joined_lines(general_.lines());
    if (selected) {
        if (const ProfileRuntime* r = find(*selected)) {
            snap.detail = joined_lines(r->detail.lines());
            snap.messages = joined_lines(r->messages.lines());
        }
    }
    return snap;
}

void ProfileRegistry::clear(const std::optional<std::string>& id, const std::string& target) {
    std::lock_guard lock(mutex_);
    // The general ring belongs to no profile, so this target works without an id.
    if (target == "general") {
        general_.clear();
        return;
    }
    if (!id) return;
    ProfileRuntime* r = find(*id);
    if (!r) return;
    if (target == "detail") r->detail.clear();
    if (target == "messages") r->messages.clear();
}

void ProfileRegistry::append_line(const std::string& id, const std::string& kind, const std::string& text) {
    // Taken before the lock, so two threads that report at nearly the same moment can append in
    // the opposite order to their times.
    const std::string prefix = monitor_time_prefix();
    std::lock_guard lock(mutex_);
    ProfileRuntime* r = find(id);
    if (!r) return;
    if (kind == "message") {
        r->messages.push_back(prefix + " " + text);
    } else {
        r->detail.push_back(prefix + " " + text);
        general_.push_back(prefix + " " + r->name + ": " + text);
    }
}

std::optional<ProfileRegistry::Started> ProfileRegistry::begin_start(const std::string& id,
                                                                     const std::optional<std::string>& name,
                                                                     const Launch& launch) {
    std::lock_guard lock(mutex_);
    ProfileRuntime& r = record(id);
    // Refused before anything is changed, so the name, generation and state stay as they were.
    if (closed_ || (r.thread && r.thread->alive())) return std::nullopt;
    if (name) r.name = *name;
    // Raised before the launch, which passes the number on: a record at 4 becomes 5, the new
    // thread gets 5, and calls still carrying 4 stop matching.
    const std::uint64_t generation = ++r.generation;
    r.state = "Iniciando";
    r.started_at = clock_->now();
    // Started under the lock, so that no second start or a stop can come between the new generation
    // and its thread.
    r.thread = launch(generation);
    return Started{generation, r.started_at};
}

bool ProfileRegistry::bot_built(const std::string& id, std::uint64_t generation,
                                std::shared_ptr<bot::ProfileBot> bot) {
    std::lock_guard lock(mutex_);
    ProfileRuntime* r = current(id, generation);
    // On false the registry has kept nothing, and the reference passed in is released with the
    // parameter.
    if (!r) return false;
    r->bot = std::move(bot);
    r->state = "Conectando";
    return true;
}

void ProfileRegistry::mark_error(const std::string& id, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (ProfileRuntime* r = current(id, generation)) r->state = "Erro";
}

void ProfileRegistry::run_ended(const std::string& id, std::uint64_t generation, bool failed) {
    // Locals are destroyed in reverse order, so this must stand above the lock guard; below it, a
    // last reference would run the bot's destructor with the mutex held.
    std::shared_ptr<bot::ProfileBot> released;  // dropped after the lock
    std::lock_guard lock(mutex_);
    ProfileRuntime* r = current(id, generation);
    if (!r) return;
    released = std::move(r->bot);
    r->state = failed ? "Erro" : "Parado";
}

ProfileRegistry::Stopping ProfileRegistry::begin_stop(const std::string& id) {
    std::lock_guard lock(mutex_);
    ProfileRuntime& r = record(id);
    // The stop takes a number of its own, which outdates the run at once: its later events and its
    // run_ended change nothing, and settling the state is left to finish_stop with this number.
    const std::uint64_t generation = ++r.generation;
    r.state = "Parando";
    // Copies of both pointers, so the caller can work on the bot and the thread without the lock
    // while the record still holds them.
    return {generation, r.bot, r.thread};
}

void ProfileRegistry::finish_stop(const std::string& id, const Stopping& stopping, ThreadEnd end) {
    const std::string prefix = monitor_time_prefix();
    std::shared_ptr<bot::ProfileBot> released;  // dropped after the lock
    std::lock_guard lock(mutex_);
    ProfileRuntime* r = current(id, stopping.generation);
    if (!r) return;  // a start came after this stop: the record is the new run's
    released = std::move(r->bot);
    if (end == ThreadEnd::stuck) {
        // begin_start asks this handle and not the state, so its refusal lasts as long as the
        // thread lives, whatever label is shown.
        r->thread = stopping.thread;
        r->state = "Erro";
        r->detail.push_back(prefix +
                            " O perfil recebeu ordem para desligar, mas a thread do TeamTalk não terminou. "
                            "Feche o programa completamente antes de tentar iniciar este perfil novamente.");
        return;
    }
    if (end == ThreadEnd::ended) r->thread.reset();
    r->state = "Parado";
    r->channels.clear();
    r->current_channel.clear();
}

ProfileRegistry::EventOutcome ProfileRegistry::apply_event(const std::string& id, std::uint64_t generation,
                                                           const std::string& kind, const Json& payload) {
    EventOutcome outcome;
    std::lock_guard lock(mutex_);
    ProfileRuntime* r = current(id, generation);
    if (!r) return outcome;
    outcome.current = true;
    outcome.bot = r->bot;
    if (kind == "channels") {
        r->channels.clear();
        // The list is rebuilt from each event, so a channel the event leaves out is gone. An item
        // with nothing but id 7 becomes channel 7 with parent 0, an empty name and no password.
        for (const auto& item : payload.value("items", Json::array())) {
            r->channels.push_back({item.value("id", 0), item.value("parent_id", 0),
                                   item.value("name", std::string()), item.value("password", false)});
        }
        std::string server = payload.value("server_name", std::string());
        r->server_name = server.empty() ? DEFAULT_SERVER_NAME : server;
    } else if (kind == "connection_lost") {
        r->state = "Reconectando";
        r->channels.clear();
        r->current_channel.clear();
    } else if (kind == "joined") {
        r->state = "Ligado";
        std::string path = payload.value("path", std::string());
        r->current_channel = path.empty() ? "/" : path;
        // A pending change is confirmed only by a join into the channel that was asked for; a
        // reconnect into the old channel leaves it pending.
        if (r->pending_channel_change && payload.value("channel_id", -1) == r->pending_channel_id) {
            // The password is copied into the outcome before the pending fields are cleared;
            // afterwards the record no longer has it.
            outcome.confirmed_channel.emplace(r->current_channel, r->pending_channel_password);
            r->pending_channel_change = false;
            r->pending_channel_password.clear();
            r->pending_channel_id = 0;
        }
    } else if (kind == "status" && util::contains(event_text(payload), "Conectado e presente")) {
        // A second way to "Ligado" besides a join; it leaves the current channel and a pending
        // change alone.
        r->state = "Ligado";
    }
    // Only a start still under way can be marked by its watchdog, and no event leads back to one.
    outcome.start_settled = r->state != "Iniciando" && r->state != "Conectando";
    return outcome;
}

std::optional<ProfileRegistry::ChannelChange> ProfileRegistry::begin_channel_change(const std::string& id,
                                                                                    int channel_id,
                                                                                    const std::string& password) {
    std::lock_guard lock(mutex_);
    ProfileRuntime& r = record(id);
    if (!r.bot) return std::nullopt;
    // A new request overwrites one still pending: after 5 and then 8, a join into 8 confirms, and
    // a late refusal of 5 is ignored by drop_channel_change because the ids differ.
    r.pending_channel_change = true;
    r.pending_channel_id = channel_id;
    r.pending_channel_password = password;
    return ChannelChange{r.bot, r.generation};
}

void ProfileRegistry::drop_channel_change(const std::string& id, std::uint64_t generation, int channel_id) {
    std::lock_guard lock(mutex_);
    ProfileRuntime* r = current(id, generation);
    if (!r || !r->pending_channel_change || r->pending_channel_id != channel_id) return;
    r->pending_channel_change = false;
    r->pending_channel_password.clear();
    r->pending_channel_id = 0;
}

std::optional<ProfileRegistry::StartupTimeout> ProfileRegistry::startup_timed_out(const std::string& id,
                                                                                  std::uint64_t generation,
                                                                                  util::Clock::time_point started_at,
                                                                                  double seconds) {
    const std::string prefix = monitor_time_prefix();
    std::lock_guard lock(mutex_);
    ProfileRuntime* r = current(id, generation);
    // add replaces a record together with its counter, so a generation number can come up again;
    // the start time tells two such starts apart.
    if (!r || r->started_at != started_at) return std::nullopt;
    if (r->state != "Iniciando" && r->state != "Conectando") return std::nullopt;
    r->state = "Erro";
    // The cast cuts off the fraction, so 45.9 seconds are reported as 45.
    r->detail.push_back(prefix + " O TeamTalk não concluiu a inicialização do perfil em " +
                        std::to_string(static_cast<long long>(seconds)) +
                        " segundos. Verifique o servidor e os dados de conexão.");
    general_.push_back(prefix + " " + r->name + ": inicialização TeamTalk não concluída.");
    // The thread is not stopped here; the result tells the caller whether it is still alive. The
    // generation stays the same, so a late join of this run can still turn "Erro" into "Ligado".
    return StartupTimeout{r->thread && r->thread->alive()};
}

bool ProfileRegistry::wait_spacing(util::Clock::duration length) {
    std::unique_lock lock(mutex_);
    // The predicate reports a close, so the result is negated: closed gives false, a length that
    // ran out gives true.
    return !clock_->wait_for(lock, changed_, length, {}, [&] { return closed_; });
}

bool ProfileRegistry::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        closed_ = true;
    }
    // The flag was set under the mutex first, so a waiter either sees it when it checks or is
    // already asleep and is woken here.
    changed_.notify_all();
    return true;
}

bool ProfileRegistry::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace velmora::profiles
