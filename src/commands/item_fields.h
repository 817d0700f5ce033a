#pragma once
// Reading the text fields of media items as the chat shows them. Items come from the search service,
// the stores and links, so any field may be missing, empty or of another type.
#include <string>
#include <string_view>

#include "config/bot_config.h"

namespace velmora::commands {

inline constexpr const char* UNTITLED_TEXT = "Sem título";

// The text of `key` when it is a non-empty string; empty otherwise.
inline std::string item_text(const config::Json& item, std::string_view key) {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `title`, else `display_title`, else `fallback`.
inline std::string item_title(const config::Json& item, std::string_view fallback = UNTITLED_TEXT) {
    std::string title = item_text(item, "title");
    if (title.empty()) title = item_text(item, "display_title");
    return title.empty() ? std::string(fallback) : title;
}

// What tells two rows of one search apart: `id`, else `url`, else `title`, as text (empty, false and zero
// values count as absent).
inline std::string item_identity(const config::Json& item) {
    if (!item.is_object()) return {};
    for (std::string_view key : {"id", "url", "title"}) {
        auto it = item.find(key);
        if (it == item.end() || it->is_null()) continue;
        if (it->is_string()) {
            if (!it->get_ref<const std::string&>().empty()) return it->get<std::string>();
            continue;
        }
        if (it->is_boolean() && !it->get<bool>()) continue;
        if (it->is_number() && it->get<double>() == 0) continue;
        return it->dump();
    }
    return {};
}

// The "Ver mais" entry closes a results menu that can still grow. It is never played, queued or kept.
inline constexpr const char* MORE_KIND = "more";
inline constexpr const char* MORE_TITLE = "Ver mais";

inline config::Json more_entry() {
    return config::Json{{"kind", MORE_KIND}, {"title", MORE_TITLE}, {"display_title", MORE_TITLE}};
}

inline bool is_more_entry(const config::Json& item) { return item_text(item, "kind") == MORE_KIND; }

}  // namespace velmora::commands
