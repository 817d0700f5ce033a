/*
 * Works out what one page of a menu shows and renders it as numbered text. The page, its slice of
 * `choices` and its navigation options are computed on demand from `choices`, `page_size` and
 * `page`; here only `clamp_page` changes the menu. Rendering and the coordinator's reply handling
 * share `visible_range` and `navigation`, which keeps the numbers shown and the numbers accepted
 * in step.
 */
#include "menus/menu.h"

#include <algorithm>

namespace velmora::menus {

namespace {

// A present, non-empty text value of an item field, in its text form.
std::optional<std::string> field_text(const MenuEntry& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    // `dump` would put quotes around a string, so strings are read directly; a number such as 7
    // becomes "7".
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// The floor of 1 also keeps `total_pages` from dividing by zero.
std::size_t Menu::effective_page_size() const { return static_cast<std::size_t>(std::max(1, page_size)); }

std::string entry_label(const MenuEntry& entry) {
    if (entry.is_object()) {
        if (auto label = field_text(entry, "display_title")) return *label;
        if (auto label = field_text(entry, "title")) return *label;
        return "Sem título";
    }
    if (entry.is_string()) return entry.get<std::string>();
    return entry.dump();
}

const char* navigation_label(MenuNavigation option) {
    switch (option) {
        case MenuNavigation::next: return "Próxima página";
        case MenuNavigation::previous: return "Página anterior";
        case MenuNavigation::last: return "Última página";
        case MenuNavigation::first: return "Primeira página";
    }
    return "";
}

// A list that exactly fills one page is not paged: with size 10, 10 entries are not, 11 are.
bool Menu::paged() const { return choices.size() > effective_page_size(); }

int Menu::total_pages() const {
    const std::size_t size = effective_page_size();
    // Rounds up: 21 entries at size 10 give (21 + 9) / 10 = 3. An empty list still has one page,
    // so `current_page` never clamps to an upper bound of -1.
    return std::max<int>(1, static_cast<int>((choices.size() + size - 1) / size));
}

int Menu::current_page() const { return std::clamp(page, 0, total_pages() - 1); }

void Menu::clamp_page() { page = current_page(); }

std::pair<std::size_t, std::size_t> Menu::visible_range() const {
    if (!paged()) return {0, choices.size()};
    const std::size_t size = effective_page_size();
    const std::size_t start = static_cast<std::size_t>(current_page()) * size;
    // The last page may be short: 21 entries at size 10 give the range 20 to 21 on page index 2.
    return {start, std::min(start + size, choices.size())};
}

std::size_t Menu::visible_count() const {
    auto [start, end] = visible_range();
    return end - start;
}

// The order is part of the contract, because `MenuCoordinator::handle` picks an option by its
// position here. A middle page offers next, previous, last and first; a results menu leaves out
// the last two.
std::vector<MenuNavigation> Menu::navigation() const {
    std::vector<MenuNavigation> options;
    if (!paged()) return options;
    const int current = current_page();
    const bool last_page = current == total_pages() - 1;
    const bool first_page = current == 0;
    if (!last_page) options.push_back(MenuNavigation::next);
    if (!first_page) options.push_back(MenuNavigation::previous);
    if (!results_menu && !last_page) options.push_back(MenuNavigation::last);
    if (!results_menu && !first_page) options.push_back(MenuNavigation::first);
    return options;
}

std::string Menu::render() const {
    std::vector<std::string> lines;
    if (paged())
        lines.push_back(title + " Página " + std::to_string(current_page() + 1) + " de " +
                        std::to_string(total_pages()) + ".");
    else
        lines.push_back(title);
    auto [start, end] = visible_range();
    // Numbers restart at 1 on each page and run on into the navigation. For 12 entries at size 10,
    // the first page of an ordinary menu numbers entries 1 to 10, next page 11 and last page 12.
    std::size_t number = 1;
    for (std::size_t i = start; i < end; ++i, ++number)
        lines.push_back(std::to_string(number) + ". " + entry_label(choices[i]));
    if (paged()) {
        for (MenuNavigation option : navigation())
            lines.push_back(std::to_string(number++) + ". " + navigation_label(option));
        if (!results_menu) lines.emplace_back("0. Ir direto para uma página. Exemplo: 0 5.");
    }
    lines.emplace_back("Envie o número desejado ou s para cancelar.");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace velmora::menus
