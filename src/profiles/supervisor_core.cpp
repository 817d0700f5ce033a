/*
 * Runs each profile's bot on its own thread and ties the registry, journal, timer and settings
 * writer together around it. A start obtains a generation from the registry and schedules a
 * deadline, while the new thread builds the bot, registers it, runs it and cleans up. Bot events
 * come back through on_event, which updates the registry first and writes the journal afterwards.
 * The generation travels with the thread, its events and its deadline, so leftovers of an earlier
 * start do not disturb a later one. Shutdown stops the profiles before the services they use.
 */
#include "profiles/supervisor_core.h"

#include <algorithm>

#include "logging/logger.h"
#include "media/pot_provider.h"
#include "profiles/profile_log_sink.h"
#include "profiles/profile_store.h"
#include "storage/bot_database.h"
#include "updates/server_monitor.h"
#include "util/thread_handle.h"

namespace velmora::profiles {

using config::Json;

// A missing, zero, negative or unreadable setting leaves 60 seconds. The minimum is applied last,
// so 20 configured with a minimum of 45 gives 45, and 90 stays 90.
double startup_timeout_seconds(const config::BotConfig& document, double minimum) {
    double seconds = 60.0;
    try {
        double configured = document.section("teamtalk").number("startup_timeout_seconds", 0.0);
        if (configured > 0) seconds = configured;
    } catch (const std::exception& error) {
        vlog::debug("Não foi possível ler startup_timeout_seconds: %s", error.what());
    }
    return std::max(seconds, minimum);
}

namespace {

SupervisorOptions with_clock(SupervisorOptions options) {
    // Filled in before the options become a const member, because the registry and the timer are
    // both built from this clock.
    if (!options.clock) options.clock = util::steady_clock();
    return options;
}

}  // namespace

SupervisorCore::SupervisorCore(std::shared_ptr<ProfileStore> store_, platform::PlatformRuntime runtime_,
                               std::filesystem::path resource_folder_, bot::BotFactory factory_,
                               SupervisorOptions options_)
    : store(std::move(store_)),
      runtime(std::move(runtime_)),
      resource_folder(std::move(resource_folder_)),
      factory(std::move(factory_)),
      options(with_clock(std::move(options_))),
      server_monitor(std::make_shared<updates::ServerMonitor>()),
      registry(options.clock),
      monitor(registry, journal_writer(store->database())) {
    // A timer passed in through the options leaves owns_timer_ false, so close does not stop it.
    timer_ = options.timer ? options.timer : util::Timer::for_clock(options.clock, owns_timer_);
}

SupervisorCore::~SupervisorCore() = default;

void SupervisorCore::start(const std::string& id) {
    std::optional<std::string> name;
    if (auto row = store->get(id)) name = row->name;
    // Throws unless a shared_ptr already owns the core, so no profile can be started from the
    // constructor. The thread's copy keeps the core alive until run_profile returns.
    auto self = shared_from_this();
    auto started = registry.begin_start(id, name, [&](std::uint64_t generation) {
        return util::ThreadHandle::start("VelmoraBotProfile-" + id,
                                         [self, id, generation] { self->run_profile(id, generation); });
    });
    // A refused start leaves no trace: no watchdog is scheduled and nothing goes into the journal.
    if (!started) {
        if (registry.closed()) vlog::info("Supervisor encerrado; o perfil %s não será iniciado.", id);
        return;
    }
    watch_startup(id, started->generation, started->at);
    monitor.add(id, "detail", "Perfil iniciado.");
}

// The order matters: the registry first hands over the bot and thread of the current run, then the
// bot is closed so that its thread can end, and only then is that thread waited for. How the wait
// went decides what finish_stop records.
void SupervisorCore::stop(const std::string& id) {
    const ProfileRegistry::Stopping stopping = registry.begin_stop(id);
    end_watchdog(id);
    if (stopping.bot) {
        try {
            // A throwing close must not skip the wait and finish_stop below, or the stop would
            // stay half done in the registry.
            stopping.bot->close();
        } catch (...) {
            vlog::exception(vlog::Level::error, "Falha ao fechar perfil %s", id);
        }
    }
    auto end = ProfileRegistry::ThreadEnd::ended;
    // A bot's shutdown callback reaches this point through close, possibly on the very thread
    // being stopped. Waiting for itself would only use up stop_wait and report the profile as
    // stuck.
    if (stopping.thread && stopping.thread->is_current()) {
        end = ProfileRegistry::ThreadEnd::own_thread;  // this thread ends once the stop has returned
    } else if (stopping.thread && !stopping.thread->wait_for(options.stop_wait)) {
        end = ProfileRegistry::ThreadEnd::stuck;
    }
    registry.finish_stop(id, stopping, end);
    if (end == ProfileRegistry::ThreadEnd::stuck) {
        vlog::error("Perfil %s não encerrou em tempo hábil; mantendo thread viva para evitar nova "
                    "instância sobreposta.",
                    id);
    }
    monitor.add(id, "detail",
                end == ProfileRegistry::ThreadEnd::stuck ? "Perfil não terminou de desligar completamente."
                                                         : "Perfil desligado.");
    monitor.flush(std::chrono::duration_cast<std::chrono::milliseconds>(options.stop_wait));
}

void SupervisorCore::run_profile(const std::string& id, std::uint64_t generation) {
    std::shared_ptr<SQLiteProfileLogHandler> sink;
    std::shared_ptr<bot::ProfileBot> bot;
    std::optional<std::string> failure;
    try {
        auto database = store->database();
        sink = std::make_shared<SQLiteProfileLogHandler>(monitor.writer(), id);
        // Added before the factory runs, so records logged while the bot is being built can reach
        // the sink too.
        logging::add_sink(sink);
        bot::BotParams params{store->config(id), runtime, resource_folder, store->data_root(),
                              store->data_root(), server_monitor, {}, {}, id, database};
        // The callbacks live inside the bot, so a strong reference would let a bot held elsewhere
        // keep the core alive. Once the core is gone, they do nothing.
        std::weak_ptr<SupervisorCore> weak = weak_from_this();
        params.on_event = [weak, id, generation](const std::string& kind, const Json& payload) {
            if (auto core = weak.lock()) core->on_event(id, generation, kind, payload);
        };
        params.shutdown = [weak] {
            if (auto core = weak.lock()) core->close();
        };
        bot = factory(std::move(params));
        // When the registry does not accept the bot, run is skipped, but control still reaches the
        // close below.
        if (registry.bot_built(id, generation, bot)) bot->run();
    } catch (const std::exception& error) {
        failure = error.what();
        vlog::exception(vlog::Level::error, "Falha no perfil %s", id);
    } catch (...) {
        // Whatever a bot throws ends here: the profile shows the error, the process goes on.
        failure = "falha inesperada no perfil.";
        vlog::exception(vlog::Level::error, "Falha no perfil %s", id);
    }
    // The error is journaled and marked before the bot is closed, so it shows even if closing
    // takes long.
    if (failure) {
        monitor.add(id, "detail", "Erro: " + *failure);
        registry.mark_error(id, generation);
    }
    if (bot) {
        try {
            bot->close();
        } catch (...) {
            vlog::exception(vlog::Level::error, "Falha ao fechar perfil %s", id);
        }
    }
    registry.run_ended(id, generation, failure.has_value());
    // The generation is passed because this thread may end late: if generation 4 finishes after 5
    // has started, the entry holds 5 and its watchdog stays.
    end_watchdog(id, generation);
    if (sink) {
        // Detached from the logger before it is closed, and only after the bot's own close, whose
        // records can still reach it.
        logging::remove_sink(sink);
        sink->close();
    }
}

void SupervisorCore::watch_startup(const std::string& id, std::uint64_t generation,
                                   util::Clock::time_point started_at) {
    // Used when the stored configuration cannot be read, so the start still gets a deadline.
    double timeout = std::max(60.0, options.minimum_startup_timeout);
    try {
        timeout = startup_timeout_seconds(store->config(id), options.minimum_startup_timeout);
    } catch (const std::exception& error) {
        vlog::debug("Não foi possível ler o tempo de inicialização do perfil %s: %s", id, error.what());
    }
    std::weak_ptr<SupervisorCore> weak = weak_from_this();
    std::lock_guard lock(watchdogs_mutex_);
    Watchdog& watchdog = watchdogs_[id];
    // Zero marks an entry just created by the lookup above. Any other value is the task of an
    // earlier start, which would otherwise stay scheduled with no entry left to cancel it by.
    if (watchdog.task != 0) timer_->cancel(watchdog.task);
    watchdog.generation = generation;
    // Counted from the registry's start time, not from now: a start at second 100 with a timeout
    // of 60 is due at 160, however long reading the configuration took.
    watchdog.task = timer_->schedule_at(started_at + util::Clock::seconds(timeout), "VelmoraBotStartupWatchdog-" + id,
                                        [weak, id, generation, started_at, timeout] {
                                            if (auto core = weak.lock())
                                                core->startup_deadline(id, generation, started_at, timeout);
                                        });
}

void SupervisorCore::startup_deadline(const std::string& id, std::uint64_t generation,
                                      util::Clock::time_point started_at, double timeout) {
    {
        std::lock_guard lock(watchdogs_mutex_);
        const auto found = watchdogs_.find(id);
        // The task has fired, so its entry is dropped, unless a newer start has already replaced
        // it. The lock is released before the registry is asked whether the start really timed
        // out.
        if (found != watchdogs_.end() && found->second.generation == generation) watchdogs_.erase(found);
    }
    if (auto fired = registry.startup_timed_out(id, generation, started_at, timeout)) {
        vlog::error("Perfil %s ficou preso na inicialização TeamTalk por %.1fs; thread_ativa=%s", id, timeout,
                    fired->thread_alive ? "True" : "False");
    }
}

void SupervisorCore::end_watchdog(const std::string& id, std::optional<std::uint64_t> generation) {
    std::lock_guard lock(watchdogs_mutex_);
    const auto found = watchdogs_.find(id);
    if (found == watchdogs_.end() || (generation && found->second.generation != *generation)) return;
    timer_->cancel(found->second.task);
    watchdogs_.erase(found);
}

// There is no wait before the first profile: with a spacing of 2 seconds, three profiles start at
// about 0, 2 and 4 seconds. A false result from the wait ends the sequence, while a start that
// throws is logged and the next one still gets its turn.
void SupervisorCore::start_sequence(const char* thread_name, std::vector<std::string> ids) {
    auto self = shared_from_this();
    util::ThreadHandle::start(thread_name, [self, ids = std::move(ids)] {
        const auto spacing = std::chrono::duration_cast<util::Clock::duration>(self->options.start_spacing);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i > 0 && !self->registry.wait_spacing(spacing)) return;
            try {
                self->start(ids[i]);  // refused once the supervisor is closed
            } catch (...) {
                vlog::exception(vlog::Level::error, "Falha ao iniciar perfil %s", ids[i]);
            }
        }
    });
}

void SupervisorCore::close() {
    // Only the call that actually closes the registry goes on. Another one returns at once,
    // possibly while the first is still stopping profiles.
    if (!registry.close()) return;
    // Every profile of the store, and any other known one whose thread may still run (a profile
    // deleted while it ran).
    std::vector<std::string> ids;
    for (const auto& row : store->list()) ids.push_back(row.id);
    for (const auto& id : registry.ids())
        if (std::find(ids.begin(), ids.end(), id) == ids.end() && registry.running(id)) ids.push_back(id);
    for (const auto& id : ids) {
        try {
            // Stored profiles without a registry record are skipped, since stop would journal a
            // shutdown for them.
            if (registry.contains(id)) stop(id);
        } catch (...) {
            vlog::exception(vlog::Level::error, "Falha ao encerrar perfil %s", id);
        }
    }
    server_monitor->close();
    media::close_shared_pot_provider();
    // Closed after the profiles, because bots that are being stopped can still queue channel
    // changes and journal lines.
    settings_writer.close();
    monitor.close();
    if (owns_timer_) timer_->stop();
}

void SupervisorCore::on_event(const std::string& id, std::uint64_t generation, const std::string& kind,
                              const Json& payload) {
    const ProfileRegistry::EventOutcome outcome = registry.apply_event(id, generation, kind, payload);
    // An event from a superseded run ends here, before it can cancel a watchdog, store a channel
    // or reach the journal.
    if (!outcome.current) return;
    if (outcome.start_settled) end_watchdog(id, generation);
    if (outcome.confirmed_channel)
        remember_channel(id, outcome.confirmed_channel->first, outcome.confirmed_channel->second);

    // A channel list only updates the registry; it leaves no journal line.
    if (kind == "channels") return;
    if (kind == "message") {
        if (log_messages(outcome.bot, id)) monitor.add(id, "message", event_text(payload));
    } else if (kind == "joined") {
        // Missing fields fall back to defaults, so an empty payload is journaled as channel "/"
        // with id 0.
        std::string path = payload.value("path", std::string());
        monitor.add(id, "detail", "Entrou no canal " + (path.empty() ? "/" : path) + " (id " +
                                      std::to_string(payload.value("channel_id", 0)) + ").");
    } else if (kind == "connection_lost") {
        monitor.add(id, "detail", "Conexão com o servidor TeamTalk perdida.");
    } else {
        monitor.add(id, "detail", event_text(payload));
    }
}

bool SupervisorCore::log_messages(const std::shared_ptr<bot::ProfileBot>& bot, const std::string& id) const {
    try {
        // The running bot's own document holds every live change; the database is read only when no
        // bot runs (an event that comes while the bot is still being built).
        const config::BotConfig document = bot ? bot->config() : store->config(id);
        return document.section("interaction").boolean("log_messages", true);
    } catch (const std::exception&) {
        // An unreadable configuration counts as logging enabled, the same default as a missing
        // setting.
        return true;
    }
}

}  // namespace velmora::profiles
