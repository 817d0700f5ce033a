#include "support/real_teamtalk.h"

#include <cstdlib>
#include <sys/utsname.h>

namespace velmora::testing {

std::optional<RealServer> real_server() {
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value || !*value) return std::nullopt;
        return std::string(value);
    };
    auto host = env("VELMORA_TEST_TEAMTALK_HOST"), port = env("VELMORA_TEST_TEAMTALK_PORT"),
         user = env("VELMORA_TEST_TEAMTALK_USER"), password = env("VELMORA_TEST_TEAMTALK_PASSWORD"),
         user2 = env("VELMORA_TEST_TEAMTALK_USER2"), password2 = env("VELMORA_TEST_TEAMTALK_PASSWORD2"),
         library = env("VELMORA_TEST_TEAMTALK_LIBRARY");
    if (!host || !port || !user || !password || !user2 || !password2 || !library) return std::nullopt;
    return RealServer{*host, std::stoi(*port), *user, *password, *user2, *password2, *library};
}

platform::PlatformRuntime real_server_runtime(const RealServer& server) {
    struct utsname info {};
    uname(&info);
    platform::PlatformRuntime runtime;
    runtime.system = "linux";
    runtime.architecture = platform::normalize_architecture(info.machine);
    runtime.library_path = server.library;
    runtime.binding_path = std::filesystem::path(VELMORA_SOURCE_DIR) / "vendor" / "TeamTalk5.json";
    return runtime;
}

}  // namespace velmora::testing
