#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/bot_config.h"
#include "profiles/profile_runtime.h"
#include "profiles/supervisor_snapshot.h"
#include "profiles/text_ring.h"
#include "util/clock.h"

namespace velmora::profiles {

// The supervisor's profile records and their state machine: labels, generations, the bot and thread of
// each profile, channel lists, pending channel changes, the monitor rings and the general ring.
//
// Locking: `mutex_` guards every member below it and is the supervisor's only lock over this state. No
// method hands out a reference into a record, and no caller ever holds the lock: each method is one
// short step under it. It is never held while a bot is built, run or closed, while waiting for a
// thread, or around the store or the database. The one call made under it is the `launch` of
// `begin_start`, which only starts a thread. `wait_spacing` releases it while it waits on the
// supervisor's clock; `close` wakes it.
//
// Generations: every start and every stop advances a profile's generation. Work of an older one (the
// events and end of a replaced bot, its watchdog) changes nothing.
class ProfileRegistry {
public:
    static constexpr std::size_t GENERAL_RING_CAPACITY = 1500;

    explicit ProfileRegistry(util::ClockPtr clock);

    // Adds a record, or replaces the record of a known id.
    void add(const std::string& id, const std::string& name, bool enabled);
    bool contains(const std::string& id) const;
    // Ids in the order they became known.
    std::vector<std::string> ids() const;
    // Unknown ids change nothing.
    void set_name(const std::string& id, const std::string& name);
    void set_enabled(const std::string& id, bool enabled);
    // Whether the profile's thread is alive (unknown ids: false).
    bool running(const std::string& id) const;
    // The running bot; null when none runs or the id is unknown.
    std::shared_ptr<bot::ProfileBot> bot(const std::string& id) const;

    SupervisorSnapshot snapshot(const std::optional<std::string>& selected) const;
    void clear(const std::optional<std::string>& id, const std::string& target);
    // A monitor line: kind "message" to the messages ring, any other to the detail ring and, with the
    // profile's name, to the general ring. Unknown ids change nothing.
    void append_line(const std::string& id, const std::string& kind, const std::string& text);

    struct Started {
        std::uint64_t generation = 0;
        util::Clock::time_point at{};
    };
    using Launch = std::function<std::shared_ptr<util::ThreadHandle>(std::uint64_t generation)>;
    // Unknown id: config::MissingKeyError. Refused (absent) after `close` and while the profile's
    // thread is alive. Otherwise refreshes the name (when given), advances the generation, sets
    // "Iniciando" and keeps the thread that `launch` starts.
    std::optional<Started> begin_start(const std::string& id, const std::optional<std::string>& name,
                                       const Launch& launch);

    // The bot of `generation` is built: kept, "Conectando". False when a stop or restart came meanwhile.
    bool bot_built(const std::string& id, std::uint64_t generation, std::shared_ptr<bot::ProfileBot> bot);
    // "Erro" when `generation` is still current.
    void mark_error(const std::string& id, std::uint64_t generation);
    // The profile thread of `generation` ends: when still current, the bot is forgotten and the state
    // becomes "Erro" after a failure, else "Parado".
    void run_ended(const std::string& id, std::uint64_t generation, bool failed);

    struct Stopping {
        std::uint64_t generation = 0;  // the stop's own generation
        std::shared_ptr<bot::ProfileBot> bot;
        std::shared_ptr<util::ThreadHandle> thread;
    };
    // Unknown id: config::MissingKeyError. Advances the generation and sets "Parando".
    Stopping begin_stop(const std::string& id);
    enum class ThreadEnd {
        ended,       // the profile thread ended (or there was none)
        own_thread,  // the stop runs on the profile thread itself, which ends right after
        stuck,       // the profile thread did not end within the stop's wait
    };
    // Settles a stop, unless a start came after it. A stuck thread stays the profile's thread, so no
    // second bot starts beside it, and the profile shows "Erro" with a line that says so; otherwise
    // "Parado" with no channels. A thread that stops itself is kept until it has ended, for the same reason.
    void finish_stop(const std::string& id, const Stopping& stopping, ThreadEnd end);

    struct EventOutcome {
        bool current = false;  // false: an event of a replaced bot, to be ignored
        std::shared_ptr<bot::ProfileBot> bot;
        // A channel change asked for by a manager, now confirmed: the path and password to store.
        std::optional<std::pair<std::string, std::string>> confirmed_channel;
        // The start is over ("Ligado", "Reconectando"): its watchdog has nothing left to mark.
        bool start_settled = false;
    };
    // The state transitions of a bot event (channels, connection_lost, joined, status).
    EventOutcome apply_event(const std::string& id, std::uint64_t generation, const std::string& kind,
                             const config::Json& payload);

    struct ChannelChange {
        std::shared_ptr<bot::ProfileBot> bot;
        std::uint64_t generation = 0;
    };
    // Unknown id: config::MissingKeyError. Absent when no bot runs; else the change is pending until a
    // join into `channel_id`.
    std::optional<ChannelChange> begin_channel_change(const std::string& id, int channel_id,
                                                      const std::string& password);
    // The server refused the join: the pending change of that channel is dropped.
    void drop_channel_change(const std::string& id, std::uint64_t generation, int channel_id);

    struct StartupTimeout {
        bool thread_alive = false;
    };
    // The watchdog's verdict: when the start of `generation` (begun `started_at`) is still current and
    // still "Iniciando" or "Conectando", the state becomes "Erro" and both rings say so.
    std::optional<StartupTimeout> startup_timed_out(const std::string& id, std::uint64_t generation,
                                                    util::Clock::time_point started_at, double seconds);
    // Waits `length` on the clock; false when `close` came first.
    bool wait_spacing(util::Clock::duration length);

    // Refuses further starts and wakes every wait; false when already closed.
    bool close();
    bool closed() const;

private:
    ProfileRuntime& record(const std::string& id);  // unknown: config::MissingKeyError
    ProfileRuntime* find(const std::string& id);
    const ProfileRuntime* find(const std::string& id) const;
    ProfileRuntime* current(const std::string& id, std::uint64_t generation);

    const util::ClockPtr clock_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable_any changed_;  // closed
    bool closed_ = false;
    std::vector<std::string> order_;  // ids in the order they became known
    std::map<std::string, ProfileRuntime> records_;
    TextRing general_{GENERAL_RING_CAPACITY};
};

}  // namespace velmora::profiles
