#pragma once
// The shared core of ListCommands (private to queue_commands.cpp and favorites_commands.cpp). Handlers,
// menu answers, worker tasks and the player's queue provider hold it; it holds the stores and the media
// commands' core, which keeps the search service and the player alive.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/list_commands.h"
#include "commands/media_commands_core.h"
#include "lists/favorites_store.h"
#include "lists/media_queue_store.h"

namespace velmora::commands {

class ListCommands::Core : public std::enable_shared_from_this<ListCommands::Core> {
public:
    using User = teamtalk::TeamTalkUser;

    Core(std::shared_ptr<MediaCommands::Core> media, std::shared_ptr<lists::FavoritesStore> favorites,
         std::shared_ptr<lists::MediaQueueStore> queue);

    void close() { closed_ = true; }
    bool closed() const { return closed_ || media->closed(); }

    // The hooks the media commands call for letter actions, item menus and playback.
    ListActions actions();

    // Queue (queue_commands.cpp).
    std::string queue_identity(const User& user);
    std::string add_to_queue(const User& user, const Json& item);
    std::string queue_command(const User& user, const std::string& argument);
    QueuedItem pop_queued_item(const std::string& identity);

    // Favorites (favorites_commands.cpp).
    bool has_favorites_identity(const User& user) const;
    std::optional<bool> favorite_state(const User& user, const Json& item);
    std::string toggle_favorite(const User& user, const Json& item);
    std::string favorites_command(const User& user, const std::string& argument);

    const std::shared_ptr<MediaCommands::Core> media;
    const std::shared_ptr<lists::FavoritesStore> favorites;
    const std::shared_ptr<lists::MediaQueueStore> queue;

private:
    std::string queue_menu(const User& user, const std::string& key);
    std::string queue_items_menu(const User& user, const std::string& key);
    std::string queue_entry_menu(const User& user, const std::string& key, const lists::QueueEntry& entry);
    std::string play_queue(const User& user, const std::string& key, std::stop_token stop);
    std::string remove_queue_entries(const std::string& key, const std::vector<std::string_view>& numbers);
    std::string move_queue_entry(const std::string& key, const std::vector<std::string_view>& numbers);
    // Who last played with a queue identity: told when one of its entries cannot be played.
    std::optional<User> queue_owner(const std::string& identity);

    std::string favorites_menu(const User& user);
    std::string favorites_list_menu(const User& user, std::string title, Items favorites);
    std::string play_favorites(const User& user, std::stop_token stop);
    std::string search_favorites(const User& user, const std::vector<std::string_view>& words);
    std::string current_item_favorite(const User& user, bool adding);
    std::string change_favorite(const User& user, const Json& item, bool adding);

    std::atomic<bool> closed_{false};
    std::mutex owners_mutex_;
    std::map<std::string, User> queue_owners_;  // guarded by owners_mutex_
};

}  // namespace velmora::commands
