/*
 * Holds a bot's single open menu and takes it from opening to its end by choice, cancellation,
 * replacement or time-out. `open` stores and renders it, `handle` interprets replies, and a timer
 * task calls `expire` at the deadline. Everything shared lives in `State` under one mutex. Menu
 * callbacks and the notifier run with that mutex released, so they can call the coordinator again.
 * The timer task holds `State` weakly and does nothing once it is gone.
 */
#include "menus/menu_coordinator.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "util/text.h"

namespace velmora::menus {

namespace {

constexpr const char* TIMEOUT_TEXT = "Tempo esgotado. A operação foi cancelada.";
constexpr const char* CANCELLED_TEXT = "Operação cancelada.";
constexpr const char* REMINDER_TEXT = "Escolha um número da lista ou envie s para cancelar.";
constexpr const char* CHOOSE_OPTION_TEXT = "Escolha uma opção da lista.";
constexpr const char* NO_SUCH_OPTION_TEXT = "Essa opção não existe. Escolha um número da lista.";
constexpr const char* NO_LETTER_TARGET_TEXT = "Essa opção não pode ser enviada para favoritos ou fila.";

// Empty text is not a number, so a blank reply gets the reminder.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a run of ASCII digits; absurdly long runs saturate, which every caller treats as out of range.
long long parse_digits(std::string_view digits) {
    // Leaves room for one more step: a value up to this limit, times 10 plus 9, still fits in a
    // long long.
    constexpr long long limit = LLONG_MAX / 10 - 10;
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > limit) return limit;
    }
    return value;
}

// Clamps while still a long long, so a huge value becomes INT_MAX instead of wrapping in the
// conversion.
int clamp_timeout(long long seconds) {
    return static_cast<int>(std::clamp<long long>(seconds, MINIMUM_TIMEOUT_SECONDS, INT_MAX));
}

}  // namespace

// `mutex` guards everything below it. Menus taken out of `menu` are destroyed after the lock is
// released, so no callback capture is ever destroyed under it.
struct MenuCoordinator::State {
    util::ClockPtr clock;
    std::shared_ptr<util::Timer> timer;
    std::string expiry_name;  // "VelmoraBotMenuExpiry-{instance name}"
    Notifier notifier;
    std::weak_ptr<State> self;

    std::mutex mutex;
    std::condition_variable notified;  // an expiry notice returned
    std::optional<Menu> menu;
    int timeout_seconds = MINIMUM_TIMEOUT_SECONDS;
    util::Timer::Id expiry = 0;  // the scheduled expiry of the open menu, 0 when none
    bool closed = false;
    bool notifying = false;  // an expiry notice is being sent, on `notifying_thread`
    std::thread::id notifying_thread;

    // Sets the open menu's deadline from now and moves its expiry there.
    void renew_deadline() {
        // Needs an open menu and the mutex held by the caller.
        menu->expires_at = clock->now() + std::chrono::seconds(timeout_seconds);
        cancel_expiry();
        // After `close` nothing is scheduled any more, but the deadline still counts:
        // `drop_expired` checks it on the next reply or opening.
        if (closed) return;
        // The task must not own `State`, because `State` owns the timer that holds the task and
        // the two would keep each other alive.
        expiry = timer->schedule_at(menu->expires_at, expiry_name, [weak = self] {
            if (auto state = weak.lock()) expire(state);
        });
    }
    // An expiry task that already runs finds the menu gone or its deadline moved, and does nothing.
    void cancel_expiry() {
        if (expiry != 0) timer->cancel(expiry);
        expiry = 0;
    }

    // Takes out the open menu when its deadline has passed (no notice: a reply or a new menu found it).
    void drop_expired(std::vector<Menu>& discarded) {
        if (menu && clock->now() >= menu->expires_at) take(discarded);
    }
    // Needs an open menu. Moving from `*menu` leaves the optional engaged, so the reset is what
    // makes it read as closed.
    void take(std::vector<Menu>& discarded) {
        discarded.push_back(std::move(*menu));
        menu.reset();
        cancel_expiry();
    }
};

std::string busy_reply(std::string_view owner_nickname) {
    return "Ocupado por " + std::string(owner_nickname.empty() ? "outro usuário" : owner_nickname) + ".";
}

MenuCoordinator::MenuCoordinator(long long timeout_seconds, Notifier notifier, std::string instance_name,
                                 util::ClockPtr clock, std::shared_ptr<util::Timer> timer)
    : instance_name_(std::move(instance_name)), state_(std::make_shared<State>()) {
    state_->clock = clock ? std::move(clock) : util::steady_clock();
    // The clock must be settled first, since a timer that was not supplied is obtained for that
    // clock.
    state_->timer = timer ? std::move(timer) : util::Timer::for_clock(state_->clock, owns_timer_);
    state_->expiry_name = "VelmoraBotMenuExpiry-" + instance_name_;
    state_->notifier = std::move(notifier);
    // A strong pointer here would make `State` own itself and never be destroyed.
    state_->self = state_;
    state_->timeout_seconds = clamp_timeout(timeout_seconds);
}

MenuCoordinator::~MenuCoordinator() { close(); }

// Runs as the timer's task. It removes the menu under the lock, sends the notice without it, then
// locks again to report that the notice is done.
void MenuCoordinator::expire(const std::shared_ptr<State>& state) {
    std::vector<Menu> expired;  // destroyed after the lock is released
    int owner = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed || !state->menu || state->clock->now() < state->menu->expires_at) return;
        owner = state->menu->owner_id;
        state->take(expired);
        // Set in the same locked section that removes the menu, so `close` cannot slip in between
        // and miss a notice about to go out. The thread id lets a notifier that calls `close` get
        // through without waiting for itself.
        state->notifying = true;
        state->notifying_thread = std::this_thread::get_id();
    }
    // Destroys the menu and its callbacks now, before the notifier runs, instead of at the end of
    // the function.
    expired.clear();
    try {
        if (state->notifier) state->notifier(owner, TIMEOUT_TEXT);
    } catch (...) {
        // The notifier only queues a message; should it fail, later menus must still expire.
        vlog::exception(vlog::Level::error, "Menu time-out notice failed for user %d", owner);
    }
    {
        std::lock_guard lock(state->mutex);
        // Changed under the mutex so that `close` cannot miss the wake-up between testing its
        // condition and going to sleep.
        state->notifying = false;
    }
    state->notified.notify_all();
}

void MenuCoordinator::close() {
    {
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        state_->cancel_expiry();
        // A notice on its way goes out before close returns, unless close comes from that notice.
        state_->notified.wait(lock, [&] {
            return !state_->notifying || state_->notifying_thread == std::this_thread::get_id();
        });
    }
    // The mutex is released by now, because an expiry task already running needs it to finish.
    if (owns_timer_) state_->timer->stop();
}

std::string MenuCoordinator::open(int owner_id, std::string title, std::vector<MenuEntry> choices,
                                  SelectCallback on_select, MenuOptions options) {
    std::vector<Menu> discarded;  // destroyed after the lock below is released
    // Declared after `discarded` and therefore destroyed first, which is what puts the menu's
    // destruction outside the lock.
    std::lock_guard lock(state_->mutex);
    // Comes before the ownership test, so an expired menu of another user does not make the bot
    // look busy. A live menu of the same owner is replaced without notice.
    state_->drop_expired(discarded);
    if (state_->menu && state_->menu->owner_id != owner_id) return busy_reply(state_->menu->owner_nickname);
    if (state_->menu) state_->take(discarded);

    // A missing page size and 0 both mean the default; a negative one ends up as 1 below.
    int page_size = options.page_size.value_or(0);
    if (page_size == 0) page_size = PAGE_SIZE;
    Menu menu;
    menu.owner_id = owner_id;
    menu.owner_nickname = std::move(options.owner_nickname);
    menu.title = std::move(title);
    menu.choices = std::move(choices);
    menu.on_select = std::move(on_select);
    menu.on_action = std::move(options.on_action);
    menu.results_menu = options.results_menu;
    menu.page_size = std::max(1, page_size);
    state_->menu = std::move(menu);
    // The menu must already be stored, as the deadline is written into it.
    state_->renew_deadline();
    return state_->menu->render();
}

// Interprets a reply in a fixed order: cancel words, page jump, letter action, then a plain
// number. Numbers refer to the visible page and are converted to positions in the whole list. A
// refused reply leaves the menu open with its deadline unchanged; changing page renews it.
MenuReply MenuCoordinator::handle(int user_id, std::string_view text) {
    std::vector<Menu> discarded;  // destroyed after the lock is released, callbacks run from here
    std::unique_lock lock(state_->mutex);
    state_->drop_expired(discarded);
    if (!state_->menu) return {};
    Menu& menu = *state_->menu;
    if (menu.owner_id != user_id) return {true, busy_reply(menu.owner_nickname)};

    const std::string reply = util::casefold(util::trim(text));
    if (reply == "s" || reply == "stop") {
        state_->take(discarded);
        return {true, CANCELLED_TEXT};
    }

    menu.clamp_page();
    const auto words = util::split_words(reply);
    // Matches the form "f 3" or "0 5"; "f3" is a single word and gets the reminder.
    const bool two_numbered_words = words.size() == 2 && all_digits(words[1]);

    // "0 5" asks for page index 4. In a results menu or a menu of one page this is not accepted
    // and ends at the reminder.
    if (two_numbered_words && words[0] == "0" && menu.paged() && !menu.results_menu) {
        const long long wanted = parse_digits(words[1]) - 1;
        const int total = menu.total_pages();
        if (wanted < 0 || wanted >= total)
            return {true, "Essa página não existe. Escolha uma página entre 1 e " + std::to_string(total) + "."};
        menu.page = static_cast<int>(wanted);
        state_->renew_deadline();
        return {true, menu.render()};
    }

    const auto [start, end] = menu.visible_range();
    const auto visible = static_cast<long long>(end - start);

    if (two_numbered_words && (words[0] == "f" || words[0] == "q") && menu.on_action) {
        const long long position = parse_digits(words[1]) - 1;
        // Checked against the visible entries, so a letter cannot be applied to a navigation
        // option. With ten entries per page, "f 3" on the second page means index 10 + 2 = 12.
        if (position < 0 || position >= visible) return {true, NO_LETTER_TARGET_TEXT};
        const std::size_t index = start + static_cast<std::size_t>(position);
        const char letter = words[0][0];
        state_->take(discarded);
        lock.unlock();
        // `menu` refers into the optional that `take` has reset, so the entry and callback are
        // read from `discarded`, which keeps them alive during the call.
        const Menu& closed = discarded.back();
        return {true, closed.on_action(letter, index, closed.choices[index])};
    }

    if (!all_digits(reply)) return {true, REMINDER_TEXT};
    const long long position = parse_digits(reply) - 1;
    // Reached by a plain "0", whose position is -1.
    if (position < 0) return {true, CHOOSE_OPTION_TEXT};
    if (position < visible) {
        const std::size_t index = start + static_cast<std::size_t>(position);
        state_->take(discarded);
        lock.unlock();
        const Menu& closed = discarded.back();
        // A menu without a selection callback still closes, with an empty reply text.
        if (!closed.on_select) return {true, {}};
        return {true, closed.on_select(index, closed.choices[index])};
    }

    const auto options = menu.navigation();
    // Numbers past the entries index the navigation list. With ten visible entries, "12" gives
    // position 11 and option 1, the second one offered.
    const long long option = position - visible;
    if (option >= static_cast<long long>(options.size())) return {true, NO_SUCH_OPTION_TEXT};
    switch (options[static_cast<std::size_t>(option)]) {
        // Stepping by one stays in range because `navigation` offers next and previous only where
        // such a page exists.
        case MenuNavigation::next: menu.page += 1; break;
        case MenuNavigation::previous: menu.page -= 1; break;
        case MenuNavigation::last: menu.page = menu.total_pages() - 1; break;
        case MenuNavigation::first: menu.page = 0; break;
    }
    menu.clamp_page();
    state_->renew_deadline();
    return {true, menu.render()};
}

// Closes the menu silently, and only if this user owns it.
void MenuCoordinator::cancel_user(int user_id) {
    std::vector<Menu> discarded;
    std::lock_guard lock(state_->mutex);
    if (state_->menu && state_->menu->owner_id == user_id) state_->take(discarded);
}

int MenuCoordinator::timeout_seconds() const {
    std::lock_guard lock(state_->mutex);
    return state_->timeout_seconds;
}

void MenuCoordinator::set_timeout_seconds(long long seconds) {
    std::lock_guard lock(state_->mutex);
    // Applies from the next renewal; the deadline of a menu already open does not move.
    state_->timeout_seconds = clamp_timeout(seconds);
}

}  // namespace velmora::menus
