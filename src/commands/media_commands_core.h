#pragma once
// The shared core of MediaCommands (private to the commands folder: the media commands and the queue and
// favorites commands built on them). Handlers, menu callbacks, worker tasks and the player's resolver each
// hold it, so it outlives all of them; its stop source tells them that the commands were closed.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "commands/media_commands.h"
#include "commands/playback_notice.h"
#include "menus/menu_coordinator.h"

namespace velmora::commands {

// One user's last search; a new search replaces it.
struct SearchSession {
    std::uint64_t serial = 0;  // tells a replaced session from the current one
    std::string query;
    std::string service;
    std::string search_type;
    Items rows;  // every result fetched so far, in order
    int limit = DEFAULT_SEARCH_RESULT_LIMIT;  // lowered to the rows held once the service has no more
};

class MediaCommands::Core : public std::enable_shared_from_this<MediaCommands::Core> {
public:
    using User = teamtalk::TeamTalkUser;
    // A worker's work: returns the answer (empty: none).
    using Task = std::function<std::string(std::stop_token stop)>;
    // The answer for a failure, given the failure's own text (never shown as such).
    using FailureText = std::function<std::string(const std::string& failure)>;

    Core(CommandController& controller, MediaProvider& provider, PlayerControls& player, util::ClockPtr clock,
         std::shared_ptr<const void> keep_alive);

    void close() { stop_.request_stop(); }
    bool closed() const { return stop_.stop_requested(); }
    std::stop_token stop_token() const { return stop_.get_token(); }

    void set_list_actions(ListActions actions);
    ListActions list_actions() const;
    std::string queue_identity(const User& user) const;

    // Entry points (event thread).
    void play_command(const User& user, const std::string& argument);
    void open_link(const User& user, const std::string& link);

    // Search, "Ver mais" and links (media_commands.cpp); worker side.
    std::string search(const User& user, const std::string& query, std::stop_token stop);
    std::string load_more(const User& user, std::stop_token stop);
    std::string resolve_link(const User& user, const std::string& link, std::stop_token stop);
    std::string results_menu(const User& user, const SearchSession& session);

    // Lists, item menus and playback (collection_menus.cpp).
    std::string select(const User& user, const Json& entry, Items list, int index,
                       std::optional<Json> source_collection);
    // The action menu of one item; with the favorites hooks set, opened by a command worker (it reads
    // whether the item is a favorite) and answered from there.
    std::string item_action_menu(const User& user, const Json& entry, Items list, int index);
    std::string item_action_menu_now(const User& user, const Json& entry, Items list, int index);
    // Whether `user_id`'s last search is kept (for "Ver mais"), and how many are.
    bool has_search(int user_id) const;
    std::size_t kept_searches() const;
    std::string toggle_favorite(const User& user, const Json& entry);
    menus::ActionCallback letter_actions(const User& user, bool results_menu);
    std::string list_collection(const User& user, const Json& collection, std::stop_token stop);
    std::string play_collection(const User& user, const Json& collection, std::stop_token stop);
    std::string prepare_playback(const User& user, const Items& list, int index,
                                 const std::optional<Json>& source_collection, std::stop_token stop);
    std::string play_single(const User& user, const Json& item, std::stop_token stop);
    void start_single(const User& user, const Json& item);
    ResolvedStream resolve(const Items& list, int index, std::stop_token stop);
    bool play_list(const User& user, const Items& list, const ResolvedStream& resolved,
                   std::optional<Json> source_collection, bool auto_continue);
    PlayerControls::Resolver resolver();

    // Player hooks.
    void on_player_state(const std::string& state, const std::optional<Json>& item);
    void on_player_error(const std::string& message);

    // Sends `status` at once, then runs `task` on a command worker and answers its text; a failure is
    // logged (redacted) and answered with `failure`'s text. Nothing happens once closed.
    void start(const User& user, std::string status, std::string what, FailureText failure, Task task);
    void reply(const User& user, std::string text);
    std::string open_menu(const User& user, std::string title, Items entries, menus::SelectCallback on_select,
                          menus::ActionCallback on_action = {}, bool results_menu = false,
                          std::optional<int> page_size = std::nullopt);

    CommandController& controller;
    MediaProvider& provider;
    PlayerControls& player;
    const util::ClockPtr clock;
    // Keeps what the references above point to alive for as long as a task or the player's resolver
    // holds this core.
    const std::shared_ptr<const void> keep_alive;
    PlaybackNotice notice;

private:
    // Hands a request to the player (`call`) with the notice armed for `item`; false when it failed and
    // the user was already told.
    bool hand_over(const User& user, const Json& item, const std::function<void()>& call);

    std::stop_source stop_;
    mutable std::mutex mutex_;  // guards what follows
    ListActions actions_;
    std::map<int, SearchSession> sessions_;
    std::uint64_t last_serial_ = 0;
};

// A failure answer that is always `text`.
MediaCommands::Core::FailureText fixed_text(std::string text);
// A link that could not be opened: the private-address refusal in its own words, anything else generic.
MediaCommands::Core::FailureText link_failure();
// A failure answer from the playback error texts, with `fallback` for failures they do not name.
MediaCommands::Core::FailureText playback_failure(std::string fallback);

}  // namespace velmora::commands
