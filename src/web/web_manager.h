#pragma once

// The Linux manager mode: set-up, supervisor and web server until the process is asked to stop; and the
// two command-line entries `--configure` and `--print-web-port`.

#include <filesystem>
#include <memory>

#include "web/web_config.h"

namespace velmora::platform {
struct PlatformRuntime;
}
namespace velmora::profiles {
class ProfileStore;
}
namespace velmora::teamtalk::local {
class LocalPlayground;
}

namespace velmora::web {

struct ManagerOptions {
    WebEnvironment environment;  // read (and the password removed) at the very start
    // Local try-it mode: profiles run against this server and the page offers the chat box.
    std::shared_ptr<teamtalk::local::LocalPlayground> playground;
};

// Runs until SIGINT or SIGTERM; answers the exit status (0). Set-up failures pass on as WebSetupError.
int run_profile_web_manager(std::shared_ptr<profiles::ProfileStore> store, const platform::PlatformRuntime& runtime,
                            const std::filesystem::path& resource_folder, ManagerOptions options);
// `--configure`: the terminal set-up again, whatever is saved.
int configure_web_manager(const std::filesystem::path& data_root);
// `--print-web-port`: the saved port (10000 when none) on one line.
int print_web_port(const std::filesystem::path& data_root);

}  // namespace velmora::web
