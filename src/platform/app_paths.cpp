#include "platform/app_paths.h"

#include <list>
#include <mutex>
#include <system_error>

namespace velmora::platform {
namespace fs = std::filesystem;
namespace {

std::mutex& paths_mutex() {
    static std::mutex& mutex = *new std::mutex();
    return mutex;
}
// Every record ever set stays alive (callers may hold references); it is set once per start.
std::list<AppPaths>& history() {
    // Never destroyed: detached threads may still read the paths while the process exits.
    static std::list<AppPaths>& records = *new std::list<AppPaths>();
    return records;
}
AppPaths* current = nullptr;

}  // namespace

fs::path executable_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return fs::weakly_canonical(exe).parent_path();
}

fs::path find_resource_folder(const fs::path& program_folder) {
    std::error_code ec;
    fs::path internal = program_folder / "_internal";
    if (fs::is_directory(internal, ec) && (fs::exists(internal / "config.example.json", ec) ||
                                           fs::is_directory(internal / "assets", ec)))
        return internal;
    return program_folder;
}

const AppPaths& app_paths() {
    std::lock_guard lock(paths_mutex());
    if (!current) {
        fs::path program = executable_folder();
        current = &history().emplace_back(AppPaths{program, find_resource_folder(program)});
    }
    return *current;
}

void set_app_paths(AppPaths paths) {
    std::lock_guard lock(paths_mutex());
    current = &history().emplace_back(std::move(paths));
}

}  // namespace velmora::platform
