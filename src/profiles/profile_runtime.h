#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "profiles/text_ring.h"
#include "teamtalk/types.h"

namespace velmora::bot {
class VelmoraBot;
}

namespace velmora::profiles {

// The run state of one profile. The supervisor owns every instance and guards all of it with its lock.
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
    std::shared_ptr<bot::VelmoraBot> bot;
    // Shared so that a stop can hand the thread to whoever waits for it without holding the lock.
    std::shared_ptr<std::jthread> thread;
    std::uint64_t generation = 0;  // advanced by every start and stop
    std::string pending_channel_password;
    bool pending_channel_change = false;
    double started_at = 0.0;  // monotonic seconds when the current start began
};

}  // namespace velmora::profiles
