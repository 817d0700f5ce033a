#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "profiles/text_ring.h"
#include "teamtalk/types.h"
#include "util/clock.h"

namespace velmora::bot {
class ProfileBot;
}
namespace velmora::util {
class ThreadHandle;
}

namespace velmora::profiles {

// The run state of one profile. ProfileRegistry owns every instance and guards all of it with its lock;
// nothing outside the registry holds a reference to one.
struct ProfileRuntime {
    std::string profile_id;
    std::string name;      // refreshed from the store at each start
    bool enabled = true;   // start with the program
    std::string state = "Parado";
    TextRing detail;       // timestamped non-message lines
    TextRing messages;     // timestamped message lines
    std::vector<teamtalk::ChannelEntry> channels;
    std::string server_name = "Servidor TeamTalk";
    std::string current_channel;  // path of the channel the bot is in
    std::shared_ptr<bot::ProfileBot> bot;
    // A detached thread with a completion signal: a stop waits for it with a time limit, and one that
    // does not end is kept here so no second bot of the profile starts beside it.
    std::shared_ptr<util::ThreadHandle> thread;
    std::uint64_t generation = 0;  // advanced by every start and stop
    // A channel change asked for by a manager, confirmed only by a join into that very channel.
    int pending_channel_id = 0;
    std::string pending_channel_password;
    bool pending_channel_change = false;
    util::Clock::time_point started_at{};  // on the supervisor's clock, when the current start began
};

}  // namespace velmora::profiles
