#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "menus/menu.h"
#include "util/clock.h"

namespace velmora::menus {

// How `open` builds a menu besides its owner, title, entries and selection callback.
struct MenuOptions {
    std::string owner_nickname{};
    ActionCallback on_action{};      // letter actions "f N" / "q N"; none when empty
    bool results_menu = false;
    std::optional<int> page_size{};  // absent or 0: PAGE_SIZE; below 1: 1
};

// What `handle` made of a text: when `handled` is false the text is no menu answer (and `reply` is
// empty); when true the caller sends `reply` (nothing when empty) and does nothing else with the text.
struct MenuReply {
    bool handled = false;
    std::string reply;

    bool operator==(const MenuReply&) const = default;
};

inline constexpr int MINIMUM_TIMEOUT_SECONDS = 5;

// The numbered menus of one bot: at most one open menu, whoever owns it. While it is open every other
// user gets the busy reply, and its owner's texts are read as answers to it. A thread named
// "VelmoraBotMenuExpiry-{instance name}" closes a menu nobody answered in time and tells its owner: it
// sleeps on the clock until the open menu's deadline (woken when a menu opens or its deadline moves), so
// the notice leaves at the deadline itself.
//
// Locking: one mutex guards the open menu and the time-out; callbacks and the expiry notice run without
// it, so a callback may open the next menu, and slow work in a callback never holds up other users.
class MenuCoordinator {
public:
    // Sends a text to a user id; called from the expiry thread only.
    using Notifier = std::function<void(int user_id, const std::string& text)>;

    // The time-out is clamped to at least 5 seconds. Deadlines are kept on `clock`.
    MenuCoordinator(long long timeout_seconds, Notifier notifier, std::string instance_name = "default",
                    util::ClockPtr clock = util::steady_clock());
    ~MenuCoordinator();  // close()

    MenuCoordinator(const MenuCoordinator&) = delete;
    MenuCoordinator& operator=(const MenuCoordinator&) = delete;

    // Opens a menu for `owner_id`, replacing that owner's open menu, and returns its rendering; while
    // another user's menu is open it opens nothing and returns the busy reply.
    std::string open(int owner_id, std::string title, std::vector<MenuEntry> choices, SelectCallback on_select,
                     MenuOptions options = {});
    // Offers a user's (trimmed) text to the open menu. Callback failures pass to the caller.
    MenuReply handle(int user_id, std::string_view text);
    // Drops the user's open menu silently (the user left).
    void cancel_user(int user_id);
    // Stops the expiry thread; the open menu is left as it is. Idempotent.
    void close();

    int timeout_seconds() const;
    // Applies to the next deadline set (open, page change); an open menu keeps its deadline.
    void set_timeout_seconds(long long seconds);

    const std::string& instance_name() const { return instance_name_; }

private:
    struct State;
    static void run_expiry(const std::shared_ptr<State>& state, std::stop_token stop);

    std::string instance_name_;
    std::shared_ptr<State> state_;  // shared with the expiry thread
    std::jthread expiry_thread_;
};

std::string busy_reply(std::string_view owner_nickname);

}  // namespace velmora::menus
