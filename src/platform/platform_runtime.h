#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Where the program runs and where the TeamTalk SDK's library and its binding file lie.
struct PlatformRuntime {
    std::string system;        // "windows", "linux", or the system's own name in lower case
    std::string architecture;  // x86_64, x86, arm64, armv7, or the machine's own name in lower case
    std::optional<std::filesystem::path> library_path;
    std::optional<std::filesystem::path> binding_path;

    // Decides from the running machine. Never fails: what is not found is absent.
    static PlatformRuntime detect(const std::filesystem::path& resource_folder);
    // The same decision for a given system and machine name and program folder (testable).
    static PlatformRuntime detect_for(std::string_view system, std::string_view machine,
                                      const std::filesystem::path& resource_folder,
                                      const std::filesystem::path& program_folder);

    // "linux/x86_64 — /path/libTeamTalk5.so", or "... — biblioteca ausente".
    std::string describe() const;
    static std::string missing_library_message();
};

std::string normalize_architecture(std::string_view machine);
// The binding file's name beside the SDK library.
inline constexpr const char* BINDING_FILE_NAME = "TeamTalk5.json";

}  // namespace velmora::platform
