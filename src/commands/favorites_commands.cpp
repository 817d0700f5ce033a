// Favorites in chat: f/favoritos with its menus, search, play, removal and the add or remove of what is
// playing, plus the favorites hooks of the media lists and item menus.
#include <algorithm>

#include "commands/collection_names.h"
#include "commands/item_fields.h"
#include "commands/list_commands_core.h"
#include "util/text.h"

namespace velmora::commands {

namespace {

using User = teamtalk::TeamTalkUser;

constexpr const char* FAVORITES_PLAY_FAILED_TEXT = "Não foi possível reproduzir os favoritos.";
constexpr const char* FAVORITES_NOT_FOUND_TEXT = "Nenhum favorito encontrado com esse texto.";
constexpr const char* FAVORITE_ALREADY_TEXT = "Este item já está nos favoritos.";
constexpr const char* FAVORITE_ABSENT_TEXT = "Este item não está nos favoritos.";
constexpr const char* LIST_NOT_SAVABLE_TEXT = "A fila e os favoritos não podem ser salvos como favoritos.";
constexpr const char* CHOOSE_FAVORITE_TITLE = "Escolha o favorito:";

// A favorite's number as the user wrote it (1 and up), if it is one of `count`.
std::optional<std::size_t> favorite_index(std::string_view word, std::size_t count) {
    // Only the characters 0 to 9 pass, so a sign, a decimal point or a blank makes the word no
    // number, and std::stoul below never sees text it would reject.
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Leading zeros are skipped before the length is measured, so "007" still means 7. What
    // remains has at most nine digits, and 999999999 fits even a 32-bit unsigned long, so
    // std::stoul cannot overflow.
    const std::size_t digits = word.find_first_not_of('0');
    if (digits == std::string_view::npos || word.size() - digits > 9) return std::nullopt;  // zero, or far too big
    const std::size_t number = std::stoul(std::string(word.substr(digits)));
    if (number > count) return std::nullopt;
    // Users count from 1 and the list from 0: "3" of five favorites gives index 2, while "6" was
    // refused above.
    return number - 1;
}

// Tells only whether the word is written as a number, not whether such a favorite exists. "0"
// passes here and is then refused by `favorite_index`, which gives the reply for a missing
// favorite; "abc" fails here and leads to the full list instead.
bool is_digits(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Under the global scope a blank username is accepted. In any other scope the username must hold
// more than blanks.
bool ListCommands::Core::has_favorites_identity(const User& user) const {
    return favorites->scope() == lists::GLOBAL_SCOPE || !util::trim(user.username).empty();
}

// The queue and the favorites as a whole also give nullopt, since they can be neither in the list
// nor out of it.
std::optional<bool> ListCommands::Core::favorite_state(const User& user, const Json& item) {
    if (!has_favorites_identity(user) || lists::is_list_pseudo_collection(item)) return std::nullopt;
    return favorites->contains(user.username, item);
}

// The store reports the state after the switch: true means the item was just added, false that it
// was just removed.
std::string ListCommands::Core::toggle_favorite(const User& user, const Json& item) {
    if (!has_favorites_identity(user)) return FAVORITES_IDENTITY_MISSING_TEXT;
    if (lists::is_list_pseudo_collection(item)) return LIST_NOT_SAVABLE_TEXT;
    return favorites->toggle(user.username, item) ? FAVORITE_ADDED_TEXT : FAVORITE_REMOVED_TEXT;
}

// Tests run from the most specific form to the most general, and whatever matches none of them
// ends in the full list at the bottom. So `f tocar` without a number, or an unknown word, still
// gives the user something to choose from.
std::string ListCommands::Core::favorites_command(const User& user, const std::string& argument) {
    if (!has_favorites_identity(user)) return FAVORITES_IDENTITY_MISSING_TEXT;
    const auto words = util::split_words(argument);
    const std::string action = words.empty() ? std::string() : util::casefold(words.front());
    if (action == "add" || action == "adicionar") return current_item_favorite(user, true);
    // Alone, the word means the playing item. The word count lets `remover 2` pass on to the
    // removal by number further down.
    if ((action == "remove" || action == "remover") && words.size() == 1) return current_item_favorite(user, false);

    // The numbers a user types are checked against this one reading of the list. Adding or
    // removing the playing item returned above, so it does not need it.
    Items list = favorites->list(user.username);
    if (words.empty()) return list.empty() ? std::string(FAVORITES_EMPTY_TEXT) : favorites_menu(user);
    if ((action == "buscar" || action == "pesquisar") && words.size() > 1) return search_favorites(user, words);
    if ((action == "tocar" || action == "play") && words.size() > 1 && is_digits(words[1])) {
        const auto index = favorite_index(words[1], list.size());
        if (!index) return FAVORITE_MISSING_TEXT;
        return media->select(user, list[*index], {}, 0, std::nullopt);
    }
    if (action == "remover" && words.size() > 1 && is_digits(words[1])) {
        const auto index = favorite_index(words[1], list.size());
        if (!index) return FAVORITE_MISSING_TEXT;
        try {
            favorites->remove(user.username, *index);
        } catch (const std::out_of_range&) {
            return FAVORITE_MISSING_TEXT;  // the list shrank since it was read
        }
        return FAVORITE_REMOVED_TEXT;
    }
    // The bare command already had its own answer for an empty list; this covers the remaining
    // words, so that no menu without entries is opened.
    if (list.empty()) return FAVORITES_EMPTY_TEXT;
    return favorites_list_menu(user, CHOOSE_FAVORITE_TITLE, std::move(list));
}

// The menu answer may come long after this call returns, so the lambda holds a shared pointer that
// keeps the core alive until then.
std::string ListCommands::Core::favorites_menu(const User& user) {
    auto self = shared_from_this();
    auto on_select = [self, user](std::size_t choice, const Json&) -> std::string {
        if (choice == 0) {
            // The list is read from the database on a worker; the menu answers from there.
            self->media->controller.submit_reply(user, "listar favoritos", [self, user](std::stop_token) {
                // The commands may have been shut down between the answer and this task. The list
                // is read again because favorites can have changed while the menu was open.
                if (self->closed()) return std::string();
                Items list = self->favorites->list(user.username);
                if (list.empty()) return std::string(FAVORITES_EMPTY_TEXT);
                return self->favorites_list_menu(user, CHOOSE_FAVORITE_TITLE, std::move(list));
            });
            return std::string();
        }
        self->media->start(user, "Preparando favoritos...", "reproduzir os favoritos",
                           fixed_text(FAVORITES_PLAY_FAILED_TEXT),
                           [self, user](std::stop_token stop) { return self->play_favorites(user, stop); });
        return {};
    };
    // The order of the entries fixes the meaning of `choice` above: 0 lists, 1 plays.
    return media->open_menu(user, "Favoritos:", Items{"Listar favoritos", "Reproduzir favoritos"}, std::move(on_select));
}

// The entries are the favorites themselves, so an answer plays the entry it is given and needs no
// index into the store. A favorite removed while the menu is open therefore does not shift the
// others.
std::string ListCommands::Core::favorites_list_menu(const User& user, std::string title, Items list) {
    auto self = shared_from_this();
    auto on_select = [self, user](std::size_t, const Json& entry) {
        return self->media->select(user, entry, {}, 0, std::nullopt);
    };
    return media->open_menu(user, std::move(title), std::move(list), std::move(on_select),
                            media->letter_actions(user, false));
}

// Only the first favorite is resolved before playback starts; the whole list is handed over with
// it. With 12 favorites the reply names 12 items.
std::string ListCommands::Core::play_favorites(const User& user, std::stop_token stop) {
    const Items list = favorites->list(user.username);
    if (list.empty()) return FAVORITES_EMPTY_TEXT;
    const ResolvedStream resolved = media->resolve(list, 0, stop);
    // A stop can arrive while the stream is being resolved. Without this test the cancelled
    // request would still start playing.
    if (stop.stop_requested()) return {};
    if (!media->play_list(user, list, resolved, favorites_collection(), true)) return {};
    return "Preparando favoritos com " + std::to_string(list.size()) + " itens...";
}

std::string ListCommands::Core::search_favorites(const User& user, const std::vector<std::string_view>& words) {
    std::string query;
    // Word 0 is the action itself. The rest is joined with single spaces, so `buscar nova   era`
    // looks for "nova era".
    for (std::size_t i = 1; i < words.size(); ++i) query += (i > 1 ? " " : "") + std::string(words[i]);
    query = util::casefold(query);
    // Both sides are case-folded and the query may stand anywhere in the title. The empty fallback
    // keeps untitled items from matching a search for the placeholder title.
    Items found;
    for (Json& item : favorites->list(user.username))
        if (util::casefold(item_title(item, "")).find(query) != std::string::npos) found.push_back(std::move(item));
    if (found.empty()) return FAVORITES_NOT_FOUND_TEXT;
    return favorites_list_menu(user, "Favoritos encontrados:", std::move(found));
}

std::string ListCommands::Core::current_item_favorite(const User& user, bool adding) {
    // Item and source collection are taken from one snapshot, so they belong together even if the
    // track changes meanwhile.
    const Json snapshot = media->player.playback_snapshot();
    const auto current_it = snapshot.find("current");
    if (current_it == snapshot.end() || !current_it->is_object()) return NOTHING_PLAYING_TEXT;
    const Json current = *current_it;
    const auto source_it = snapshot.find("source_collection");
    // The queue and the favorites being played are no collection one could save: the playing item is meant.
    if (source_it == snapshot.end() || !source_it->is_object() || lists::is_list_pseudo_collection(*source_it))
        return change_favorite(user, current, adding);

    const Json source = *source_it;
    const std::string verb = adding ? "Adicionar" : "Remover";
    const std::string suffix = adding ? "aos favoritos" : "dos favoritos";
    std::string source_title = item_text(source, "title");
    if (source_title.empty()) source_title = UNTITLED_TEXT;
    std::string current_title = item_text(current, "title");
    if (current_title.empty()) current_title = "item atual";
    // Choice 0 is the collection and choice 1 the single item; the lambda below relies on this
    // order.
    Items entries{verb + " " + std::string(collection_name_with_article(item_kind(source))) + " " + source_title + " " +
                      suffix,
                  verb + " somente " + current_title + " " + suffix};
    auto self = shared_from_this();
    // Source and item are captured as copies: the answer applies to what was playing when the
    // question was asked, not to what plays when it arrives.
    auto on_select = [self, user, source, current, adding](std::size_t choice, const Json&) {
        return self->change_favorite(user, choice == 0 ? source : current, adding);
    };
    return media->open_menu(user, adding ? "O que deseja favoritar?" : "O que deseja remover dos favoritos?",
                            std::move(entries), std::move(on_select));
}

// Unlike the toggle, repeating the request changes nothing: a second `f add` for the same item
// answers that it is already a favorite. There is no test for the queue or favorites collections
// here, so a caller must rule them out first, as `current_item_favorite` does for the source.
std::string ListCommands::Core::change_favorite(const User& user, const Json& item, bool adding) {
    if (adding) return favorites->add(user.username, item) ? FAVORITE_ADDED_TEXT : FAVORITE_ALREADY_TEXT;
    return favorites->remove_item(user.username, item) ? FAVORITE_REMOVED_TEXT : FAVORITE_ABSENT_TEXT;
}

}  // namespace velmora::commands
