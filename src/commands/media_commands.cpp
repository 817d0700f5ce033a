/*
 * Turns the play command, searches and links into menus and playback requests; MediaCommands
 * itself only forwards to one shared Core. Network work goes through Core::start, which sends a
 * status reply and queues a worker task whose returned text is the answer, empty meaning none. A
 * search stores a session per user under mutex_, results_menu shows its rows, and load_more
 * extends the stored session and shows it again. The provider is called without the lock held, so
 * load_more checks the session's serial before it writes back.
 */
#include "commands/media_commands.h"

#include <algorithm>
#include <set>

#include "commands/item_fields.h"
#include "commands/links.h"
#include "commands/media_commands_core.h"
#include "logging/logger.h"
#include "media/errors.h"
#include "media/link_guard.h"
#include "util/text.h"

namespace velmora::commands {

namespace {

using User = teamtalk::TeamTalkUser;

// A whole number written in `text` (blanks around allowed); nullopt for anything else.
std::optional<long long> parse_integer(const std::string& text) {
    const std::string trimmed = util::trim(text);
    if (trimmed.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const long long value = std::stoll(trimmed, &used);
        // stoll stops at the first character it cannot use, so "12abc" gives 12 with used = 2
        // against a size of 5 and counts as no number. Text without leading digits, or a value
        // past long long, throws and ends in the same nullopt.
        if (used == trimmed.size()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

int search_result_limit(const config::BotConfig& config) {
    // Without the section the value is a JSON null, which matches no branch below and so leaves
    // the limit unset.
    Json value = config.has_section("services") ? config.section("services").get_or("search_result_limit", nullptr)
                                                : Json(nullptr);
    std::optional<long long> limit;
    // A float such as 1e30 is cut to 1e9 before the cast, because converting a double that long
    // long cannot hold is undefined. The cast drops the fraction, so 0.5 becomes 0 and ends in the
    // default.
    if (value.is_number_integer())
        limit = value.get<long long>();
    else if (value.is_number_float())
        limit = static_cast<long long>(std::clamp(value.get<double>(), -1e9, 1e9));
    else if (value.is_string())
        limit = parse_integer(value.get<std::string>());
    // Zero selects the default, not the minimum: 0 gives 50, while 5 and -3 give 10 and 500 gives
    // 200.
    if (!limit || *limit == 0) return DEFAULT_SEARCH_RESULT_LIMIT;
    return static_cast<int>(std::clamp<long long>(*limit, MIN_SEARCH_RESULT_LIMIT, MAX_SEARCH_RESULT_LIMIT));
}

// The closure owns its text, since it runs later on a worker, when the caller's string may be
// gone.
MediaCommands::Core::FailureText fixed_text(std::string text) {
    return [text = std::move(text)](const std::string&) { return text; };
}

// The refusal is searched for inside the failure text, so it is recognised with other words around
// it. What is returned is the constant alone, which keeps those other words from the user.
MediaCommands::Core::FailureText link_failure() {
    return [](const std::string& failure) -> std::string {
        return util::contains(failure, media::PRIVATE_LINK_REFUSED) ? media::PRIVATE_LINK_REFUSED : LINK_FAILED_TEXT;
    };
}

MediaCommands::Core::FailureText playback_failure(std::string fallback) {
    return [fallback = std::move(fallback)](const std::string& failure) {
        return playback_error_text(failure, fallback);
    };
}

// ---- MediaCommands -------------------------------------------------------------------------------

MediaCommands::MediaCommands(CommandController& controller, MediaProvider& provider, PlayerControls& player,
                             util::ClockPtr clock, std::shared_ptr<const void> keep_alive)
    : core_(std::make_shared<Core>(controller, provider, player, clock ? std::move(clock) : util::steady_clock(),
                                   std::move(keep_alive))) {
    // The handlers capture core_ and not this, because nothing here unregisters them: if called
    // after the destructor, they find the core closed and return without an answer.
    controller.register_command({"p", "play"}, [core = core_](const User& user, const std::string& argument) {
        core->play_command(user, argument);
    });
    controller.set_link_opener([core = core_](const User& user, const std::string& link) {
        core->open_link(user, link);
    });
}

// Only requests the stop and does not wait for running tasks. Each of them holds the core itself
// and sees the request through its token.
MediaCommands::~MediaCommands() { core_->close(); }

void MediaCommands::set_list_actions(ListActions actions) { core_->set_list_actions(std::move(actions)); }

void MediaCommands::play_command(const User& user, const std::string& argument) {
    core_->play_command(user, argument);
}

void MediaCommands::open_link(const User& user, const std::string& link) { core_->open_link(user, link); }

std::string MediaCommands::select(const User& user, const Json& entry, Items list, int index,
                                  std::optional<Json> source_collection) {
    return core_->select(user, entry, std::move(list), index, std::move(source_collection));
}

menus::ActionCallback MediaCommands::letter_actions(const User& user) const {
    return core_->letter_actions(user, false);
}

void MediaCommands::play_single(const User& user, const Json& item) { core_->start_single(user, item); }

ResolvedStream MediaCommands::resolve_stream(const Items& list, int index, std::stop_token stop) const {
    return core_->resolve(list, index, std::move(stop));
}

bool MediaCommands::play_list(const User& user, const Items& list, const ResolvedStream& resolved,
                              std::optional<Json> source_collection, bool auto_continue) {
    return core_->play_list(user, list, resolved, std::move(source_collection), auto_continue);
}

PlayerControls::Resolver MediaCommands::resolver() const { return core_->resolver(); }

void MediaCommands::on_player_state(const std::string& state, const std::optional<Json>& item) {
    core_->on_player_state(state, item);
}

void MediaCommands::on_player_error(const std::string& message) { core_->on_player_error(message); }

// ---- Core: plumbing ------------------------------------------------------------------------------

MediaCommands::Core::Core(CommandController& controller_, MediaProvider& provider_, PlayerControls& player_,
                          util::ClockPtr clock_, std::shared_ptr<const void> keep_alive_)
    : controller(controller_),
      provider(provider_),
      player(player_),
      clock(std::move(clock_)),
      keep_alive(std::move(keep_alive_)) {}

void MediaCommands::Core::set_list_actions(ListActions actions) {
    std::lock_guard lock(mutex_);
    actions_ = std::move(actions);
}

// Returns a copy so that hooks run after mutex_ is released. The mutex is not recursive: a hook
// that came back into this core under the lock would deadlock.
ListActions MediaCommands::Core::list_actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

std::string MediaCommands::Core::queue_identity(const User& user) const {
    auto identity = list_actions().queue_identity;
    return identity ? identity(user) : std::string();
}

// Empty texts are dropped here, so callers can pass on a result that means "no answer" without
// testing it.
void MediaCommands::Core::reply(const User& user, std::string text) {
    if (closed() || text.empty()) return;
    controller.host().reply(user, std::move(text));
}

// Sends nothing itself: the returned text is for the caller to send or to return as its task's
// answer. Once closed it is empty, which callers pass on as no answer.
std::string MediaCommands::Core::open_menu(const User& user, std::string title, Items entries,
                                           menus::SelectCallback on_select, menus::ActionCallback on_action,
                                           bool results_menu, std::optional<int> page_size) {
    if (closed()) return {};
    menus::MenuOptions options;
    options.owner_nickname = user.nickname;
    options.on_action = std::move(on_action);
    options.results_menu = results_menu;
    options.page_size = page_size;
    return controller.host().menus().open(user.id, std::move(title), std::move(entries), std::move(on_select),
                                          std::move(options));
}

void MediaCommands::Core::start(const User& user, std::string status, std::string what, FailureText failure,
                                Task task) {
    if (closed()) return;
    reply(user, std::move(status));  // before the task exists, so that it is sent first
    // The task owns a reference to the core, so the core survives while the task waits in the
    // queue or runs.
    auto self = shared_from_this();
    controller.submit_reply(
        user, what,
        [self, user, what, failure = std::move(failure), task = std::move(task)](std::stop_token stop) -> std::string {
            // The workers stop only when the controller closes: the commands end with it.
            std::stop_callback closing(stop, [self] { self->close(); });
            // A stop_callback built on an already stopped token runs at once, so this check also
            // catches a task that was still queued when the controller closed.
            if (self->closed()) return {};
            try {
                // The task gets the core's token, not the worker's. Destroying MediaCommands stops
                // only the core's, while a worker stop reaches it through the callback above, so
                // this one token covers both.
                return task(self->stop_token());
            } catch (...) {
                // A failure after closing is neither logged nor answered.
                if (self->closed()) return {};
                vlog::warning("Falha ao %s para o usuário %d: %s", what, user.id, describe_failure());
                return failure(current_failure_text());
            }
        });
}

// ---- Core: play command, search, "Ver mais", links -----------------------------------------------

void MediaCommands::Core::play_command(const User& user, const std::string& argument) {
    if (closed()) return;
    if (argument.empty()) {
        // Pause and resume run directly on the calling thread, without a status reply or a worker
        // task.
        reply(user, player.toggle());
        return;
    }
    if (is_url(argument)) {
        open_link(user, util::trim(argument));
        return;
    }
    auto self = shared_from_this();
    start(user, SEARCHING_TEXT, "pesquisar", fixed_text(SEARCH_FAILED_TEXT),
          [self, user, argument](std::stop_token stop) { return self->search(user, argument, stop); });
}

void MediaCommands::Core::open_link(const User& user, const std::string& link) {
    auto self = shared_from_this();
    start(user, OPENING_LINK_TEXT, "abrir link", link_failure(),
          [self, user, link](std::stop_token stop) { return self->resolve_link(user, link, stop); });
}

std::string MediaCommands::Core::search(const User& user, const std::string& query, std::stop_token stop) {
    const SearchContext context = controller.context(user.id);
    std::string service = context.service;
    if (service == "spotify" && !provider.spotify_available()) {
        // Checked before the switch, so a closed core does not change the user's chosen service.
        if (stop.stop_requested()) return {};
        service = std::string(DEFAULT_SERVICE);
        controller.set_service(user.id, service);
        // Sent now and not returned, so that the user reads about the switch before the results
        // arrive.
        reply(user, SPOTIFY_SWITCHED_TEXT);
    }
    const int limit = search_result_limit(controller.host().config());
    controller.set_service(user.id, service);
    // Asked for the final service: after a switch away from Spotify, the type is the one kept for
    // the default service. If none is kept, the first type the service lists is used; a service
    // without types searches with an empty one.
    std::string type = context.type_for(service);
    if (type.empty() && !search_types(service).empty()) type = std::string(search_types(service).front().value);

    Items rows = provider.search(query, service, type, SEARCH_PAGE_SIZE);
    if (stop.stop_requested()) return {};
    // Returning before the session is stored leaves the user's previous search in place for "Ver
    // mais".
    if (rows.empty()) return NO_RESULTS_TEXT;

    // Serial 0 is a placeholder; the real one is drawn under the lock below and starts at 1.
    SearchSession session{0, query, service, type, std::move(rows), limit};
    {
        std::lock_guard lock(mutex_);
        session.serial = ++last_serial_;
        sessions_[user.id] = session;
        // Keyed by user ids, which never repeat while a server runs: the oldest search goes past the bound.
        if (sessions_.size() > MAX_SEARCH_SESSIONS) {
            // Each search adds at most one entry, so removing one restores the bound: 257 become
            // 256. The search just stored has the highest serial and is never the one removed.
            auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
                return a.second.serial < b.second.serial;
            });
            sessions_.erase(oldest);
        }
    }
    return results_menu(user, session);
}

bool MediaCommands::Core::has_search(int user_id) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(user_id);
}

std::size_t MediaCommands::Core::kept_searches() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::string MediaCommands::Core::results_menu(const User& user, const SearchSession& session) {
    Items entries = session.rows;
    // With a limit of 50, 49 rows still get the "Ver mais" entry and 50 do not.
    if (static_cast<int>(session.rows.size()) < session.limit) entries.push_back(more_entry());
    auto self = shared_from_this();
    // Captures the rows without the "Ver mais" entry, so that entry never reaches the list given
    // to select. As it stands last, the menu index of every result is also its index in rows.
    auto on_select = [self, user, rows = session.rows](std::size_t index, const Json& entry) -> std::string {
        if (is_more_entry(entry)) {
            self->start(user, LOADING_MORE_TEXT, "carregar mais resultados", fixed_text(LOAD_MORE_FAILED_TEXT),
                        [self, user](std::stop_token stop) { return self->load_more(user, stop); });
            // start has already sent the status reply, and the worker will answer with the longer
            // menu.
            return {};
        }
        return self->select(user, entry, rows, static_cast<int>(index), std::nullopt);
    };
    // One page holds every result and the "Ver mais" entry, numbered 1 .. n.
    return open_menu(user, RESULTS_TITLE, std::move(entries), std::move(on_select), letter_actions(user, true), true,
                     std::max(SEARCH_PAGE_SIZE + 1, session.limit + 1));
}

std::string MediaCommands::Core::load_more(const User& user, std::stop_token stop) {
    SearchSession session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(user.id);
        if (it == sessions_.end()) return NO_OPEN_SEARCH_TEXT;
        // Works on a copy, so the slow fetch below does not block other users on the lock.
        session = it->second;
    }
    const int held = static_cast<int>(session.rows.size());
    // With a limit of 50, 45 rows held and a page size of at least 5, target is 50 and the fetch
    // asks for 5 rows from offset 45.
    const int target = std::min(session.limit, held + SEARCH_PAGE_SIZE);
    // Also reached from an older menu once the limit was lowered to the rows held, which spares
    // another fetch.
    if (target <= held) return LIMIT_REACHED_TEXT;

    const Items more = provider.search_more(session.query, session.service, session.search_type, held, target - held);
    if (stop.stop_requested()) return {};

    // Pages may overlap, so a row is added only when its identity is new: 10 held rows and 5
    // fetched ones, 2 of them known, make 13. Repeats within the fetched page are dropped too.
    std::set<std::string> known;
    for (const Json& row : session.rows) known.insert(item_identity(row));
    for (const Json& row : more)
        if (known.insert(item_identity(row)).second) session.rows.push_back(row);

    // True for an empty page and also for one that held nothing but known rows.
    const bool exhausted = static_cast<int>(session.rows.size()) == held;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(user.id);
        // A newer search of the user replaced this one meanwhile: its menu is what the user sees now.
        if (it == sessions_.end() || it->second.serial != session.serial) return {};
        // Lowering the stored limit makes the next "Ver mais" stop at the limit check above
        // without asking the provider.
        if (exhausted)
            it->second.limit = held;
        else
            it->second.rows = session.rows;
    }
    if (exhausted) return NO_MORE_RESULTS_TEXT;
    return results_menu(user, session);
}

std::string MediaCommands::Core::resolve_link(const User& user, const std::string& link, std::stop_token stop) {
    Items rows;
    try {
        // Only an unavailable service is handled here; other exceptions go on to start, which
        // answers with link_failure's text.
        rows = provider.resolve_url(link);
    } catch (const media::ServiceUnavailableError&) {
        if (stop.stop_requested()) return {};
        vlog::warning("Spotify indisponível ao abrir link para o usuário %d: %s", user.id, describe_failure());
        return SPOTIFY_UNAVAILABLE_TEXT;
    }
    if (stop.stop_requested()) return {};
    if (rows.empty()) return LINK_FAILED_TEXT;

    // The first row decides the service for the whole link. A name that is_service does not accept
    // leaves the user's choice as it was.
    const std::string service = util::casefold(util::trim(item_text(rows.front(), "service")));
    if (is_service(service)) controller.set_service(user.id, service);

    // A single row needs no choice, so its action menu opens directly, with the row as the whole
    // list and index 0.
    if (rows.size() == 1) return item_action_menu(user, rows.front(), rows, 0);
    auto self = shared_from_this();
    // Unlike a search result, which goes to select, a chosen link row opens its action menu first.
    auto on_select = [self, user, rows](std::size_t index, const Json& entry) {
        return self->item_action_menu(user, entry, rows, static_cast<int>(index));
    };
    return open_menu(user, LINK_ROWS_TITLE, rows, std::move(on_select), letter_actions(user, false));
}

// ---- Core: player hooks --------------------------------------------------------------------------

void MediaCommands::Core::on_player_state(const std::string& state, const std::optional<Json>& item) {
    if (closed()) return;
    // The player's hook names no user, so the notice supplies both the recipient and the text.
    // Without a delivery nothing is sent.
    if (auto delivery = notice.on_state(state, item)) reply(delivery->user, std::move(delivery->text));
}

void MediaCommands::Core::on_player_error(const std::string& message) {
    if (closed()) return;
    // An error the notice gives no delivery for stays silent here.
    if (auto delivery = notice.on_error(message)) reply(delivery->user, std::move(delivery->text));
}

}  // namespace velmora::commands
