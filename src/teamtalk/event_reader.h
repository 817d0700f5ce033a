#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "teamtalk/event_inbox.h"
#include "teamtalk/sdk/sdk.h"

namespace velmora::teamtalk {

// The reader thread of one library instance: waits for the instance's events and hands them to the
// session's inbox, tagged with the instance's session number.
//
// The library's event wait cannot be cut short, so the reader waits long (`wait`): an idle session then
// wakes about once per wait instead of many times a second. Nothing has to wait for it:
// - the reader holds its own reference to the instance, and the instance is closed by whoever lets go of it
//   last (see TeamTalkClient::connect), which is the reader when its wait is still running;
// - destroying the reader cuts it off from the inbox at once and hands its thread to the process's
//   thread reaper, which joins it once its wait has ended. A replacing instance gets a reader of its own
//   at once, so a reconnect does not wait for the old instance's wait either.
class EventReader {
public:
    EventReader(EventInbox& inbox, std::shared_ptr<sdk::Instance> instance, std::uint64_t session,
                std::chrono::milliseconds wait, std::string thread_name);
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared, std::shared_ptr<sdk::Instance> instance,
                    std::stop_token stop);

    std::shared_ptr<Shared> shared_;
    std::jthread thread_;
};

}  // namespace velmora::teamtalk
