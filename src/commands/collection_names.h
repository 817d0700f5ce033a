#pragma once
// Collections are the media items that stand for a list of other items (playlists, channels, albums,
// podcasts, artists). The chat names them in two ways: the bare name in menu entries ("Abrir playlist")
// and the name with its article in status texts ("Abrindo a playlist...").
#include <array>
#include <string>
#include <string_view>

#include "config/bot_config.h"
#include "util/text.h"

namespace velmora::commands {

struct CollectionName {
    std::string_view kind;
    std::string_view menu_name;
    std::string_view with_article;
};

inline constexpr std::array<CollectionName, 6> COLLECTION_NAMES{{
    {"playlist", "playlist", "a playlist"},
    {"channel", "canal", "o canal"},
    {"album", "álbum", "o álbum"},
    {"show", "podcast", "o podcast"},
    {"podcast", "podcast", "o podcast"},
    {"artist", "artista", "o artista"},
}};

// What any other list (the queue, the favorites, an unknown kind) is called.
inline constexpr std::string_view LIST_MENU_NAME = "lista";
inline constexpr std::string_view LIST_WITH_ARTICLE = "a lista";

// The table row of a kind (compared after case folding); null for single media items.
inline const CollectionName* collection_name(std::string_view kind) {
    const std::string folded = util::casefold(kind);
    for (const auto& entry : COLLECTION_NAMES)
        if (entry.kind == folded) return &entry;
    return nullptr;
}

inline bool is_collection_kind(std::string_view kind) { return collection_name(kind) != nullptr; }

inline std::string_view collection_menu_name(std::string_view kind) {
    const CollectionName* entry = collection_name(kind);
    return entry ? entry->menu_name : LIST_MENU_NAME;
}

inline std::string_view collection_name_with_article(std::string_view kind) {
    const CollectionName* entry = collection_name(kind);
    return entry ? entry->with_article : LIST_WITH_ARTICLE;
}

// The `kind` of an item; empty when it has none.
inline std::string item_kind(const config::Json& item) {
    if (!item.is_object()) return {};
    auto it = item.find("kind");
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool is_collection(const config::Json& item) { return is_collection_kind(item_kind(item)); }

}  // namespace velmora::commands
