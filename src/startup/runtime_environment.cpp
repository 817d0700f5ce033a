/*
 * Picks the data folder, creates it and points the process's home and XDG variables below it.
 * Relative paths are read against the current folder, and the variables are process-wide state
 * that later code and child processes inherit.
 */
#include "startup/runtime_environment.h"

#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

#include "config/bot_config.h"

namespace velmora::startup {

namespace fs = std::filesystem;

fs::path resolve_data_root(const std::optional<std::string>& option, const fs::path& program_folder) {
    fs::path chosen;
    if (option) {
        chosen = config::BotConfig::resolve(*option, fs::current_path());
    } else if (const char* env = std::getenv("VELMORA_BOT_DATA_DIR"); env && *env) {
        chosen = config::BotConfig::resolve(env, fs::current_path());
    } else {
        chosen = program_folder / "data";
    }
    // The weak form accepts a path whose last parts do not exist yet, as on a first run.
    return fs::weakly_canonical(fs::absolute(chosen));
}

void create_data_root(const fs::path& data_root) {
    std::error_code ec;
    // An existing folder keeps its mode; only a newly created one is narrowed to its owner.
    if (fs::is_directory(data_root, ec)) return;
    fs::create_directories(data_root);
    ::chmod(data_root.c_str(), S_IRWXU);
}

namespace {

bool same_folder(const std::string& value, const fs::path& folder) {
    try {
        fs::path expanded = config::BotConfig::resolve(value, fs::current_path());
        return fs::weakly_canonical(expanded) == fs::weakly_canonical(folder);
    } catch (const std::exception&) {
        return false;  // a comparison that cannot be made counts as not matching
    }
}

}  // namespace

void prepare_linux_runtime(const fs::path& data_root, const fs::path& program_folder) {
    const fs::path runtime = data_root / "runtime";
    for (const char* name : {"home", "config", "cache", "state"}) fs::create_directories(runtime / name);
    ::setenv("XDG_CONFIG_HOME", (runtime / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (runtime / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (runtime / "state").c_str(), 1);
    const char* home = std::getenv("HOME");
    // A usable HOME stays as it is; one that is unset, empty or equal to the data root or program
    // folder is replaced.
    if (!home || !*home || same_folder(home, data_root) || same_folder(home, program_folder))
        ::setenv("HOME", (runtime / "home").c_str(), 1);
}

}  // namespace velmora::startup
