/*
 * Exercises MenuCoordinator by opening menus and passing user texts to handle, then checks the
 * replies, the callbacks that ran and the notices sent at expiry. Time comes from a manual clock
 * shared with the coordinator, so a deadline passes when a test advances it. Expiry notices arrive
 * on another thread: the fixture's notifier stores them under a mutex, and tests wait for them
 * with eventually before reading a copy. Selection and letter callbacks run within handle and
 * record into calls. Tests that examine deadlines by replies alone close the coordinator first,
 * which stops expiry but still lets menus be opened and answered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/thread_name.h"
#include "menus/menu_coordinator.h"
#include "support/gate.h"
#include "util/clock.h"
#include "util/timer.h"

using namespace std::chrono_literals;
using velmora::menus::MenuCoordinator;
using velmora::menus::MenuEntry;
using velmora::menus::MenuOptions;
using velmora::menus::MenuReply;
using velmora::testing::eventually;

namespace {

constexpr int ANA = 1;
constexpr int BRUNO = 2;
constexpr const char* REMINDER = "Escolha um número da lista ou envie s para cancelar.";
constexpr const char* TIMEOUT = "Tempo esgotado. A operação foi cancelada.";

// The thread name and clock reading are taken inside the notifier, so a test can check which
// thread sent the notice and at what moment, however late the test itself looks.
struct Notice {
    int user;
    std::string text;
    std::string thread;
    velmora::util::Clock::time_point at;  // the coordinator's clock when the notice left
};

class MenuCoordinatorTest : public ::testing::Test {
protected:
    // The coordinator's clock: moved by the test only.
    std::shared_ptr<velmora::util::ManualClock> clock = std::make_shared<velmora::util::ManualClock>();
    // Guards notices, which the expiry thread appends to while the test thread reads.
    std::mutex notices_mutex;
    std::vector<Notice> notices;
    // Must stay below clock, notices_mutex and notices. Members are built in declaration order and
    // make uses the clock; they are destroyed in reverse, so the coordinator goes before the
    // vector and mutex its notifier touches.
    std::unique_ptr<MenuCoordinator> menus = make(60);

    // An empty notifier is replaced by the recording one. Tests that pass their own get nothing in
    // notices.
    std::unique_ptr<MenuCoordinator> make(long long timeout, MenuCoordinator::Notifier notifier = {},
                                          std::shared_ptr<velmora::util::Timer> timer = nullptr) {
        if (!notifier)
            notifier = [this](int user, const std::string& text) {
                std::lock_guard lock(notices_mutex);
                notices.push_back({user, text, velmora::logging::thread_name(), clock->now()});
            };
        return std::make_unique<MenuCoordinator>(timeout, std::move(notifier), "test", clock, std::move(timer));
    }
    void advance(std::chrono::milliseconds by) { clock->advance(by); }
    // Returns a copy made under the lock, so assertions can walk it while another notice arrives.
    std::vector<Notice> notices_copy() {
        std::lock_guard lock(notices_mutex);
        return notices;
    }

    // Selections and letter actions seen by the callbacks: (letter or 0, index, label).
    std::vector<std::tuple<char, size_t, std::string>> calls;

    // Titles count from 1 while callbacks receive an index from 0: "Faixa 13" is the entry at
    // index 12.
    static std::vector<MenuEntry> items(int count) {
        std::vector<MenuEntry> entries;
        for (int i = 1; i <= count; ++i) entries.push_back(MenuEntry{{"title", "Faixa " + std::to_string(i)}});
        return entries;
    }
    // Returns whatever open returned, either the menu text or a refusal. Ana gets a nickname
    // unless the options bring one; other owners get none, which produces the second form of the
    // busy reply. A plain selection is recorded with '\0' so that it can't be mistaken for a
    // letter action.
    std::string open_for(int owner, int count, MenuOptions options = {}) {
        if (options.owner_nickname.empty()) options.owner_nickname = owner == ANA ? "Ana" : "";
        return menus->open(owner, "Resultados:", items(count),
                           [this](size_t index, const MenuEntry& entry) {
                               calls.emplace_back('\0', index, entry.value("title", ""));
                               return "escolhido " + entry.value("title", "");
                           },
                           std::move(options));
    }
    // Adds a letter callback that records its call and answers with the letter it was given, so a
    // test sees the letter as the coordinator passed it on.
    MenuOptions with_actions(bool results = false) {
        MenuOptions options;
        options.results_menu = results;
        options.on_action = [this](char letter, size_t index, const MenuEntry& entry) {
            calls.emplace_back(letter, index, entry.value("title", ""));
            return std::string(1, letter) + " feito";
        };
        return options;
    }
    MenuReply say(int user, const std::string& text) { return menus->handle(user, text); }
    // Probes with a text that is neither a number nor a cancel word: an open menu answers it with
    // the reminder, stays open and keeps its deadline. Another user's open menu also handles
    // texts, so the result speaks for this user only when nobody else holds the menu.
    bool open_menu_of(int user) { return say(user, "menu?").handled; }
};

}  // namespace

TEST_F(MenuCoordinatorTest, NumbersSelectOnTheCurrentPageAndNavigate) {
    // Ten entries a page give pages of 10, 10 and 5. Navigation numbers follow the visible
    // entries, so their meaning changes with the page: 12 is "last" on page 1 but "previous" on
    // page 2.
    open_for(ANA, 25);
    // 11 = next, then on page 2: 14 = first, on page 1 again: 12 = last.
    EXPECT_NE(say(ANA, "11").reply.find("Página 2 de 3."), std::string::npos);
    EXPECT_NE(say(ANA, "14").reply.find("Página 1 de 3."), std::string::npos);
    EXPECT_NE(say(ANA, "12").reply.find("Página 3 de 3."), std::string::npos);
    EXPECT_NE(say(ANA, "6").reply.find("Página 2 de 3."), std::string::npos);  // previous from the last page
    // Page 2 has ten entries and four navigation lines, so 14 is its highest number and 15 is the
    // first one past it.
    EXPECT_EQ(say(ANA, "15").reply, "Essa opção não existe. Escolha um número da lista.");

    // Spaces and the leading zero are ignored. On page 2, number 3 is index 10 + 2 = 12, the
    // thirteenth entry.
    const MenuReply chosen = say(ANA, " 03 ");
    EXPECT_TRUE(chosen.handled);
    EXPECT_EQ(chosen.reply, "escolhido Faixa 13");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_tuple('\0', size_t{12}, std::string("Faixa 13")));
    EXPECT_FALSE(open_menu_of(ANA)) << "a chosen entry closes the menu";
}

TEST_F(MenuCoordinatorTest, InvalidAnswersKeepTheMenuOpen) {
    open_for(ANA, 3);
    // All cases run against the same open menu, so one that closed it would break those after it.
    // The 26-digit number doesn't fit in 64 bits and must still be answered as a missing option,
    // not fail in conversion. Zero has its own reply here because this menu has no page jump.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0", "Escolha uma opção da lista."},
        {"00", "Escolha uma opção da lista."},
        {"4", "Essa opção não existe. Escolha um número da lista."},
        {"99999999999999999999999999", "Essa opção não existe. Escolha um número da lista."},
        {"p outra música", REMINDER},  // the owner's own commands wait until the menu ends
        {"0 5", REMINDER},             // no page jump in an unpaged menu
        {"f 1", REMINDER},             // no letter actions in this menu
        {"", REMINDER},
    };
    for (const auto& [text, reply] : cases) {
        EXPECT_EQ(say(ANA, text), (MenuReply{true, reply})) << text;
    }
    EXPECT_TRUE(calls.empty());
    // A valid choice still works after all the refusals, on the same menu.
    EXPECT_EQ(say(ANA, "2").reply, "escolhido Faixa 2");
}

TEST_F(MenuCoordinatorTest, EmptyMenuRejectsEveryNumber) {
    // A menu without entries opens all the same, with just its title and closing line. The empty
    // selection callback is not reached, since the number is refused first.
    EXPECT_EQ(menus->open(ANA, "Nada:", {}, {}), "Nada:\nEnvie o número desejado ou s para cancelar.");
    EXPECT_EQ(say(ANA, "1").reply, "Essa opção não existe. Escolha um número da lista.");
}

TEST_F(MenuCoordinatorTest, PageJumps) {
    open_for(ANA, 11);
    // Jump pages are counted from 1. With 11 entries there are two pages, so 3 and 5 lie above the
    // range and 0 below it, also when written 00.
    for (const char* jump : {"0 5", "0 3", "0 0", "0 00"})
        EXPECT_EQ(say(ANA, jump).reply, "Essa página não existe. Escolha uma página entre 1 e 2.") << jump;
    EXPECT_EQ(say(ANA, "1").reply, "escolhido Faixa 1") << "a refused jump leaves page 1";

    open_for(ANA, 11);
    // After the jump the numbering starts again: 1 now means the eleventh entry.
    EXPECT_NE(say(ANA, "0 2").reply.find("Página 2 de 2.\n1. Faixa 11"), std::string::npos);
    EXPECT_EQ(say(ANA, "1").reply, "escolhido Faixa 11");

    open_for(ANA, 25, with_actions(/*results=*/true));
    EXPECT_EQ(say(ANA, "0 2").reply, REMINDER) << "results menus have no page jump";
}

TEST_F(MenuCoordinatorTest, LetterActionsActOnTheCurrentPage) {
    constexpr const char* REFUSED = "Essa opção não pode ser enviada para favoritos ou fila.";
    // Numbers past the visible entries: the next page's entries and the end of the list are out of reach.
    open_for(ANA, 25, with_actions(/*results=*/true));
    // Page 1 shows 1 to 10, and 11 is its "next" line. Computing an index from 11 without checking
    // the visible range would reach the first entry of page 2.
    for (const char* text : {"f 11", "q 11"}) EXPECT_EQ(say(ANA, text).reply, REFUSED) << "page 1: " << text;
    say(ANA, "11");  // page 2
    say(ANA, "11");  // page 3: entries 21 to 25
    // The last page shows five entries, so 6 is already its "previous" line and must not be taken
    // as an entry.
    for (const char* text : {"f 6", "q 6", "f 11"}) EXPECT_EQ(say(ANA, text).reply, REFUSED) << "last page: " << text;
    say(ANA, "6");  // back to page 2
    EXPECT_EQ(say(ANA, "f 30").reply, REFUSED);
    EXPECT_EQ(say(ANA, "q 0").reply, REFUSED);
    EXPECT_TRUE(calls.empty());
    // The capital letter is accepted and reaches the callback in lower case. Number 3 on page 2 is
    // index 12, as in a plain selection.
    EXPECT_EQ(say(ANA, "F 3").reply, "f feito");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_tuple('f', size_t{12}, std::string("Faixa 13")));
    EXPECT_FALSE(open_menu_of(ANA)) << "a letter action closes the menu";

    // Letter actions depend on on_action being set, not on results_menu: this menu leaves
    // results_menu false.
    open_for(ANA, 3, with_actions());
    EXPECT_EQ(say(ANA, "q 2").reply, "q feito");
    EXPECT_EQ(calls.back(), std::make_tuple('q', size_t{1}, std::string("Faixa 2")));
}

TEST_F(MenuCoordinatorTest, CancelWords) {
    // Case and surrounding spaces don't matter. Each round opens a new menu, because the word
    // before it closed the last one.
    for (const char* word : {"S", " stop ", "Stop", "s"}) {
        open_for(ANA, 3);
        EXPECT_EQ(say(ANA, word), (MenuReply{true, "Operação cancelada."})) << word;
        EXPECT_FALSE(open_menu_of(ANA));
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(MenuCoordinatorTest, OtherUsersGetTheBusyReplyAndCannotOpenMenus) {
    const std::string ana_menu = open_for(ANA, 3);
    // One coordinator holds one menu at a time, whoever owns it. Another user's text is handled
    // but changes nothing, not even when it is a cancel word.
    EXPECT_EQ(say(BRUNO, "1"), (MenuReply{true, "Ocupado por Ana."}));
    EXPECT_EQ(say(BRUNO, "s").reply, "Ocupado por Ana.");
    // A refused open returns the busy text where the menu text would be, so the caller can send
    // either one to the user.
    EXPECT_EQ(menus->open(BRUNO, "Outro:", {"a"}, {}), "Ocupado por Ana.");
    menus->cancel_user(BRUNO);  // not Bruno's menu: nothing happens
    EXPECT_EQ(say(ANA, "1").reply, "escolhido Faixa 1") << "Ana's menu stayed hers and unchanged";

    // Possible now because Ana's choice just before closed her menu.
    open_for(BRUNO, 3);  // no nickname
    EXPECT_EQ(say(ANA, "1").reply, "Ocupado por outro usuário.");
}

TEST_F(MenuCoordinatorTest, OwnerReplacesOwnMenuAndCallbackMayOpenTheNext) {
    open_for(ANA, 3);
    // The callback's return value becomes handle's reply, so the third menu's text answers Ana's
    // "2". For this to work the second menu must be closed before the callback runs; closing it
    // afterwards would remove the menu the callback had just opened.
    const std::string next = menus->open(ANA, "Segundo:", {"x", "y"}, [this](size_t, const MenuEntry&) {
        return menus->open(ANA, "Terceiro:", {"z"}, [](size_t, const MenuEntry&) { return std::string("fim"); });
    });
    EXPECT_EQ(next, "Segundo:\n1. x\n2. y\nEnvie o número desejado ou s para cancelar.");
    EXPECT_EQ(say(ANA, "2").reply, "Terceiro:\n1. z\nEnvie o número desejado ou s para cancelar.");
    EXPECT_EQ(say(ANA, "1").reply, "fim");
}

TEST_F(MenuCoordinatorTest, CallbackFailurePassesToTheCallerWithTheMenuClosed) {
    // The exception leaves handle unchanged. The menu is already closed by then, so a failing
    // entry can't be chosen again from it.
    menus->open(ANA, "Falha:", {"x"}, [](size_t, const MenuEntry&) -> std::string { throw std::runtime_error("x"); });
    EXPECT_THROW(say(ANA, "1"), std::runtime_error);
    EXPECT_FALSE(open_menu_of(ANA));
}

TEST_F(MenuCoordinatorTest, DeadlineIsRenewedByPageChangesOnly) {
    menus->close();  // deadlines alone: no expiry may race the replies
    open_for(ANA, 25);
    advance(50s);
    // Had this reply renewed the deadline, it would have moved to 110 s after opening, and the
    // menu would still be alive at 65 s.
    EXPECT_EQ(say(ANA, "abc").reply, REMINDER);  // invalid reply: deadline unchanged
    advance(15s);
    EXPECT_FALSE(open_menu_of(ANA)) << "65 s after opening the menu is dead";

    open_for(ANA, 25);
    // Counting from this opening, the jump at 50 s moves the deadline to 110 s and the move at 100
    // s takes it to 160 s. The last probe comes at 150 s, which neither the first deadline nor the
    // second would have survived.
    advance(50s);
    say(ANA, "0 2");
    advance(50s);
    EXPECT_NE(say(ANA, "11").reply.find("Página 3 de 3."), std::string::npos) << "jump renewed the deadline";
    advance(50s);
    EXPECT_TRUE(open_menu_of(ANA)) << "navigation renewed the deadline";
    EXPECT_TRUE(notices_copy().empty()) << "menus found dead by a reply expire without notice";
}

TEST_F(MenuCoordinatorTest, ExpiryNotifiesTheOwnerUnderTheExpiryNameAtTheDeadline) {
    const auto opened = clock->now();
    open_for(ANA, 3);
    // Stops one second short before completing the minute, so that a notice sent too early can
    // show an earlier clock reading.
    advance(59s);
    advance(1s);
    ASSERT_TRUE(eventually([&] { return !notices_copy().empty(); }));
    const auto seen = notices_copy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user, ANA);
    EXPECT_EQ(seen[0].text, TIMEOUT);
    EXPECT_EQ(seen[0].thread, "VelmoraBotMenuExpiry-test");
    EXPECT_EQ(seen[0].at, opened + 60s) << "the notice leaves at the deadline, not before";
    // A default MenuReply is one that was not handled. Expiry removed the menu, so both users'
    // texts pass through.
    EXPECT_EQ(say(ANA, "1"), MenuReply{}) << "the owner's next text is a command again";
    EXPECT_EQ(say(BRUNO, "1"), MenuReply{});
}

TEST_F(MenuCoordinatorTest, AMenuOpenedAfterAQuietSpellStillExpires) {
    advance(3600s);  // nothing is scheduled all this time
    // The deadline counts from this moment, not from the coordinator's creation, and the expiry
    // must take it up after an hour with nothing to wait for.
    open_for(ANA, 1);
    advance(60s);
    EXPECT_TRUE(eventually([&] { return notices_copy().size() == 1; }));
}

TEST_F(MenuCoordinatorTest, CancelUserDropsSilently) {
    open_for(ANA, 3);
    menus->cancel_user(ANA);
    EXPECT_FALSE(open_menu_of(ANA));
    // Twice Ana's timeout, so her deadline would have passed by now if cancelling had left it in
    // place.
    advance(120s);
    // A later menu of another user expires; Ana's cancelled one never gave a notice before it.
    open_for(BRUNO, 3);
    advance(60s);
    ASSERT_TRUE(eventually([&] { return !notices_copy().empty(); }));
    const auto seen = notices_copy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user, BRUNO);
}

TEST_F(MenuCoordinatorTest, TimeoutIsAtLeastFiveSecondsAndAppliesToTheNextDeadline) {
    // Values below five seconds, negative ones included, are raised to 5. The huge one is capped
    // at INT_MAX, as a plain conversion to int would not preserve it.
    EXPECT_EQ(make(1)->timeout_seconds(), 5);
    EXPECT_EQ(make(-10)->timeout_seconds(), 5);
    EXPECT_EQ(make(1'000'000'000'000LL)->timeout_seconds(), INT_MAX);
    menus->set_timeout_seconds(2);
    EXPECT_EQ(menus->timeout_seconds(), 5);

    // From here the deadlines are judged by replies alone, without the expiry thread removing a
    // menu in between.
    menus->close();
    menus->set_timeout_seconds(60);
    open_for(ANA, 3);
    menus->set_timeout_seconds(10);
    // 30 s is past the new 10 s timeout but within the 60 s the menu was opened with.
    advance(30s);
    EXPECT_TRUE(open_menu_of(ANA)) << "the open menu keeps its deadline";
    // Opening again takes the new timeout, so this menu is dead after 11 s.
    open_for(ANA, 3);
    advance(11s);
    EXPECT_FALSE(open_menu_of(ANA));
}

TEST_F(MenuCoordinatorTest, AFailingNotifierDoesNotStopLaterExpiries) {
    std::atomic<int> calls_seen{0};
    // The first notice throws on the expiry thread and the second returns normally. If the
    // exception ended the expiry, the second menu would get no notice and the count would stay at
    // 1.
    menus = make(5, [&](int, const std::string&) {
        if (++calls_seen == 1) throw std::runtime_error("fila cheia");
    });
    open_for(ANA, 1);
    advance(6s);
    ASSERT_TRUE(eventually([&] { return calls_seen.load() == 1; }));
    open_for(ANA, 1);
    advance(6s);
    EXPECT_TRUE(eventually([&] { return calls_seen.load() == 2; }));
    // The notifier refers to the local counter, while menus is a fixture member that would outlive
    // it. Ending the coordinator here keeps the reference valid; the same holds at the end of the
    // next test.
    menus.reset();
}

TEST_F(MenuCoordinatorTest, CloseStopsExpiryLeavesTheMenuAndMayComeFromTheNotifier) {
    open_for(ANA, 3);
    menus->close();
    // A second close is allowed and does nothing more.
    menus->close();
    EXPECT_TRUE(open_menu_of(ANA)) << "closing leaves the open menu as it is";
    advance(61s);
    // Expiry ended with close: a notice it were to send would be here already.
    EXPECT_TRUE(notices_copy().empty()) << "no expiry after close";

    std::atomic<bool> closed_inside{false};
    // This notifier closes the coordinator from inside the expiry it runs on. A close that waited
    // for the running notice to finish would wait for itself.
    menus = make(5, [&](int, const std::string&) {
        menus->close();  // the bot closes from within its own notice
        closed_inside = true;
    });
    open_for(ANA, 1);
    advance(6s);
    EXPECT_TRUE(eventually([&] { return closed_inside.load(); }));
    menus.reset();
}

TEST_F(MenuCoordinatorTest, OnlyTheOpenMenusOwnDeadlineIsScheduled) {
    // The timer shares the manual clock, and its pending count shows how many deadlines are
    // scheduled.
    auto timer = std::make_shared<velmora::util::Timer>("VelmoraBotTimer", clock);
    menus = make(60, {}, timer);
    EXPECT_EQ(timer->pending(), 0u) << "no menu, nothing to wake up for";
    // Each pair is a reply and the count expected after it. A renewal must replace the old
    // deadline, since adding one would give 2. The invalid "abc" leaves it alone, and "1" on page
    // 3 picks an entry and removes it.
    const std::vector<std::pair<std::string, size_t>> steps{
        {"0 2", 1}, {"11", 1}, {"abc", 1}, {"1", 0},  // a jump and a page move renew; a choice ends it
    };
    open_for(ANA, 25);
    EXPECT_EQ(timer->pending(), 1u);
    for (const auto& [reply, pending] : steps) {
        say(ANA, reply);
        EXPECT_EQ(timer->pending(), pending) << reply;
    }
    open_for(ANA, 3);
    open_for(ANA, 3);  // replaced: the first deadline goes with it
    EXPECT_EQ(timer->pending(), 1u);
    menus->cancel_user(ANA);
    EXPECT_EQ(timer->pending(), 0u);
    open_for(ANA, 3);
    menus->close();
    EXPECT_EQ(timer->pending(), 0u);
    EXPECT_TRUE(open_menu_of(ANA)) << "closing leaves the open menu as it is";
    // A timer handed in is the caller's: it still serves others after the coordinator closed.
    std::atomic<bool> other{false};
    timer->schedule_after(1s, "outro", [&] { other = true; });
    advance(1s);
    EXPECT_TRUE(eventually([&] { return other.load(); }));
    // The task refers to the local flag. If the wait above gave up, the task may still be queued,
    // so the timer is stopped while the flag exists.
    timer->stop();
}

TEST_F(MenuCoordinatorTest, PageSizeOption) {
    // Fields are the page size, the number of entries and a text to find. No size and 0 both mean
    // ten a page. Seven entries by 3 make three pages, and a negative size puts one entry on a
    // page, so two entries make two. When everything fits, as 11 entries do in 12, no page count
    // is shown.
    const std::vector<std::tuple<std::optional<int>, int, std::string>> cases{
        {std::nullopt, 11, "Página 1 de 2."}, {0, 11, "Página 1 de 2."},   {3, 7, "Página 1 de 3."},
        {-4, 2, "Página 1 de 2."},           {12, 11, "Envie o número"}, {1, 1, "Envie o número"},
    };
    for (const auto& [size, entries, expected] : cases) {
        MenuOptions options;
        options.page_size = size;
        // Ana's earlier menu is still open each time and is simply replaced.
        const std::string text = open_for(ANA, entries, options);
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        if (expected.starts_with("Envie")) {
            EXPECT_EQ(text.find("Página"), std::string::npos) << text;
        }
    }
}
