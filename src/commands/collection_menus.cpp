// Selecting entries, the action menus of items and collections, collection listing and playback, and
// handing lists to the player (the worker side of MediaCommands).
#include <algorithm>

#include "commands/collection_names.h"
#include "commands/item_fields.h"
#include "commands/media_commands_core.h"
#include "logging/logger.h"
#include "media/errors.h"

namespace velmora::commands {

namespace {

using User = teamtalk::TeamTalkUser;

// Copies the entries in their order and leaves out the "more" entries, which are menu rows and not
// something to play. Positions after a dropped entry move down by one: [a, more, b] becomes [a,
// b], with b at 1 instead of 2.
Items without_more_entries(const Items& list) {
    Items playable;
    playable.reserve(list.size());
    for (const Json& entry : list)
        if (!is_more_entry(entry)) playable.push_back(entry);
    return playable;
}

// A profile without a `player` section counts as true, the same default a missing key gets, and
// the section is not read before it is known to exist.
bool play_full_search_results(const config::BotConfig& config) {
    return !config.has_section("player") || config.section("player").boolean("play_full_search_results", true);
}

}  // namespace

// Returns an empty string when the answer comes later from the started work. A collection gets its
// action menu and `source_collection` plays no part there; any other entry goes straight to
// playback, with `source_collection` telling which collection the list was opened from.
std::string MediaCommands::Core::select(const User& user, const Json& entry, Items list, int index,
                                        std::optional<Json> source_collection) {
    if (closed()) return {};
    // Must come before the clamp: with an empty list the upper bound would be -1, below the lower
    // bound 0, which std::clamp does not allow. The chosen entry then becomes a list of one.
    if (list.empty()) {
        list = Items{entry};
        index = 0;
    }
    // An index outside the list is pulled to the nearest end: with 5 entries, 9 becomes 4 and -1
    // becomes 0.
    index = std::clamp(index, 0, static_cast<int>(list.size()) - 1);
    if (is_collection(entry)) return item_action_menu(user, entry, std::move(list), index);

    // The work may run after this call has returned, so it captures copies and a shared pointer
    // that keeps the core alive until it ends.
    auto self = shared_from_this();
    start(user, PREPARING_PLAYBACK_TEXT, "preparar a reprodução", playback_failure(PLAYBACK_FAILED_TEXT),
          [self, user, list = std::move(list), index, source = std::move(source_collection)](std::stop_token stop) {
              return self->prepare_playback(user, list, index, source, stop);
          });
    return {};
}

// Without a favorite lookup there is nothing to wait for and the menu text is returned directly.
// Otherwise the result is empty and the menu text reaches the user as the worker's answer.
std::string MediaCommands::Core::item_action_menu(const User& user, const Json& entry, Items list, int index) {
    if (!list_actions().favorite_state) return item_action_menu_now(user, entry, std::move(list), index);
    // Whether the item is a favorite is read from the database: on a command worker, which answers.
    auto self = shared_from_this();
    controller.submit_reply(user, "abrir menu do item", [self, user, entry, list = std::move(list), index](std::stop_token) {
        return self->closed() ? std::string() : self->item_action_menu_now(user, entry, list, index);
    });
    return {};
}

std::string MediaCommands::Core::item_action_menu_now(const User& user, const Json& entry, Items list, int index) {
    const ListActions actions = list_actions();
    const bool favorites = static_cast<bool>(actions.toggle_favorite);
    // The state is asked for when toggling is possible, since it just picks the wording of that
    // entry. A lookup that gives no value counts as not a favorite, so the menu offers to add.
    const bool favorite = favorites && actions.favorite_state && actions.favorite_state(user, entry).value_or(false);
    const std::string title = "O que deseja fazer com " + item_title(entry) + "?";
    auto self = shared_from_this();

    if (is_collection(entry)) {
        const std::string kind = item_kind(entry);
        const std::string name(collection_menu_name(kind));
        const std::string article(collection_name_with_article(kind));
        // The order of these entries is the contract with `on_select` below: 0 opens, 1 plays, and
        // the favorite entry, when present, is 2. A new entry must change both places. For an
        // album the first two read "Abrir álbum" and "Reproduzir álbum".
        Items entries{"Abrir " + name, "Reproduzir " + name};
        if (favorites)
            entries.emplace_back(favorite ? "Remover " + name + " dos favoritos" : "Adicionar " + name + " aos favoritos");
        auto on_select = [self, user, entry, article](std::size_t choice, const Json&) -> std::string {
            if (choice == 0) {
                self->start(user, "Abrindo " + article + "...", "abrir a lista", fixed_text(COLLECTION_OPEN_FAILED_TEXT),
                            [self, user, entry](std::stop_token stop) { return self->list_collection(user, entry, stop); });
                return {};
            }
            if (choice == 1) {
                self->start(user, "Preparando " + article + "...", "preparar a lista",
                            playback_failure(COLLECTION_PREPARE_FAILED_TEXT),
                            [self, user, entry](std::stop_token stop) { return self->play_collection(user, entry, stop); });
                return {};
            }
            // Choice 2 exists just when `favorites` was true, so without toggling the menu ends at
            // 1 and this line is not reached by a listed choice.
            return self->toggle_favorite(user, entry);
        };
        return open_menu(user, title, std::move(entries), std::move(on_select));
    }

    Items entries{"Reproduzir"};
    if (favorites) entries.emplace_back(favorite ? "Remover dos favoritos" : "Adicionar aos favoritos");
    // The callback owns its copy of the list and index, because the user may answer long after
    // this call. Choice 0 plays and the optional choice 1 toggles the favorite.
    auto on_select = [self, user, entry, list = std::move(list), index](std::size_t choice, const Json&) -> std::string {
        if (choice == 0) {
            self->start(user, PREPARING_PLAYBACK_TEXT, "preparar a reprodução", playback_failure(PLAYBACK_FAILED_TEXT),
                        [self, user, list, index](std::stop_token stop) {
                            // No source collection is passed, so whether playback goes on through
                            // the list is left to the configuration in `prepare_playback`.
                            return self->prepare_playback(user, list, index, std::nullopt, stop);
                        });
            return {};
        }
        return self->toggle_favorite(user, entry);
    };
    return open_menu(user, title, std::move(entries), std::move(on_select));
}

// Reads the actions again at the moment of use instead of relying on what the menu saw when it was
// built; if the toggle is gone by then, the user gets the failure text.
std::string MediaCommands::Core::toggle_favorite(const User& user, const Json& entry) {
    const auto toggle = list_actions().toggle_favorite;
    return toggle ? toggle(user, entry) : std::string(COMMAND_FAILED_TEXT);
}

menus::ActionCallback MediaCommands::Core::letter_actions(const User& user, bool results_menu) {
    const ListActions actions = list_actions();
    // An empty callback means the menu has no letter actions. A results menu gets one even with no
    // action set, and its letters then answer with the failure text.
    if (!results_menu && !actions.toggle_favorite && !actions.add_to_queue) return {};
    auto self = shared_from_this();
    return [self, user](char letter, std::size_t, const Json& entry) -> std::string {
        // Checked before the letter, so a "more" entry can be neither a favorite nor queued.
        if (is_more_entry(entry)) return MORE_ENTRY_ACTION_TEXT;
        if (letter == 'f') return self->toggle_favorite(user, entry);
        // Every letter other than 'f' lands here and adds to the queue, so a new letter needs its
        // own branch above.
        const auto add = self->list_actions().add_to_queue;
        return add ? add(user, entry) : std::string(COMMAND_FAILED_TEXT);
    };
}

std::string MediaCommands::Core::list_collection(const User& user, const Json& collection, std::stop_token stop) {
    Items rows = provider.list_collection(collection);
    // The provider call can take long; if a stop was requested meanwhile, no menu is opened.
    if (stop.stop_requested()) return {};
    if (rows.empty()) return EMPTY_COLLECTION_TEXT;
    auto self = shared_from_this();
    // `rows` is copied here because `open_menu` below needs it too. The collection travels along
    // as the source, which makes a later choice continue through the list.
    auto on_select = [self, user, rows, collection](std::size_t index, const Json& entry) {
        return self->select(user, entry, rows, static_cast<int>(index), collection);
    };
    return open_menu(user, "Itens de " + item_title(collection, LIST_MENU_NAME) + ":", rows, std::move(on_select),
                     letter_actions(user, false));
}

// Plays from the first entry and continues through the rest. The stop token is checked after each
// slow step, so a stopped task does not start the player.
std::string MediaCommands::Core::play_collection(const User& user, const Json& collection, std::stop_token stop) {
    const Items rows = provider.list_collection(collection);
    if (stop.stop_requested()) return {};
    if (rows.empty()) return COLLECTION_PREPARE_FAILED_TEXT;
    const ResolvedStream resolved = resolve(rows, 0, stop);
    if (stop.stop_requested()) return {};
    // False means the user has already been told of the failure, so a "Preparando" text now would
    // contradict it.
    if (!play_list(user, rows, resolved, collection, true)) return {};
    return "Preparando " + std::string(collection_name_with_article(item_kind(collection))) + " com " +
           std::to_string(rows.size()) + " itens...";
}

std::string MediaCommands::Core::prepare_playback(const User& user, const Items& list, int index,
                                                  const std::optional<Json>& source_collection, std::stop_token stop) {
    const ResolvedStream resolved = resolve(list, index, stop);
    if (stop.stop_requested()) return {};
    // A list opened from a collection plays on regardless of the setting; a list without one, such
    // as search results, follows `play_full_search_results`.
    const bool auto_continue = source_collection.has_value() || play_full_search_results(controller.host().config());
    play_list(user, list, resolved, source_collection, auto_continue);
    return {};  // the notice answers once the item plays
}

void MediaCommands::Core::start_single(const User& user, const Json& item) {
    auto self = shared_from_this();
    start(user, PREPARING_PLAYBACK_TEXT, "preparar a reprodução", playback_failure(PLAYBACK_FAILED_TEXT),
          [self, user, item](std::stop_token stop) { return self->play_single(user, item, stop); });
}

// Resolves the item as a list of one and uses the player's single-item call, so no list, resolver
// or queue identity is handed over.
std::string MediaCommands::Core::play_single(const User& user, const Json& item, std::stop_token stop) {
    const ResolvedStream resolved = resolve(Items{item}, 0, stop);
    if (stop.stop_requested()) return {};
    hand_over(user, resolved.item, [&] { player.play(resolved.item, resolved.stream, false); });
    return {};
}

ResolvedStream MediaCommands::Core::resolve(const Items& list, int index, std::stop_token stop) {
    // Throws instead of returning an empty stream, so callers need no extra check and the failure
    // takes their normal error path.
    if (closed()) throw media::MediaError("A reprodução foi encerrada.");
    return resolve_stream_with_retries(provider, *clock, list, index, std::move(stop));
}

bool MediaCommands::Core::play_list(const User& user, const Items& list, const ResolvedStream& resolved,
                                    std::optional<Json> source_collection, bool auto_continue) {
    const Items playable = without_more_entries(list);
    const std::string identity = queue_identity(user);
    // The lambda may capture by reference and move from `source_collection` because `hand_over`
    // runs it once, before returning.
    return hand_over(user, resolved.item, [&] {
        player.play_items(playable, resolved.index, resolver(), resolved.stream, std::move(source_collection),
                          auto_continue, identity);
    });
}

PlayerControls::Resolver MediaCommands::Core::resolver() {
    // The player calls this later, when the task that started playback may be over, so it uses the
    // core's own stop token. The shared pointer keeps the core alive as long as the player holds
    // the resolver.
    return [self = shared_from_this()](const Json& item) {
        return self->resolve(Items{item}, 0, self->stop_token()).stream;
    };
}

// Wraps a player call with the playback notice, so that a failure is told to the user once. True
// means the call went through; false means it failed and the notice had already reported it.
bool MediaCommands::Core::hand_over(const User& user, const Json& item, const std::function<void()>& call) {
    // Armed before the call, because both outcomes below need the token to settle this very
    // notice.
    const PlaybackNotice::Token token = notice.arm(user, item);
    try {
        call();
    } catch (...) {
        // A successful withdrawal means nobody has told the user yet, so the exception goes on to
        // the caller's failure handling. Otherwise rethrowing would answer a second time, and it
        // is just logged.
        if (notice.withdraw(token)) throw;
        vlog::warning("Falha do player já avisada ao usuário %d: %s", user.id, describe_failure());
        return false;
    }
    // If the notice has a text ready once the call is through, it is sent from here; otherwise
    // nothing is sent at this point.
    if (auto delivery = notice.handed(token)) reply(delivery->user, std::move(delivery->text));
    return true;
}

}  // namespace velmora::commands
