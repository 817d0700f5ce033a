#pragma once

#include <string>
#include <vector>

#include "config/bot_config.h"
#include "teamtalk/types.h"

namespace velmora::profiles {

struct ProfileSnapshot {
    std::string id;
    std::string name;
    bool enabled = true;
    std::string state;
    std::vector<teamtalk::ChannelEntry> channels;
    std::string server_name;
    std::string current_channel;
};

struct SupervisorSnapshot {
    std::vector<ProfileSnapshot> profiles;  // every profile the supervisor knows, in the order they became known
    std::string general;
    std::string detail;    // of the selected profile
    std::string messages;  // of the selected profile
};

config::Json to_json(const SupervisorSnapshot& snapshot);

}  // namespace velmora::profiles
