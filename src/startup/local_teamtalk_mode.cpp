#include "startup/local_teamtalk_mode.h"

#include "media/link_guard.h"
#include "teamtalk/local/local_library.h"
#include "teamtalk/local/local_playground.h"
#include "teamtalk/sdk/sdk_loader.h"

namespace velmora::startup {

LocalTeamTalkMode::LocalTeamTalkMode()
    : playground_(teamtalk::local::LocalPlayground::start()),
      library_(std::make_shared<teamtalk::local::LocalLibrary>()) {
    library_->route_every_address_to(playground_);
    teamtalk::sdk::set_library_override(library_);
    // Only the logged-in operator talks to the bots here, and a newcomer's first test is a file on their
    // own machine.
    media::set_private_links_allowed_everywhere(true);
}

LocalTeamTalkMode::~LocalTeamTalkMode() {
    media::set_private_links_allowed_everywhere(false);
    teamtalk::sdk::set_library_override(nullptr);
    playground_->shutdown();
}

}  // namespace velmora::startup
