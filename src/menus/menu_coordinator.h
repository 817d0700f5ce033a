#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menus/menu.h"
#include "util/clock.h"
#include "util/timer.h"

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
// user gets the busy reply, and its owner's texts are read as answers to it. A menu nobody answered in
// time is closed and its owner told by a task on the process's timer (util/timer.h), scheduled for the
// open menu's own deadline and moved with it, running as "VelmoraBotMenuExpiry-{instance name}": the
// notice leaves at the deadline itself, and a bot without an open menu costs no thread and no wake-up.
//
// Locking: one mutex guards the open menu, the time-out and the scheduled expiry; callbacks and the
// expiry notice run without it, so a callback may open the next menu, and slow work in a callback never
// holds up other users. The timer's own lock may be taken inside it, never the reverse.
class MenuCoordinator {
public:
    // Sends a text to a user id; called from the expiry task only. It must not wait (it runs on the
    // timer every bot shares).
    using Notifier = std::function<void(int user_id, const std::string& text)>;

    // The time-out is clamped to at least 5 seconds. Deadlines are kept on `clock`, and expire on
    // `timer`: by default the process's timer for the steady clock, a timer of the coordinator's own
    // for any other clock.
    MenuCoordinator(long long timeout_seconds, Notifier notifier, std::string instance_name = "default",
                    util::ClockPtr clock = util::steady_clock(), std::shared_ptr<util::Timer> timer = nullptr);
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
    // Ends expiry: no notice leaves after it returns (unless it is called from the notifier). The open
    // menu is left as it is. Idempotent.
    void close();

    int timeout_seconds() const;
    // Applies to the next deadline set (open, page change); an open menu keeps its deadline.
    void set_timeout_seconds(long long seconds);

    const std::string& instance_name() const { return instance_name_; }

private:
    struct State;
    static void expire(const std::shared_ptr<State>& state);

    std::string instance_name_;
    std::shared_ptr<State> state_;  // held weakly by the expiry task
    bool owns_timer_ = false;       // a timer made for a clock other than the steady one, stopped by close
};

std::string busy_reply(std::string_view owner_nickname);

}  // namespace velmora::menus
