#pragma once
// The chat side of the play queues and the favorites: the q/queue and f/favoritos commands with their
// menus, the "f" and "q" letter actions and the favorites entries of the item menus (connected to the
// media commands), playing a whole queue or all favorites, and the player's next queued item.
//
// Queue entries are addressed by their stable id once a list was read, so a user removing an entry and
// the player taking the next one at the same moment never reach the wrong entry or play one twice.
//
// Threads and lifetime as for MediaCommands, whose shared core this object uses: handlers and menu
// answers run on the TeamTalk event thread, list playback on the command workers, the queue provider on
// the player's thread. What those hold is a shared core; once this object is destroyed they answer
// nothing more.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/command_controller.h"
#include "commands/media_commands.h"
#include "media/stream_record.h"

namespace velmora::lists {
class FavoritesStore;
class MediaQueueStore;
}  // namespace velmora::lists

namespace velmora::commands {

inline constexpr const char* QUEUE_IDENTITY_MISSING_TEXT =
    "É necessário ter um nome de usuário no TeamTalk para usar fila individual.";
inline constexpr const char* FAVORITES_IDENTITY_MISSING_TEXT =
    "É necessário ter um nome de usuário no TeamTalk para usar favoritos individuais.";
inline constexpr const char* QUEUE_EMPTY_TEXT = "A fila está vazia.";
inline constexpr const char* FAVORITES_EMPTY_TEXT = "A lista de favoritos está vazia.";
inline constexpr const char* QUEUE_ONLY_SINGLE_ITEMS_TEXT =
    "Adicione à fila somente itens individuais, como vídeos, músicas ou episódios.";
inline constexpr const char* QUEUE_ENTRY_MISSING_TEXT = "Esse item não existe na fila.";
inline constexpr const char* FAVORITE_MISSING_TEXT = "Esse favorito não existe.";
inline constexpr const char* FAVORITE_ADDED_TEXT = "Favorito adicionado.";
inline constexpr const char* FAVORITE_REMOVED_TEXT = "Favorito removido.";
inline constexpr const char* NOTHING_PLAYING_TEXT = "Nada está tocando.";

// The player's source collection while a whole queue or all favorites play.
Json queue_collection();
Json favorites_collection();

class ListCommands {
public:
    using QueuedItem = std::optional<std::pair<Json, media::StreamRecord>>;

    // Registers q/queue and f/favoritos on `controller` and connects the letter actions and favorites
    // entries of `media`. The stores are shared with whoever changes their scope.
    ListCommands(CommandController& controller, MediaCommands& media, std::shared_ptr<lists::FavoritesStore> favorites,
                 std::shared_ptr<lists::MediaQueueStore> queue);
    ~ListCommands();

    ListCommands(const ListCommands&) = delete;
    ListCommands& operator=(const ListCommands&) = delete;

    // The next entry of the queue `identity`, with its stream, taken out of the queue; nothing when the
    // queue is empty. An entry whose stream cannot be prepared after the retries is dropped, its owner
    // told why, and the next one tried. Runs on the player's thread.
    QueuedItem pop_queued_item(const std::string& identity);
    // `pop_queued_item` for the player, holding this object weakly (the player must not keep it alive).
    std::function<QueuedItem(const std::string& identity)> queue_provider() const;

    class Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::commands
