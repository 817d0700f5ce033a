#pragma once

#include <filesystem>
#include <memory>

namespace velmora::platform {
struct PlatformRuntime;
}
namespace velmora::profiles {
class ProfileStore;
}

namespace velmora::startup {

// Runs the enabled profiles without a manager until SIGINT or SIGTERM; then closes them and answers 0.
int run_headless(std::shared_ptr<profiles::ProfileStore> store, const platform::PlatformRuntime& runtime,
                 const std::filesystem::path& resource_folder);

}  // namespace velmora::startup
