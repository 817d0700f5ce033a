#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "commands/command_controller.h"
#include "commands/media_services.h"
#include "teamtalk/types.h"

namespace velmora::commands {

inline constexpr const char* QUICK_SETTINGS_TITLE = "Configurações rápidas do Velmora-bot:";
inline constexpr const char* BACK_TO_QUICK_SETTINGS = "Voltar para configurações rápidas";
inline constexpr const char* SHUFFLE_LABEL = "Modo aleatório";
inline constexpr const char* AUTO_CONTINUE_LABEL = "Reprodução automática dos resultados";

// The `menu` command: a small tree of menus through which any user picks the search service and type of
// their own next searches (kept in the user's search context) and switches the profile's player options
// (repetition, shuffle, continuing through search results). Player options are written into the profile's
// configuration, handed to the running player and saved on a command worker. Every change is answered with its
// confirmation, an empty line and the quick settings menu again.
//
// Menu callbacks and handlers capture this object: it must outlive the controller's command table and
// the bot's open menus. `options_mutex_` serialises the read-change-apply of player options, so two
// changes in a row never both start from the same old value; it is never held while saving.
class QuickSettings {
public:
    // Registers `menu` with `commands`.
    QuickSettings(CommandController& commands, PlayerControls& player, MediaProvider& media);

    QuickSettings(const QuickSettings&) = delete;
    QuickSettings& operator=(const QuickSettings&) = delete;

    // Opens the quick settings menu for `user` and returns its rendering (or the busy reply).
    std::string open_menu(const teamtalk::TeamTalkUser& user);

    // Flips a boolean player option, gives it to the player and saves it on a worker; "{label}: ativado." or
    // "{label}: desativado.". Also the `random` command's action.
    std::string toggle_player_option(std::string_view key, std::string_view label);
    // Repetition on or off (continuous playback is switched on either way); "Modo de repetição: ...".
    std::string toggle_repetition();
    // Alternates how a single item repeats; "Repetição em item individual: {mode text}.".
    std::string toggle_individual_mode();

private:
    std::string open_repeat_menu(const teamtalk::TeamTalkUser& user);
    std::string open_service_menu(const teamtalk::TeamTalkUser& user);
    std::string open_type_menu(const teamtalk::TeamTalkUser& user);
    std::string choose_service(const teamtalk::TeamTalkUser& user, std::string_view service);
    // `confirmation`, an empty line and the quick settings menu.
    std::string then_menu(const teamtalk::TeamTalkUser& user, const std::string& confirmation);

    bool player_flag(std::string_view key) const;
    std::string individual_mode() const;
    // Writes the values into the `player` section and hands them to the player in this order; the save
    // follows on a worker.
    void store_player_options(const std::initializer_list<std::pair<std::string_view, config::Json>>& values);

    CommandController& commands_;
    PlayerControls& player_;
    MediaProvider& media_;
    std::mutex options_mutex_;
};

}  // namespace velmora::commands
