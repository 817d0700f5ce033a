#pragma once
// The JavaScript runtime the extractor needs for YouTube's player scripts: the program's own Node.js
// (assets/node/{system}/{architecture}, bin/node below it, node.exe on Windows) when it ships one, else the
// extractor finds Debian's nodejs on the PATH.
#include <filesystem>
#include <optional>
#include <string>

#include "media/cache_file.h"

namespace velmora::media {

// The program's Node.js runtime folder.
std::filesystem::path node_runtime_folder(const std::filesystem::path& resource_folder, const std::string& system,
                                          const std::string& architecture);

// The executable of the runtime folder; none without the folder, or (with a warning) when the folder lacks it.
std::optional<std::filesystem::path> node_executable(const std::filesystem::path& runtime_folder,
                                                     const std::string& system);
// The same for the running program.
std::optional<std::filesystem::path> node_executable();

// A copy of extraction options with the runtime options added: `proxy` empty unless set; `js_runtimes`
// naming our executable, or left to the extractor's own search unless the caller chose one.
Json apply_js_runtime(const Json& options, const std::optional<std::filesystem::path>& node);
Json apply_js_runtime(const Json& options);

}  // namespace velmora::media
