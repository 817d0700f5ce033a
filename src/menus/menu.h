#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/bot_config.h"
#include "util/clock.h"

namespace velmora::menus {

// One entry of a menu: a media item record (an object with `title`, `display_title`, ...) or a plain
// label (a string; any other value is shown in its JSON text form).
using MenuEntry = config::Json;

// Menu callbacks get the entry's position in the whole list (0-based, never the number the user typed)
// and the entry itself, and return the complete reply text; an empty text means no reply. The menu is
// already closed when they run, so they may open a follow-up menu and return its rendering, or start
// background work and return a short status text.
using SelectCallback = std::function<std::string(std::size_t index, const MenuEntry& entry)>;
// Letter actions: `letter` is 'f' or 'q'.
using ActionCallback = std::function<std::string(char letter, std::size_t index, const MenuEntry& entry)>;

inline constexpr int PAGE_SIZE = 10;

enum class MenuNavigation { next, previous, last, first };

// The one open menu of a bot: its entries, callbacks, deadline and current page, and how it is shown.
struct Menu {
    int owner_id = 0;
    std::string owner_nickname;  // shown in the busy reply; may be empty
    std::string title;
    std::vector<MenuEntry> choices;
    SelectCallback on_select;
    ActionCallback on_action;  // empty for menus without letter actions
    util::Clock::time_point expires_at{};  // on the coordinator's clock; dead at or after it
    int page = 0;
    bool results_menu = false;  // search results: reduced navigation, no page jump
    int page_size = PAGE_SIZE;  // at least 1

    bool paged() const;
    int total_pages() const;
    // `page` clamped into 0 .. total_pages() - 1; `clamp_page` stores it.
    int current_page() const;
    void clamp_page();
    // Positions in `choices` of the first visible entry and one past the last.
    std::pair<std::size_t, std::size_t> visible_range() const;
    std::size_t visible_count() const;
    // The navigation options of the current page, in the order they are numbered after the entries.
    std::vector<MenuNavigation> navigation() const;
    std::string render() const;

private:
    std::size_t effective_page_size() const;  // page_size, never below 1
};

// `display_title`, else `title`, else "Sem título" for an item; the text form of anything else.
std::string entry_label(const MenuEntry& entry);
const char* navigation_label(MenuNavigation option);

}  // namespace velmora::menus
