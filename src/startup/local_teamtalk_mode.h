#pragma once

#include <memory>

namespace velmora::teamtalk::local {
class LocalLibrary;
class LocalPlayground;
}  // namespace velmora::teamtalk::local

namespace velmora::startup {

// `--local-teamtalk`: for the life of this object every TeamTalk session of the process uses the built-in
// library and reaches one built-in server, whatever host and port its profile names. Lets people try the
// program without a TeamTalk server or the vendor's library.
class LocalTeamTalkMode {
public:
    LocalTeamTalkMode();
    ~LocalTeamTalkMode();
    LocalTeamTalkMode(const LocalTeamTalkMode&) = delete;
    LocalTeamTalkMode& operator=(const LocalTeamTalkMode&) = delete;

    const std::shared_ptr<teamtalk::local::LocalPlayground>& playground() const { return playground_; }

private:
    std::shared_ptr<teamtalk::local::LocalPlayground> playground_;
    std::shared_ptr<teamtalk::local::LocalLibrary> library_;
};

}  // namespace velmora::startup
