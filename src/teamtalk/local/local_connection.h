#pragma once

// The local server's record of one client. Private to the server's implementation files.

#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>

#include "teamtalk/local/local_server.h"

namespace velmora::teamtalk::local {

// All fields are guarded by the server's mutex.
struct LocalServer::Connection {
    int user_id = 0;      // assigned on connection, as the real server does
    bool driver = false;  // a user a driver acts as (no client instance)
    bool live = true;
    std::shared_ptr<EventQueue> events;
    bool logged_in = false;
    std::string username;
    std::string nickname;
    std::string client_name;
    std::uint32_t user_type = 0;
    int channel_id = 0;
    int status_mode = 0;
    std::string status_message;
    std::deque<Clock::time_point> recent_commands;  // inside the flood window
    bool voice_transmission = false;
    bool stream_active = false;                          // from a stream's first accepted block to its end
    Clock::time_point audio_queue_end{};                 // when the queued audio will have drained
    std::map<int, std::pair<int, int>> stream_formats;  // stream id → sample rate, channels
    // Voice states. As a listener: whether the client has a sound output device (only then it hears voice
    // states), and whose voice bit it has on. As a talker: when its voice bit goes off.
    bool sound_output = false;
    std::set<int> hearing;
    Clock::time_point voice_until{};
};

}  // namespace velmora::teamtalk::local
