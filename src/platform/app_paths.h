#pragma once

#include <filesystem>

namespace velmora::platform {

// The program's two fixed folders, set once at start by the entry point and read everywhere else.
// Until then they default to the running executable's folder.
struct AppPaths {
    std::filesystem::path program_folder;   // folder of the executable, links resolved
    std::filesystem::path resource_folder;  // what ships with the program: assets/, vendor/, config.example.json
};

const AppPaths& app_paths();
void set_app_paths(AppPaths paths);

std::filesystem::path executable_folder();
// `_internal` beside the executable when it holds the resources (packaged layout), else the program folder.
std::filesystem::path find_resource_folder(const std::filesystem::path& program_folder);

}  // namespace velmora::platform
