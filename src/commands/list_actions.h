#pragma once
// How the media commands reach the user's favorites and play queue, which live elsewhere. Each hook
// may be left empty; the media commands then leave that feature out:
// - without `favorite_state` and `toggle_favorite`, the item action menus have no favorites entry;
// - without both letter hooks ("f": `toggle_favorite`, "q": `add_to_queue`), lists other than search
//   results take no letter actions. Search results always take them, because "f"/"q" on their "Ver
//   mais" entry must be explained. A letter whose own hook is missing is answered with the failure
//   text of commands;
// - without `queue_identity`, playback gets no queue identity (empty).
// Hooks are called from the TeamTalk event thread and from the command workers.
#include <functional>
#include <optional>
#include <string>

#include "config/bot_config.h"
#include "teamtalk/types.h"

namespace velmora::commands {

struct ListActions {
    // Whether the item is among the user's favorites; nullopt when the user has no favorites identity.
    std::function<std::optional<bool>(const teamtalk::TeamTalkUser& user, const config::Json& item)> favorite_state;
    // Adds or removes the item and returns the reply (also the one for a missing favorites identity).
    std::function<std::string(const teamtalk::TeamTalkUser& user, const config::Json& item)> toggle_favorite;
    // Appends the item to the user's queue and returns the reply (also for a collection or a missing
    // queue identity).
    std::function<std::string(const teamtalk::TeamTalkUser& user, const config::Json& item)> add_to_queue;
    // The user's queue identity; empty when the user has none.
    std::function<std::string(const teamtalk::TeamTalkUser& user)> queue_identity;
};

}  // namespace velmora::commands
