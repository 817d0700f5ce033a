/*
 * Routes each incoming text through the open menu, the link opener and the command tables,
 * stopping at the first stage that takes it. Code run on the way is wrapped so that an exception
 * becomes a log entry, an error event and a failure answer. Slow work goes to the pool, and its
 * answers return through a shared link that closing cuts. Search contexts are kept in two maps
 * with the same keys, one holding the context and one its last use. Values needed from the host
 * are fetched before the context lock is taken.
 */
#include "commands/command_controller.h"

#include <algorithm>

#include "commands/help_text.h"
#include "commands/links.h"
#include "logging/logger.h"
#include "menus/menu_coordinator.h"
#include "util/text.h"

namespace velmora::commands {

namespace {

// Case and outer spaces do not matter, so "  YouTube " and "youtube" are the same; an unknown or
// empty name falls back to the default.
std::string normalize_service(std::string_view service) {
    std::string value = util::casefold(util::trim(service));
    return is_service(value) ? value : std::string(DEFAULT_SERVICE);
}

// A missing section and a missing key both give a JSON null, so callers check the type of the
// result instead of handling two cases.
config::Json config_value(const config::BotConfig& config, std::string_view section, std::string_view key) {
    if (!config.has_section(section)) return nullptr;
    return config.section(section).get_or(key, nullptr);
}

}  // namespace

CommandController::CommandController(CommandHost& host, util::ThreadPoolOptions pool)
    : host_(host),
      link_(std::make_shared<HostLink>()),
      pool_("VelmoraBotCommand-" + host.instance_name(), COMMAND_WORKERS, std::move(pool)) {
    // Set before the constructor ends, so no work can be submitted while the link is still null.
    link_->host = &host_;
    register_command({"h", "help"}, [this](const teamtalk::TeamTalkUser& user, const std::string&) {
        host_.reply(user, help(user));
    });
}

CommandController::~CommandController() { close(); }

void CommandController::handle(const teamtalk::TeamTalkUser& user, std::string_view raw) {
    std::string text = util::trim(raw);
    // One leading slash is dropped before any stage sees the text: "/help" and "/ help" both
    // become "help", while "//h" becomes "/h" and matches no h command. Menu answers may carry the
    // slash too.
    if (!text.empty() && text.front() == '/') text = util::trim(std::string_view(text).substr(1));

    menus::MenuReply answer;
    // Starts as true and is cleared after the menu call returns, so an exception leaves it set.
    // The guard has then already answered, and going on would treat the same text as a command and
    // answer twice.
    bool menu_failed = true;
    run_guarded(user, "menu answer", [&] {
        answer = host_.menus().handle(user.id, text);
        menu_failed = false;
    });
    if (menu_failed) return;
    if (answer.handled) {
        host_.reply(user, std::move(answer.reply));
        return;
    }

    if (is_url(text)) {
        LinkOpener opener;
        {
            std::lock_guard lock(commands_mutex_);
            // Copied under the lock and called outside it: the mutex is not recursive, so an
            // opener that registers something would otherwise deadlock.
            opener = link_opener_;
        }
        if (opener)
            run_guarded(user, "link", [&] { opener(user, text); });
        else
            vlog::debug("No link opener; link from user %d left unanswered", user.id);
        return;
    }

    const auto [first_word, rest] = util::split_first_word(text);
    // Only the command word is folded; the argument keeps its case. "Play Foo Bar" gives the word
    // "play" and the argument "Foo Bar".
    const std::string word = util::casefold(first_word);
    const std::string argument = util::trim(rest);

    if (Handler handler = find_handler(user, word)) {
        run_guarded(user, "command " + word, [&] { handler(user, argument); });
        return;
    }
    // A text that is empty after trimming, such as a lone "/", gets no unknown-command answer.
    if (!word.empty()) host_.reply(user, UNKNOWN_COMMAND_TEXT);
}

// Returns a copy of the handler, so replacing the table entry while it runs does no harm. The
// public table wins when both hold a word, and for anyone else an administrators' word looks like
// an unknown one.
CommandController::Handler CommandController::find_handler(const teamtalk::TeamTalkUser& user,
                                                           const std::string& word) {
    if (word.empty()) return {};
    {
        std::lock_guard lock(commands_mutex_);
        if (auto it = public_commands_.find(word); it != public_commands_.end()) return it->second;
        if (admin_commands_.find(word) == admin_commands_.end()) return {};
    }
    // Only now ask who the user is: reading the administrators' list takes the configuration's lock.
    if (!is_bot_admin(user)) return {};
    std::lock_guard lock(commands_mutex_);
    // Looked up again because the lock was released during the administrator check and the earlier
    // result may no longer hold.
    auto it = admin_commands_.find(word);
    return it == admin_commands_.end() ? Handler() : it->second;
}

void CommandController::run_guarded(const teamtalk::TeamTalkUser& user, std::string_view what,
                                    const std::function<void()>& body) {
    try {
        body();
        return;
    } catch (...) {
        // The exception is logged inside the catch block, where it is still current; the event and
        // the answer follow after it.
        vlog::exception(vlog::Level::error, "Failed to process %s from user %d", std::string(what), user.id);
    }
    host_.emit("error", COMMAND_FAILED_EVENT);
    host_.reply(user, COMMAND_FAILED_TEXT);
}

void CommandController::register_command(std::initializer_list<std::string_view> words, Handler handler) {
    std::lock_guard lock(commands_mutex_);
    for (std::string_view word : words) public_commands_[util::casefold(word)] = handler;
}

void CommandController::register_update_command(Handler handler) {
    if (!updates_supported()) return;
    std::lock_guard lock(commands_mutex_);
    // The key is written directly in lower case, since lookups use case-folded words.
    admin_commands_["update"] = std::move(handler);
}

void CommandController::set_link_opener(LinkOpener opener) {
    std::lock_guard lock(commands_mutex_);
    link_opener_ = std::move(opener);
}

std::string CommandController::starting_service() const {
    // A stored value that is not a string is treated as empty and so ends up as the default
    // service.
    config::Json stored = config_value(host_.config(), "services", "last_service");
    return normalize_service(stored.is_string() ? stored.get<std::string>() : std::string());
}

// The caller must hold `context_mutex_`, and must keep it while using the returned reference.
// `service` matters just for a new context; an existing one keeps its own.
SearchContext& CommandController::context_locked(int user_id, const std::string& service) {
    auto [it, created] = user_context_.try_emplace(user_id);
    if (created) it->second.service = service;
    // Stamped before the limit check, so a new context has the highest stamp and cannot be the one
    // dropped. When user 1025 arrives, the lowest stamp among the 1025 goes and 1024 remain.
    // Erasing from a std::map leaves references to other elements valid, so `it` can still be
    // returned.
    context_used_[user_id] = ++context_clock_;
    if (created && user_context_.size() > MAX_USER_CONTEXTS) {
        // User ids are the server's session numbers and never repeat while it runs: the contexts of long
        // gone users would only pile up. The least recently used one goes.
        auto oldest = std::min_element(context_used_.begin(), context_used_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        vlog::debug("Contexto de pesquisa do usuário %d descartado (limite de %zu usuários)", oldest->first,
                    MAX_USER_CONTEXTS);
        // The context goes first because its key is read through `oldest`, which the next line
        // invalidates.
        user_context_.erase(oldest->first);
        context_used_.erase(oldest);
    }
    return it->second;
}

SearchContext CommandController::context(int user_id) {
    {
        std::lock_guard lock(context_mutex_);
        if (auto it = user_context_.find(user_id); it != user_context_.end()) {
            context_used_[user_id] = ++context_clock_;
            return it->second;
        }
    }
    const std::string service = starting_service();  // the host is asked outside the lock
    std::lock_guard lock(context_mutex_);
    // Another thread may have created the context between the two locks; it is then returned as it
    // is, not overwritten.
    return context_locked(user_id, service);
}

void CommandController::set_service(int user_id, std::string_view service, bool persist) {
    const std::string value = normalize_service(service);
    const std::string starting = starting_service();
    {
        std::lock_guard lock(context_mutex_);
        context_locked(user_id, starting).service = value;
    }
    if (!persist) return;
    config::BotConfig config = host_.config();
    bool changed = false;
    config.update([&](config::Json& document) {
        config::Json& services = document["services"];
        // A missing or wrongly typed section is replaced by an empty object, since setting a key
        // on, say, a string would throw.
        if (!services.is_object()) services = config::Json::object();
        auto current = services.find("last_service");
        // An equal stored value leaves `changed` false, so choosing the same service again causes
        // no save.
        if (current != services.end() && current->is_string() && current->get<std::string>() == value) return;
        services["last_service"] = value;
        changed = true;
    });
    if (changed) save_config_later("o serviço de pesquisa");
}

void CommandController::save_config_later(std::string what) {
    // Saving reaches the database: on a worker, so the session loop that handled the change never waits.
    // Saves run one at a time, each storing what was noted when it starts, so the last one stored holds
    // the latest values. A failed save leaves its keys noted for the next one.
    const bool queued = pool_.submit([config = host_.config(), mutex = save_mutex_, what = std::move(what)]() mutable {
        std::lock_guard lock(*mutex);
        try {
            config.save();
        } catch (...) {
            vlog::exception(vlog::Level::error, "Não foi possível salvar %s; a mudança vale até o bot reiniciar", what);
        }
    });
    if (!queued) vlog::warning("Bot encerrando; %s não foi salvo", what);
}

void CommandController::set_search_type(int user_id, std::string_view service, std::string_view type) {
    const std::string starting = starting_service();
    std::lock_guard lock(context_mutex_);
    // Both texts are stored as given, without normalizing, so the service must be spelled as the
    // reader of `types` spells it.
    context_locked(user_id, starting).types[std::string(service)] = std::string(type);
}

bool CommandController::is_bot_admin(const teamtalk::TeamTalkUser& user) const {
    const std::string name = util::casefold(util::trim(user.username));
    // A sender without a username is never an administrator, and blank list entries are skipped
    // below, so two empty names cannot match.
    if (name.empty()) return false;
    config::Json users = config_value(host_.config(), "administration", "users");
    if (!users.is_array()) return false;
    for (const auto& entry : users) {
        if (!entry.is_string()) continue;
        // Both sides are trimmed and folded: an entry " Admin " matches the username "admin".
        const std::string admin = util::casefold(util::trim(entry.get<std::string>()));
        if (!admin.empty() && admin == name) return true;
    }
    return false;
}

bool CommandController::updates_supported() const { return host_.runtime().system == "windows"; }

std::string CommandController::help(const teamtalk::TeamTalkUser& user) const {
    const config::BotConfig config = host_.config();
    // Where updates are not supported, the administrators' list is not read at all.
    return help_text(config, updates_supported() && is_bot_admin(user));
}

bool CommandController::submit(util::ThreadPool::Task task) { return pool_.submit(std::move(task)); }

bool CommandController::submit(std::function<void()> task) { return pool_.submit(std::move(task)); }

bool CommandController::submit_reply(const teamtalk::TeamTalkUser& user, std::string what, Work work) {
    // Captures the link and copies, not `this`, because the task may outlive the controller.
    return pool_.submit([link = link_, user, what = std::move(what), work = std::move(work)](std::stop_token stop) {
        std::string answer;
        bool failed = false;
        try {
            answer = work(stop);
        } catch (...) {
            failed = true;
            // A failure during a requested stop is expected, for example from interrupted work,
            // and is not logged.
            if (!stop.stop_requested())
                vlog::exception(vlog::Level::error, "Failed to process %s from user %d", what, user.id);
        }
        if (stop.stop_requested()) return;  // closing: nobody waits for this answer any more
        // Held until the reply is handed over, so the host cannot be cut between the null check
        // and its use.
        std::lock_guard lock(link->mutex);
        if (!link->host) return;
        if (failed) {
            link->host->emit("error", COMMAND_FAILED_EVENT);
            answer = COMMAND_FAILED_TEXT;
        }
        link->host->reply(user, std::move(answer));
    });
}

// The pool is closed before the link's lock is taken: holding it during the wait would block a
// worker that is handing over an answer and use up the grace time. A second call sets the same
// null again.
void CommandController::close() {
    pool_.close();
    std::lock_guard lock(link_->mutex);
    link_->host = nullptr;
}

}  // namespace velmora::commands
