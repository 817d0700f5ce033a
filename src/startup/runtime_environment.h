#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::startup {

// The data root: `--data-dir`, else VELMORA_BOT_DATA_DIR when set and not empty, else `data` in the
// program folder; `~` expanded, made absolute with links resolved.
std::filesystem::path resolve_data_root(const std::optional<std::string>& option,
                                        const std::filesystem::path& program_folder);

// Creates the data root owner-only when missing (it holds passwords and cookies).
void create_data_root(const std::filesystem::path& data_root);

// Moves the home and XDG folders of the process into `runtime/` under the data root, before any thread
// or native library starts, so every library and child process writes there.
void prepare_linux_runtime(const std::filesystem::path& data_root, const std::filesystem::path& program_folder);

}  // namespace velmora::startup
