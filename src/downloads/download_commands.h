#pragma once
// The `dl`/`download` chat command: asks audio or video, then, while a list plays, the whole list or the
// current item, and hands what the menus showed to the download manager.
#include <optional>
#include <string>

#include "commands/command_controller.h"
#include "commands/media_services.h"
#include "downloads/bot_download_manager.h"
#include "downloads/download_job.h"

namespace velmora::downloads {

inline constexpr const char* DOWNLOAD_MODE_TITLE = "Como deseja baixar o conteúdo atual?";
inline constexpr const char* DOWNLOAD_SCOPE_TITLE = "Escolha o que deseja baixar:";

// The second menu's entries for a selection with a collection: "Baixar a playlist Minha lista" and
// "Baixar somente Faixa".
std::string whole_collection_entry(const Json& collection);
std::string current_item_entry(const Json& item);

// Handlers capture this object, the player and the manager: all must outlive the controller's command table
// and its menus (close the controller first).
class DownloadCommands {
public:
    DownloadCommands(commands::CommandController& commands, commands::PlayerControls& player,
                     BotDownloadManager& manager);
    DownloadCommands(const DownloadCommands&) = delete;
    DownloadCommands& operator=(const DownloadCommands&) = delete;

private:
    std::string open_mode_menu(const teamtalk::TeamTalkUser& user);
    std::string choose_mode(const teamtalk::TeamTalkUser& user, MediaMode mode);
    std::optional<DownloadSelection> current();

    commands::CommandController& commands_;
    commands::PlayerControls& player_;
    BotDownloadManager& manager_;
};

}  // namespace velmora::downloads
