/*
 * Turns the names a system reports about itself into a path inside the TeamTalk SDK layout and
 * looks there for the native library and its JSON binding. `detect` asks uname and passes the
 * answer to `detect_for`, which normalizes the names, settles on one SDK folder and then searches
 * for the files. Nothing is loaded here: the result only carries paths.
 */
#include "platform/platform_runtime.h"

#include <sys/utsname.h>
#include <system_error>

#include "platform/app_paths.h"
#include "util/text.h"

namespace velmora::platform {

namespace fs = std::filesystem;

std::string normalize_architecture(std::string_view machine) {
    std::string name = util::to_lower_ascii(machine);
    // Systems name one processor differently: "AMD64" and "x86_64" both become x86_64, the folder
    // name looked for below.
    if (name == "amd64" || name == "x86_64" || name == "x64") return "x86_64";
    if (name == "i386" || name == "i686" || name == "x86") return "x86";
    if (name == "arm64" || name == "aarch64") return "arm64";
    if (name == "armv7l" || name == "armv7") return "armv7";
    return name;
}

PlatformRuntime PlatformRuntime::detect(const fs::path& resource_folder) {
    struct utsname info {};
    std::string system = "linux";
    std::string machine = "x86_64";
    if (uname(&info) == 0) {
        system = info.sysname;
        machine = info.machine;
    }
    return detect_for(system, machine, resource_folder, app_paths().program_folder);
}

PlatformRuntime PlatformRuntime::detect_for(std::string_view system_name, std::string_view machine,
                                            const fs::path& resource_folder, const fs::path& program_folder) {
    PlatformRuntime runtime;
    runtime.system = util::to_lower_ascii(system_name);
    runtime.architecture = normalize_architecture(machine);

    const fs::path candidates[] = {
        resource_folder / "assets" / "teamtalk" / runtime.system / runtime.architecture,
        program_folder / "_internal" / "assets" / "teamtalk" / runtime.system / runtime.architecture,
        program_folder / "assets" / "teamtalk" / runtime.system / runtime.architecture,
    };
    // With an error_code the file checks answer false for an unreadable path instead of throwing.
    std::error_code ec;
    // If no candidate exists the first one stays, so the library is not found there, while the
    // binding may still come from vendor. The first existing folder wins, even when it holds no
    // library.
    fs::path sdk_folder = candidates[0];
    for (const auto& candidate : candidates) {
        if (fs::is_directory(candidate, ec)) {
            sdk_folder = candidate;
            break;
        }
    }

    const bool windows = runtime.system == "windows";
    const char* names[] = {windows ? "TeamTalk5.dll" : "libTeamTalk5.so",
                           windows ? "TeamTalk5Pro.dll" : "libTeamTalk5Pro.so"};
    // With both libraries present, the one without "Pro" is taken.
    for (const char* name : names) {
        if (fs::is_regular_file(sdk_folder / name, ec)) {
            runtime.library_path = sdk_folder / name;
            break;
        }
    }
    for (const fs::path& binding : {sdk_folder / BINDING_FILE_NAME, resource_folder / "vendor" / BINDING_FILE_NAME}) {
        if (fs::is_regular_file(binding, ec)) {
            runtime.binding_path = binding;
            break;
        }
    }
    return runtime;
}

std::string PlatformRuntime::describe() const {
    return system + "/" + architecture + " — " + (library_path ? library_path->string() : "biblioteca ausente");
}

std::string PlatformRuntime::missing_library_message() {
    return "Não encontrei os componentes do TeamTalk necessários para este sistema. Verifique se o pacote do bot "
           "foi gerado para esta plataforma.";
}

}  // namespace velmora::platform
