#include "support/real_teamtalk.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "teamtalk/sdk/vendor_library.h"

namespace velmora::testing {

namespace {

// The vendor library's own threads crash a process that tears the library down under them (measured: a
// process that exits within about three seconds of creating an instance). Once the real library is in use,
// the test program closes every instance still open when its results are written, and leaves without
// running static destructors.
class LeaveWithoutLibraryTeardown final : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        teamtalk::sdk::close_open_instances();
        std::fflush(nullptr);
        std::_Exit(unit.Passed() ? EXIT_SUCCESS : EXIT_FAILURE);
    }
};

}  // namespace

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
    static std::once_flag installed;
    std::call_once(installed, [] {
        // The printers have written every result (at the end of the last iteration) when this is heard.
        ::testing::UnitTest::GetInstance()->listeners().Append(new LeaveWithoutLibraryTeardown);
    });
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
