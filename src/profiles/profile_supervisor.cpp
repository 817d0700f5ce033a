#include "profiles/profile_supervisor.h"

#include <condition_variable>
#include <ctime>
#include <map>

#include "logging/logger.h"
#include "profiles/profile_log_sink.h"
#include "profiles/profile_runtime.h"
#include "profiles/profile_store.h"
#include "storage/bot_database.h"
#include "updates/server_monitor.h"
#include "util/text.h"
#include "util/thread_handle.h"

namespace velmora::profiles {

using config::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t GENERAL_RING_CAPACITY = 1500;

double monotonic_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string clock_prefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "[%H:%M:%S]", &local);
    return text;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string payload_text(const Json& payload) {
    if (payload.is_string()) return payload.get<std::string>();
    if (payload.is_null()) return {};
    return payload.dump();
}

}  // namespace

bool is_private_server_notice(const std::string& text) {
    const std::string folded = util::casefold(text);
    static const char* subjects[] = {"servidor da velmora", "servidor velmora", "velmora server"};
    static const char* problems[] = {"não foi possível conectar", "nao foi possivel conectar", "desativado",
                                     "indisponível", "indisponivel"};
    bool subject = false, problem = false;
    for (const char* s : subjects) subject = subject || util::contains(folded, s);
    for (const char* p : problems) problem = problem || util::contains(folded, p);
    return subject && problem;
}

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

// Everything the supervisor's threads share. Threads hold it by shared_ptr, so a thread that outlives
// the supervisor object still finds what it touches alive.
struct ProfileSupervisor::Core : std::enable_shared_from_this<Core> {
    std::shared_ptr<ProfileStore> store;
    platform::PlatformRuntime runtime;
    std::filesystem::path resource_folder;
    bot::BotFactory factory;
    SupervisorOptions options;
    std::shared_ptr<updates::ServerMonitor> server_monitor = std::make_shared<updates::ServerMonitor>();

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable closing_cv;
    bool closed = false;
    std::vector<std::string> order;  // ids in the order they became known
    std::map<std::string, ProfileRuntime> records;
    TextRing general{GENERAL_RING_CAPACITY};

    ProfileRuntime& record(const std::string& id) {
        auto it = records.find(id);
        if (it == records.end()) throw config::MissingKeyError("'" + id + "'");
        return it->second;
    }

    // Sleeps `duration` unless the supervisor closes first; answers false when closed.
    bool sleep(std::chrono::duration<double> duration) {
        std::unique_lock lock(mutex);
        return !closing_cv.wait_for(lock, duration, [this] { return closed; });
    }

    void add_profile(const std::string& id, const std::string& name, bool enabled) {
        std::lock_guard lock(mutex);
        if (!records.contains(id)) order.push_back(id);
        ProfileRuntime fresh;
        fresh.profile_id = id;
        fresh.name = name;
        fresh.enabled = enabled;
        records.insert_or_assign(id, std::move(fresh));
    }

    // Monitor line of a profile: message lines to its messages ring, the rest to its detail ring and,
    // with the profile's name, to the general ring; then recorded in the database.
    void add_line(const std::string& id, const std::string& kind, const std::string& text) {
        if (kind == "detail" && is_private_server_notice(text)) {
            vlog::info("Aviso interno omitido da interface do perfil %s: %s", id, text);
        } else {
            std::lock_guard lock(mutex);
            auto it = records.find(id);
            if (it != records.end()) {
                std::string line = clock_prefix() + " " + text;
                if (kind == "message") {
                    it->second.messages.push_back(line);
                } else {
                    it->second.detail.push_back(line);
                    general.push_back(clock_prefix() + " " + it->second.name + ": " + text);
                }
            }
        }
        try {
            store->database()->add_event(id, kind, text);
        } catch (...) {
            vlog::exception(vlog::Level::error, "Não foi possível registrar evento do perfil %s no banco local", id);
        }
    }

    bool log_messages(const std::string& id) {
        try {
            return store->config(id).section("interaction").boolean("log_messages", true);
        } catch (const std::exception&) {
            return true;
        }
    }

    void on_event(const std::string& id, std::uint64_t generation, const std::string& kind, const Json& payload) {
        std::optional<std::pair<std::string, std::string>> confirmed_channel;  // path, password
        {
            std::lock_guard lock(mutex);
            auto it = records.find(id);
            if (it == records.end() || it->second.generation != generation) return;
            ProfileRuntime& r = it->second;
            if (kind == "channels") {
                r.channels.clear();
                for (const auto& item : payload.value("items", Json::array())) {
                    r.channels.push_back({item.value("id", 0), item.value("parent_id", 0),
                                          item.value("name", std::string()), item.value("password", false)});
                }
                std::string server = payload.value("server_name", std::string());
                r.server_name = server.empty() ? "Servidor TeamTalk" : server;
                return;
            }
            if (kind == "connection_lost") {
                r.state = "Reconectando";
                r.channels.clear();
                r.current_channel.clear();
            } else if (kind == "joined") {
                r.state = "Ligado";
                std::string path = payload.value("path", std::string());
                r.current_channel = path.empty() ? "/" : path;
                // A pending change is confirmed only by a join into the channel that was asked for; a
                // reconnect into the old channel leaves it pending.
                if (r.pending_channel_change && payload.value("channel_id", -1) == r.pending_channel_id) {
                    confirmed_channel.emplace(r.current_channel, r.pending_channel_password);
                    r.pending_channel_change = false;
                    r.pending_channel_password.clear();
                    r.pending_channel_id = 0;
                }
            } else if (kind == "status" && util::contains(payload_text(payload), "Conectado e presente")) {
                r.state = "Ligado";
            }
        }
        if (confirmed_channel) remember_channel(id, confirmed_channel->first, confirmed_channel->second);

        if (kind == "message") {
            if (log_messages(id)) add_line(id, "message", payload_text(payload));
        } else if (kind == "joined") {
            add_line(id, "detail", "Entrou no canal " + payload.value("path", std::string("/")) + " (id " +
                                       std::to_string(payload.value("channel_id", 0)) + ").");
        } else if (kind == "connection_lost") {
            add_line(id, "detail", "Conexão com o servidor TeamTalk perdida.");
        } else {
            add_line(id, "detail", payload_text(payload));
        }
    }

    void remember_channel(const std::string& id, const std::string& path, const std::string& password) {
        try {
            config::BotConfig document = store->config(id);
            auto teamtalk = document.section("teamtalk");
            teamtalk.set("channel", path);
            teamtalk.set("channel_password", password);
            document.save();
        } catch (...) {
            vlog::exception(vlog::Level::error, "Não foi possível salvar o canal do perfil %s", id);
        }
        // The running session reconnects into its own document's channel: move it too.
        std::shared_ptr<bot::ProfileBot> bot;
        {
            std::lock_guard lock(mutex);
            auto it = records.find(id);
            if (it != records.end()) bot = it->second.bot;
        }
        if (bot) {
            auto teamtalk = bot->config().section("teamtalk");
            teamtalk.set("channel", path);
            teamtalk.set("channel_password", password);
        }
    }

    void run_profile(const std::string& id, std::uint64_t generation) {
        auto database = store->database();
        auto sink = std::make_shared<SQLiteProfileLogHandler>(database, id);
        logging::add_sink(sink);
        std::shared_ptr<bot::ProfileBot> bot;
        bool failed = false;
        try {
            bot::BotParams params{store->config(id), runtime, resource_folder, store->data_root(),
                                  store->data_root(), server_monitor, {}, {}, id, database};
            std::weak_ptr<Core> weak = weak_from_this();
            params.on_event = [weak, id, generation](const std::string& kind, const Json& payload) {
                if (auto core = weak.lock()) core->on_event(id, generation, kind, payload);
            };
            params.shutdown = [weak] {
                if (auto core = weak.lock()) core->close();
            };
            bot = factory(std::move(params));
            bool current = false;
            {
                std::lock_guard lock(mutex);
                ProfileRuntime& r = record(id);
                current = r.generation == generation;
                if (current) {
                    r.bot = bot;
                    r.state = "Conectando";
                }
            }
            if (current) bot->run();
        } catch (const std::exception& error) {
            failed = true;
            vlog::exception(vlog::Level::error, "Falha no perfil %s", id);
            add_line(id, "detail", std::string("Erro: ") + error.what());
            std::lock_guard lock(mutex);
            auto it = records.find(id);
            if (it != records.end() && it->second.generation == generation) it->second.state = "Erro";
        }
        if (bot) {
            try {
                bot->close();
            } catch (...) {
                vlog::exception(vlog::Level::error, "Falha ao fechar perfil %s", id);
            }
        }
        {
            std::lock_guard lock(mutex);
            auto it = records.find(id);
            if (it != records.end() && it->second.generation == generation) {
                it->second.bot.reset();
                it->second.state = failed ? "Erro" : "Parado";
            }
        }
        logging::remove_sink(sink);
        sink->close();
    }

    void watch_startup(const std::string& id, std::uint64_t generation, double started_at) {
        double timeout = 60.0;
        try {
            timeout = startup_timeout_seconds(store->config(id), options.minimum_startup_timeout);
        } catch (const std::exception& error) {
            vlog::debug("Não foi possível ler o tempo de inicialização do perfil %s: %s", id, error.what());
            timeout = std::max(60.0, options.minimum_startup_timeout);
        }
        if (!sleep(std::chrono::duration<double>(timeout))) return;
        std::lock_guard lock(mutex);
        auto it = records.find(id);
        if (it == records.end()) return;
        ProfileRuntime& r = it->second;
        if (r.generation != generation || std::abs(r.started_at - started_at) > 0.001) return;
        if (r.state != "Iniciando" && r.state != "Conectando") return;
        r.state = "Erro";
        const auto seconds = static_cast<long long>(timeout);
        r.detail.push_back(clock_prefix() + " O TeamTalk não concluiu a inicialização do perfil em " +
                           std::to_string(seconds) +
                           " segundos. Verifique o servidor e os dados de conexão.");
        general.push_back(clock_prefix() + " " + r.name + ": inicialização TeamTalk não concluída.");
        vlog::error("Perfil %s ficou preso na inicialização TeamTalk por %.1fs; thread_ativa=%s", id, timeout,
                    r.thread && r.thread->alive() ? "True" : "False");
    }

    void start(const std::string& id) {
        std::uint64_t generation = 0;
        double started_at = 0;
        {
            std::lock_guard lock(mutex);
            ProfileRuntime& r = record(id);
            if (r.thread && r.thread->alive()) return;
            if (auto row = store->get(id)) r.name = row->name;
            generation = ++r.generation;
            r.state = "Iniciando";
            r.started_at = started_at = monotonic_seconds();
            auto self = shared_from_this();
            r.thread = util::ThreadHandle::start("VelmoraBotProfile-" + id,
                                                 [self, id, generation] { self->run_profile(id, generation); });
            util::ThreadHandle::start("VelmoraBotStartupWatchdog-" + id, [self, id, generation, started_at] {
                self->watch_startup(id, generation, started_at);
            });
        }
        add_line(id, "detail", "Perfil iniciado.");
    }

    void stop(const std::string& id) {
        std::shared_ptr<bot::ProfileBot> bot;
        std::shared_ptr<util::ThreadHandle> thread;
        {
            std::lock_guard lock(mutex);
            ProfileRuntime& r = record(id);
            ++r.generation;
            r.state = "Parando";
            bot = r.bot;
            thread = r.thread;
        }
        if (bot) bot->close();
        if (thread && !thread->is_current()) thread->wait_for(options.stop_wait);
        const bool alive = thread && thread->alive();
        {
            std::lock_guard lock(mutex);
            ProfileRuntime& r = record(id);
            r.bot.reset();
            if (alive) {
                // Keeping the thread blocks a second bot of this profile from starting beside it.
                r.thread = thread;
                r.state = "Erro";
                r.detail.push_back(clock_prefix() +
                                   " O perfil recebeu ordem para desligar, mas a thread do TeamTalk não terminou. "
                                   "Feche o programa completamente antes de tentar iniciar este perfil novamente.");
                vlog::error("Perfil %s não encerrou em tempo hábil; mantendo thread viva para evitar nova "
                            "instância sobreposta.",
                            id);
            } else {
                r.thread.reset();
                r.state = "Parado";
                r.channels.clear();
                r.current_channel.clear();
            }
        }
        add_line(id, "detail", alive ? "Perfil não terminou de desligar completamente." : "Perfil desligado.");
    }

    void start_sequence(const char* thread_name, std::vector<std::string> ids) {
        auto self = shared_from_this();
        util::ThreadHandle::start(thread_name, [self, ids = std::move(ids)] {
            for (size_t i = 0; i < ids.size(); ++i) {
                if (i > 0 && !self->sleep(self->options.start_spacing)) return;
                if (self->is_closed()) return;
                try {
                    self->start(ids[i]);
                } catch (...) {
                    vlog::exception(vlog::Level::error, "Falha ao iniciar perfil %s", ids[i]);
                }
            }
        });
    }

    bool is_closed() const {
        std::lock_guard lock(mutex);
        return closed;
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
        }
        closing_cv.notify_all();
        for (const auto& row : store->list()) {
            try {
                bool known = false;
                {
                    std::lock_guard lock(mutex);
                    known = records.contains(row.id);
                }
                if (known) stop(row.id);
            } catch (...) {
                vlog::exception(vlog::Level::error, "Falha ao encerrar perfil %s", row.id);
            }
        }
        server_monitor->close();
    }
};

ProfileSupervisor::ProfileSupervisor(std::shared_ptr<ProfileStore> store, platform::PlatformRuntime runtime,
                                     std::filesystem::path resource_folder, bot::BotFactory factory,
                                     SupervisorOptions options)
    : core_(std::make_shared<Core>()) {
    core_->store = std::move(store);
    core_->runtime = std::move(runtime);
    core_->resource_folder = std::move(resource_folder);
    core_->factory = std::move(factory);
    core_->options = options;
    for (const auto& row : core_->store->list()) core_->add_profile(row.id, row.name, row.enabled);
}

ProfileSupervisor::~ProfileSupervisor() {
    try {
        close();
    } catch (...) {
        vlog::exception(vlog::Level::error, "Falha ao encerrar o supervisor de perfis");
    }
}

void ProfileSupervisor::add_profile(const std::string& id, const std::string& name, bool enabled) {
    core_->add_profile(id, name, enabled);
}

std::vector<std::string> ProfileSupervisor::ids() const {
    std::vector<std::string> out;
    for (const auto& row : core_->store->list()) out.push_back(row.id);
    return out;
}

SupervisorSnapshot ProfileSupervisor::snapshot(const std::optional<std::string>& profile_id) const {
    SupervisorSnapshot snap;
    std::lock_guard lock(core_->mutex);
    for (const auto& id : core_->order) {
        const ProfileRuntime& r = core_->records.at(id);
        snap.profiles.push_back({id, r.name, r.enabled, r.state, r.channels, r.server_name, r.current_channel});
    }
    snap.general = joined_lines(core_->general.lines());
    if (profile_id) {
        auto it = core_->records.find(*profile_id);
        if (it != core_->records.end()) {
            snap.detail = joined_lines(it->second.detail.lines());
            snap.messages = joined_lines(it->second.messages.lines());
        }
    }
    return snap;
}

void ProfileSupervisor::clear(const std::optional<std::string>& profile_id, const std::string& target) {
    std::lock_guard lock(core_->mutex);
    if (target == "general") {
        core_->general.clear();
        return;
    }
    if (!profile_id) return;
    auto it = core_->records.find(*profile_id);
    if (it == core_->records.end()) return;
    if (target == "detail") it->second.detail.clear();
    if (target == "messages") it->second.messages.clear();
}

void ProfileSupervisor::start_enabled() {
    std::vector<std::string> ids;
    for (const auto& row : core_->store->list())
        if (row.enabled) ids.push_back(row.id);
    core_->start_sequence("VelmoraBotStartSequence", std::move(ids));
}

void ProfileSupervisor::start_all() { core_->start_sequence("VelmoraBotStartAll", ids()); }

void ProfileSupervisor::stop_all() {
    for (const auto& id : ids()) stop(id);
}

void ProfileSupervisor::restart_all() {
    for (const auto& id : ids()) restart(id);
}

void ProfileSupervisor::start(const std::string& id) { core_->start(id); }

void ProfileSupervisor::stop(const std::string& id) { core_->stop(id); }

void ProfileSupervisor::restart(const std::string& id) {
    core_->stop(id);
    core_->start(id);
}

bool ProfileSupervisor::join_channel(const std::string& id, int channel_id, const std::string& password) {
    std::shared_ptr<bot::ProfileBot> bot;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(core_->mutex);
        ProfileRuntime& r = core_->record(id);
        if (!r.bot) return false;
        bot = r.bot;
        generation = r.generation;
        r.pending_channel_change = true;
        r.pending_channel_id = channel_id;
        r.pending_channel_password = password;
    }
    std::weak_ptr<Core> weak = core_;
    bot->join_channel(channel_id, password, [weak, id, generation, channel_id] {
        auto core = weak.lock();
        if (!core) return;
        std::lock_guard lock(core->mutex);
        auto it = core->records.find(id);
        if (it == core->records.end() || it->second.generation != generation) return;
        if (it->second.pending_channel_change && it->second.pending_channel_id == channel_id) {
            it->second.pending_channel_change = false;
            it->second.pending_channel_password.clear();
            it->second.pending_channel_id = 0;
        }
    });
    return true;
}

void ProfileSupervisor::apply_live_identity(const std::string& id, const Json& values) {
    static const char* keys[] = {"nickname", "status_message", "gender"};
    Json changed = Json::object();
    for (const char* key : keys)
        if (values.contains(key)) changed[key] = values[key];
    config::BotConfig document = core_->store->config(id);
    for (auto it = changed.begin(); it != changed.end(); ++it) document.section("teamtalk").set(it.key(), it.value());
    document.save();
    if (changed.contains("nickname") && changed["nickname"].is_string()) {
        std::string nickname = util::trim(changed["nickname"].get<std::string>());
        if (!nickname.empty()) {
            core_->store->update_metadata(id, nickname);
            std::lock_guard lock(core_->mutex);
            core_->record(id).name = nickname;
        }
    }
    std::shared_ptr<bot::ProfileBot> bot;
    {
        std::lock_guard lock(core_->mutex);
        bot = core_->record(id).bot;
    }
    if (bot) {
        auto teamtalk = bot->config().section("teamtalk");
        for (auto it = changed.begin(); it != changed.end(); ++it) teamtalk.set(it.key(), it.value());
        bot->change_identity(changed);
    }
}

void ProfileSupervisor::apply_setting(const std::string& id, const std::string& section, const std::string& key,
                                      const Json& value) {
    config::BotConfig document = core_->store->config(id);
    document.section(section).set(key, value);
    document.save();
    if (section == "profile" && key == "auto_start" && value.is_boolean()) {
        core_->store->update_metadata(id, std::nullopt, value.get<bool>());
        std::lock_guard lock(core_->mutex);
        core_->record(id).enabled = value.get<bool>();
    }
    std::shared_ptr<bot::ProfileBot> bot;
    {
        std::lock_guard lock(core_->mutex);
        bot = core_->record(id).bot;
    }
    if (bot) {
        bot->config().section(section).set(key, value);
        bot->apply_setting(section, key, value);
    }
}

void ProfileSupervisor::close() { core_->close(); }

Json to_json(const SupervisorSnapshot& snapshot) {
    Json profiles = Json::object();
    for (const auto& p : snapshot.profiles) {
        Json channels = Json::array();
        for (const auto& c : p.channels)
            channels.push_back({{"id", c.id}, {"parent_id", c.parent_id}, {"name", c.name}, {"password", c.password}});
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
