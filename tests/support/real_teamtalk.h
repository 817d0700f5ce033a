#pragma once

// A real TeamTalk server for the tests tagged as needing one. They are skipped unless the environment names
// it: VELMORA_TEST_TEAMTALK_HOST, _PORT, _USER, _PASSWORD, _USER2, _PASSWORD2 and _LIBRARY (the path of the
// vendor's libTeamTalk5.so).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform_runtime.h"

namespace velmora::testing {

struct RealServer {
    std::string host;
    int port = 0;
    std::string user, password, user2, password2;
    std::filesystem::path library;
};

std::optional<RealServer> real_server();
// The running machine with the named library and the project's binding file.
platform::PlatformRuntime real_server_runtime(const RealServer& server);

}  // namespace velmora::testing
