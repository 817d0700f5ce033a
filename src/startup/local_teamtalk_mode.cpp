#include "startup/local_teamtalk_mode.h"

#include "teamtalk/local/local_library.h"
#include "teamtalk/local/local_playground.h"
#include "teamtalk/sdk/sdk_loader.h"

namespace velmora::startup {

LocalTeamTalkMode::LocalTeamTalkMode()
    : playground_(teamtalk::local::LocalPlayground::start()),
      library_(std::make_shared<teamtalk::local::LocalLibrary>()) {
    library_->route_every_address_to(playground_);
    teamtalk::sdk::set_library_override(library_);
}

LocalTeamTalkMode::~LocalTeamTalkMode() {
    teamtalk::sdk::set_library_override(nullptr);
    playground_->shutdown();
}

}  // namespace velmora::startup
