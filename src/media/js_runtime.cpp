/*
 * Locates a Node.js executable under the resource folder by system and architecture, and writes
 * its path into a copy of the extraction options. The one-argument apply_js_runtime looks the
 * executable up anew on each call and passes the result to the two-argument form, which depends on
 * its arguments alone.
 */
#include "media/js_runtime.h"

#include <sys/utsname.h>

#include "logging/logger.h"
#include "platform/app_paths.h"
#include "platform/platform_runtime.h"

namespace velmora::media {

namespace fs = std::filesystem;

fs::path node_runtime_folder(const fs::path& resource_folder, const std::string& system, const std::string& architecture) {
    return resource_folder / "assets" / "node" / system / architecture;
}

std::optional<fs::path> node_executable(const fs::path& runtime_folder, const std::string& system) {
    try {
        std::error_code ec;
        // The error_code calls turn a filesystem error into false, so a folder that cannot be
        // examined counts as absent and gives no warning.
        if (!fs::is_directory(runtime_folder, ec)) return std::nullopt;
        const fs::path executable = system == "windows" ? runtime_folder / "node.exe" : runtime_folder / "bin" / "node";
        if (fs::is_regular_file(executable, ec)) return executable;
        vlog::warning("Node interno instalado, mas executável não encontrado em %s", executable.string());
    } catch (const std::exception& error) {
        vlog::warning("Falha ao procurar o Node interno: %s", error.what());
    }
    return std::nullopt;
}

std::optional<fs::path> node_executable() {
    struct utsname name {};
    ::uname(&name);
    const std::string system = "linux";
    return node_executable(node_runtime_folder(platform::app_paths().resource_folder, system,
                                               platform::normalize_architecture(name.machine)),
                           system);
}

// Options that are not an object are replaced by an empty one. A found executable overwrites the
// caller's js_runtimes; without one the caller's value stays.
Json apply_js_runtime(const Json& options, const std::optional<fs::path>& node) {
    Json result = options.is_object() ? options : Json::object();
    if (!result.contains("proxy")) result["proxy"] = "";
    if (node)
        result["js_runtimes"] = {{"node", {{"path", node->string()}}}};
    else if (!result.contains("js_runtimes"))
        result["js_runtimes"] = {{"node", Json::object()}};
    return result;
}

Json apply_js_runtime(const Json& options) { return apply_js_runtime(options, node_executable()); }

}  // namespace velmora::media
