/*
 * Checks the text that a Menu renders from its plain data: title, numbered entries, navigation
 * lines and closing line. Whole pages are compared with expected lines joined by the helper, so
 * order and line breaks count as well as wording. The fixed point behind the cases is a page of
 * ten entries, with navigation numbered on from the last visible one. The label chosen for a
 * single entry is checked separately.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menus/menu.h"

using velmora::menus::entry_label;
using velmora::menus::Menu;
using velmora::menus::MenuEntry;

namespace {

// The page counts from 0, while the rendered text counts from 1. It is stored as given, so a test
// can hand the menu a page that doesn't exist.
Menu numbered_menu(int entries, int page = 0, bool results = false) {
    Menu menu;
    menu.title = "Escolha:";
    for (int i = 1; i <= entries; ++i) menu.choices.push_back("Item " + std::to_string(i));
    menu.page = page;
    menu.results_menu = results;
    return menu;
}

// Puts a line break between parts and none after the last, as the rendered text ends without one.
std::string lines(const std::vector<std::string>& parts) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? "\n" : "") + parts[i];
    return text;
}

}  // namespace

// Ten is the largest number of entries that fits one page; the title then carries no page count.
TEST(MenuRendering, TenEntriesAreOnePageWithoutNavigation) {
    std::vector<std::string> expected{"Escolha:"};
    for (int i = 1; i <= 10; ++i) expected.push_back(std::to_string(i) + ". Item " + std::to_string(i));
    expected.push_back("Envie o número desejado ou s para cancelar.");
    EXPECT_EQ(numbered_menu(10).render(), lines(expected));
}

TEST(MenuRendering, ElevenEntriesMakeTwoPages) {
    // One entry more brings in the page count and the navigation. The first page offers next and
    // last but not previous or first, which would lead nowhere.
    std::vector<std::string> expected{"Escolha: Página 1 de 2."};
    for (int i = 1; i <= 10; ++i) expected.push_back(std::to_string(i) + ". Item " + std::to_string(i));
    expected.insert(expected.end(), {"11. Próxima página", "12. Última página",
                                     "0. Ir direto para uma página. Exemplo: 0 5.",
                                     "Envie o número desejado ou s para cancelar."});
    EXPECT_EQ(numbered_menu(11).render(), lines(expected));
}

TEST(MenuRendering, MiddleAndLastPagesOfTwentyFiveEntries) {
    std::vector<std::string> middle{"Escolha: Página 2 de 3."};
    // Numbers start at 1 on every page while the items go on: number 1 on page 2 is Item 11.
    for (int i = 1; i <= 10; ++i) middle.push_back(std::to_string(i) + ". Item " + std::to_string(i + 10));
    middle.insert(middle.end(), {"11. Próxima página", "12. Página anterior", "13. Última página",
                                 "14. Primeira página", "0. Ir direto para uma página. Exemplo: 0 5.",
                                 "Envie o número desejado ou s para cancelar."});
    EXPECT_EQ(numbered_menu(25, 1).render(), lines(middle));

    // Five entries remain, so navigation starts at 6, not at a fixed 11. Next and last are left
    // out here.
    EXPECT_EQ(numbered_menu(25, 2).render(),
              lines({"Escolha: Página 3 de 3.", "1. Item 21", "2. Item 22", "3. Item 23", "4. Item 24", "5. Item 25",
                     "6. Página anterior", "7. Primeira página", "0. Ir direto para uma página. Exemplo: 0 5.",
                     "Envie o número desejado ou s para cancelar."}));
}

TEST(MenuRendering, ResultsMenuHasOnlyNextAndPreviousAndNoPageJump) {
    // The middle page is used because both directions are possible there, so a missing line is due
    // to the results menu and not to the page.
    Menu menu = numbered_menu(25, 1, true);
    const std::string text = menu.render();
    // The three lines are searched as one text, which proves that nothing stands between the
    // previous page line and the closing line.
    EXPECT_NE(text.find("11. Próxima página\n12. Página anterior\nEnvie o número desejado ou s para cancelar."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Última"), std::string::npos);
    EXPECT_EQ(text.find("0. Ir direto"), std::string::npos);
}

TEST(MenuRendering, PageOutOfRangeIsClampedAndEmptyMenuShowsTitleAndClosingLine) {
    // Page 9 is drawn as index 2, the last of three pages, and -3 becomes 0.
    EXPECT_EQ(numbered_menu(25, 9).render(), numbered_menu(25, 2).render());
    EXPECT_EQ(numbered_menu(25, -3).current_page(), 0);
    EXPECT_EQ(numbered_menu(0).render(), "Escolha:\nEnvie o número desejado ou s para cancelar.");
    // An empty menu counts as one page, not zero, so page 0 is valid for it too.
    EXPECT_EQ(numbered_menu(0).total_pages(), 1);
}

TEST(MenuRendering, EntryLabels) {
    struct Case {
        MenuEntry entry;
        std::string label;
    };
    // A display_title wins over title, but an empty one counts as absent. An object with neither
    // gets the fixed text, even when it has a url. A plain string is its own label, and another
    // value such as 42 is shown as its JSON text.
    const std::vector<Case> cases{
        {MenuEntry{{"display_title", "Artista - Música"}, {"title", "Música"}}, "Artista - Música"},
        {MenuEntry{{"display_title", ""}, {"title", "Música"}}, "Música"},
        {MenuEntry{{"title", "Só título"}}, "Só título"},
        {MenuEntry{{"url", "https://example.com"}}, "Sem título"},
        {MenuEntry::object(), "Sem título"},
        {MenuEntry("Usar YouTube"), "Usar YouTube"},
        {MenuEntry(42), "42"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_label(c.entry), c.label) << c.entry.dump();
}
