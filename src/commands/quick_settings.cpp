/*
 * Builds the quick settings menus and carries out the choices made in them. Each menu is opened
 * with its entries and a callback that gets an index, so the order of the entries and the index
 * tests in the callback must be changed together. Service and search type go through the command
 * controller into the user's context. Player options are read from the `player` section, flipped
 * under `options_mutex_`, then applied and queued for saving. A choice that changes something ends
 * in `then_menu`, which renders the main menu from the state as it is by then.
 */
#include "commands/quick_settings.h"

#include <vector>

#include "commands/search_context.h"
#include "menus/menu_coordinator.h"
#include "util/text.h"

namespace velmora::commands {

namespace {

using config::Json;
using teamtalk::TeamTalkUser;

std::string on_off(bool value) { return value ? "ativado" : "desativado"; }

// What an absent option means to the player: only continuing through search results is on by default.
bool option_default(std::string_view key) { return key == "play_full_search_results"; }

// Every value other than "results_list", even an unknown one, reads as repeating the same item;
// `toggle_individual_mode` draws the line in the same place.
std::string mode_text(std::string_view mode) {
    return mode == "results_list" ? "continuar e repetir a lista de resultados" : "repetir o mesmo item";
}

// The label of `type` among the service's types; empty when it is not one of them.
std::string type_label(std::string_view service, std::string_view type) {
    for (const LabeledValue& entry : search_types(service))
        if (entry.value == type) return std::string(entry.label);
    // Also reached for an unknown service, because its list of types is empty.
    return {};
}

menus::MenuOptions owned_by(const TeamTalkUser& user) {
    menus::MenuOptions options;
    options.owner_nickname = user.nickname;
    return options;
}

}  // namespace

QuickSettings::QuickSettings(CommandController& commands, PlayerControls& player, MediaProvider& media)
    : commands_(commands), player_(player), media_(media) {
    // The text after the command is ignored: `menu` takes no arguments.
    commands_.register_command({"menu"}, [this](const TeamTalkUser& user, const std::string&) {
        commands_.host().reply(user, open_menu(user));
    });
}

std::string QuickSettings::open_menu(const TeamTalkUser& user) {
    const SearchContext context = commands_.context(user.id);
    std::string service = std::string(service_name(context.service));
    // A value without a label is shown raw, so the entry never ends in a blank.
    if (service.empty()) service = context.service;
    std::vector<menus::MenuEntry> entries{
        "Escolher serviço de pesquisa. Atual: " + service,
        "Escolher tipo de pesquisa. Atual: " + type_label(context.service, context.type_for(context.service)),
        "Configurar repetição. Atual: " + on_off(player_flag("repeat_collection")),
        "Modo aleatório de listas: " + on_off(player_flag("shuffle")),
        "Reprodução automática dos resultados: " + on_off(player_flag("play_full_search_results")),
    };
    // `user` is captured by value because the callback runs after this call has returned, when the
    // reference parameter may no longer be valid.
    return commands_.host().menus().open(
        user.id, QUICK_SETTINGS_TITLE, std::move(entries),
        [this, user](std::size_t index, const menus::MenuEntry&) -> std::string {
            // Cases 0 to 2 only open a submenu; cases 3 and 4 change the option at once and come
            // back here.
            switch (index) {
                case 0: return open_service_menu(user);
                case 1: return open_type_menu(user);
                case 2: return open_repeat_menu(user);
                case 3: return then_menu(user, toggle_player_option("shuffle", SHUFFLE_LABEL));
                case 4: return then_menu(user, toggle_player_option("play_full_search_results", AUTO_CONTINUE_LABEL));
                default: return {};
            }
        },
        owned_by(user));
}

// `confirmation` is an argument, so the change it reports is complete and `options_mutex_` is
// released before `open_menu` reads the settings. That is why the menu below the confirmation
// already shows the new values.
std::string QuickSettings::then_menu(const TeamTalkUser& user, const std::string& confirmation) {
    return confirmation + "\n\n" + open_menu(user);
}

std::string QuickSettings::open_repeat_menu(const TeamTalkUser& user) {
    // Read once, so the title and the first entry agree. The callback does not use this value:
    // `toggle_repetition` reads the stored one again when the choice is made.
    const bool repeat = player_flag("repeat_collection");
    std::vector<menus::MenuEntry> entries{
        repeat ? "Desativar repetição" : "Ativar repetição",
        "Repetição em item individual: " + mode_text(individual_mode()),
        BACK_TO_QUICK_SETTINGS,
    };
    return commands_.host().menus().open(
        user.id, "Repetição atual: " + on_off(repeat) + ". Escolha como o bot deve repetir a reprodução:",
        std::move(entries),
        [this, user](std::size_t index, const menus::MenuEntry&) -> std::string {
            if (index == 0) return then_menu(user, toggle_repetition());
            if (index == 1) return then_menu(user, toggle_individual_mode());
            return open_menu(user);
        },
        owned_by(user));
}

std::string QuickSettings::open_service_menu(const TeamTalkUser& user) {
    // Asked once per opening, so the reset below and the filter in the loop follow the same
    // answer.
    const bool spotify = media_.spotify_available();
    // Must come before `current` is read; otherwise the title could name Spotify while the list
    // leaves it out. This changes the user's stored service just by opening the menu.
    if (!spotify && commands_.context(user.id).service == "spotify") commands_.set_service(user.id, DEFAULT_SERVICE);
    std::string current = std::string(service_name(commands_.context(user.id).service));
    if (current.empty()) current = std::string(service_name(DEFAULT_SERVICE));

    // Runs parallel to `entries` without the closing back entry. With Spotify missing it holds two
    // values, so index 2 is the way back; with Spotify present index 2 is Spotify and index 3 the
    // way back. The views point into the constant `SERVICES` table, so the callback may keep them.
    std::vector<std::string_view> offered;
    std::vector<menus::MenuEntry> entries;
    for (const LabeledValue& service : SERVICES) {
        if (!spotify && service.value == "spotify") continue;
        offered.push_back(service.value);
        entries.push_back("Usar " + std::string(service.label));
    }
    entries.push_back(BACK_TO_QUICK_SETTINGS);
    return commands_.host().menus().open(
        user.id,
        "Serviço de pesquisa atual: " + current + ". Escolha o serviço que será usado nas próximas pesquisas:",
        std::move(entries),
        [this, user, offered](std::size_t index, const menus::MenuEntry&) -> std::string {
            if (index < offered.size()) return choose_service(user, offered[index]);
            return open_menu(user);
        },
        owned_by(user));
}

std::string QuickSettings::choose_service(const TeamTalkUser& user, std::string_view service) {
    std::string confirmation;
    // Spotify may have gone away since the menu was shown.
    if (service == "spotify" && !media_.spotify_available()) {
        commands_.set_service(user.id, DEFAULT_SERVICE);
        confirmation = "Spotify indisponível no momento. O último serviço disponível foi selecionado.";
    } else {
        // Stored before the menu is rendered again. For "youtube_music" the confirmation reads
        // "Serviço selecionado: YouTube Music." and the type entry below it already shows that
        // service's own type.
        commands_.set_service(user.id, service);
        confirmation = "Serviço selecionado: " + std::string(service_name(service)) + ".";
    }
    return then_menu(user, confirmation);
}

std::string QuickSettings::open_type_menu(const TeamTalkUser& user) {
    const SearchContext context = commands_.context(user.id);
    // The callback keeps this copy, so the chosen type is stored for the service whose types were
    // listed, even if the user's service has changed since.
    const std::string service = context.service;
    // The span refers to constant tables that live as long as the program, so capturing it in the
    // callback leaves nothing dangling.
    const std::span<const LabeledValue> types = search_types(service);
    std::string current = type_label(service, context.type_for(service));
    // A stored type that the service does not list is shown as the service's first type. With an
    // unknown service there is no first type, and `front()` on an empty span is undefined, hence
    // the second test.
    if (current.empty() && !types.empty()) current = std::string(types.front().label);

    std::vector<menus::MenuEntry> entries;
    for (const LabeledValue& type : types) entries.push_back("Pesquisar " + util::casefold(type.label));
    entries.push_back(BACK_TO_QUICK_SETTINGS);
    return commands_.host().menus().open(
        user.id, "Tipo de pesquisa atual: " + current + ". Escolha o tipo usado nas próximas pesquisas:",
        std::move(entries),
        [this, user, service, types](std::size_t index, const menus::MenuEntry&) -> std::string {
            // The back entry sits right after the types: for "youtube" indexes 0 to 2 are types
            // and 3 goes back. With no types at all index 0 already goes back.
            if (index >= types.size()) return open_menu(user);
            commands_.set_search_type(user.id, service, types[index].value);
            return then_menu(user, "Tipo de pesquisa selecionado: " + std::string(types[index].label) + ".");
        },
        owned_by(user));
}

std::string QuickSettings::toggle_player_option(std::string_view key, std::string_view label) {
    std::lock_guard lock(options_mutex_);
    // An option that was never stored flips from its default: the first toggle of
    // `play_full_search_results` gives false, the first toggle of `shuffle` gives true.
    const bool value = !player_flag(key);
    store_player_options({{key, value}});
    return std::string(label) + ": " + on_off(value) + ".";
}

std::string QuickSettings::toggle_repetition() {
    std::lock_guard lock(options_mutex_);
    const bool value = !player_flag("repeat_collection");
    // The player reads the repetition together with continuous playback, so that one goes first.
    store_player_options({{"continuous_playback", true}, {"repeat_collection", value}});
    return "Modo de repetição: " + on_off(value) + ".";
}

std::string QuickSettings::toggle_individual_mode() {
    std::lock_guard lock(options_mutex_);
    // Every value other than "results_list" moves to "results_list", so an unknown stored mode is
    // replaced by a known one at the first toggle.
    const std::string mode = individual_mode() == "results_list" ? "same_video" : "results_list";
    store_player_options({{"repeat_individual_mode", mode}});
    return "Repetição em item individual: " + mode_text(mode) + ".";
}

// The default applies at two levels: when the whole section is missing, and when the key is
// missing or is neither a boolean nor an integer.
bool QuickSettings::player_flag(std::string_view key) const {
    const config::BotConfig config = commands_.host().config();
    // `section` throws `MissingKeyError` for a missing section, so its presence is tested first.
    if (!config.has_section("player")) return option_default(key);
    return config.section("player").boolean(key, option_default(key));
}

// The stored text is returned unchecked; callers compare it with "results_list" only.
std::string QuickSettings::individual_mode() const {
    const config::BotConfig config = commands_.host().config();
    if (!config.has_section("player")) return "same_video";
    return config.section("player").text("repeat_individual_mode", "same_video");
}

// Takes no lock itself: each caller already holds `options_mutex_` from reading the old value
// until this returns. Locking that mutex here as well would lock it twice on one thread.
void QuickSettings::store_player_options(
    const std::initializer_list<std::pair<std::string_view, config::Json>>& values) {
    config::BotConfig config = commands_.host().config();
    // All values go in through one `update`, so another reader of the configuration sees either
    // none or all of them, and only keys whose value really differs are noted for saving.
    config.update([&](Json& document) {
        Json& player = document["player"];
        // Indexing a missing section yields null, and a stored section may be something other than
        // an object; both become an empty object before keys are written.
        if (!player.is_object()) player = Json::object();
        for (const auto& [key, value] : values) player[std::string(key)] = value;
    });
    // The running player follows at once; the save follows on a worker. A failed save keeps the change
    // noted for the next one, so what the menu shows, what plays and what will be stored stay the same.
    for (const auto& [key, value] : values) player_.apply_runtime_option(std::string(key), value);
    commands_.save_config_later("as opções do player");
}

}  // namespace velmora::commands
