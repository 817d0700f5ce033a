#pragma once

// Helpers for tests that talk to the in-process TeamTalk server (teamtalk/local).

#include <chrono>
#include <functional>
#include <vector>

#include "teamtalk/sdk/sdk.h"

namespace velmora::testing {

// A TCP port no other local server of this process has used yet.
int unique_local_port();

// Reads events until one satisfies `stop` (included in the answer) or `timeout` runs out (then the answer
// ends without a match).
std::vector<teamtalk::sdk::Message> collect_until(teamtalk::sdk::Instance& instance,
                                                  const std::function<bool(const teamtalk::sdk::Message&)>& stop,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The processing-finished event of command `command_id`.
bool finished(const teamtalk::sdk::Message& message, int command_id);
bool is_event(const teamtalk::sdk::Message& message, teamtalk::sdk::ClientEvent event);

// Reads until command `command_id` has finished; answers its error number (0 on success, -1 when it never
// finished in time).
int command_result(teamtalk::sdk::Instance& instance, int command_id,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velmora::testing
