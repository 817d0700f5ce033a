/*
 * Answers requests for a client library from one table guarded by one mutex. load_sdk prefers an
 * override, then a library already loaded for the same pair of paths, and only then reads the
 * binding and opens the library. The override functions touch the override slot alone, so
 * libraries loaded earlier are found again once it is empty.
 */
#include "teamtalk/sdk/sdk_loader.h"

#include <map>
#include <mutex>
#include <system_error>

#include "logging/logger.h"
#include "teamtalk/sdk/binding.h"

namespace velmora::teamtalk::sdk {

namespace {

namespace fs = std::filesystem;

struct Table {
    std::mutex mutex;  // guards both members; held while a library loads
    std::map<std::pair<fs::path, fs::path>, std::shared_ptr<Library>> loaded;
    std::shared_ptr<Library> override_library;
};

Table& table() {
    // Never destroyed: sessions on detached threads may still reach it while the process exits.
    static Table& instance = *new Table();
    return instance;
}

// Two spellings of one file must give one key: without links, /opt/tt/../tt/lib.so becomes
// /opt/tt/lib.so. If resolving fails, the absolute path serves as the key.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path) : canonical;
}

}  // namespace

std::shared_ptr<Library> load_sdk(const platform::PlatformRuntime& runtime) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Comes before the path checks, so an override works where neither file is installed.
    if (t.override_library) return t.override_library;
    if (!runtime.binding_path) {
        throw SdkLoadError("A vinculação oficial do SDK TeamTalk (" + std::string(platform::BINDING_FILE_NAME) +
                           ") não foi encontrada.");
    }
    if (!runtime.library_path) throw SdkLoadError(platform::PlatformRuntime::missing_library_message());
    const auto key = std::make_pair(resolved(*runtime.binding_path), resolved(*runtime.library_path));
    if (auto found = t.loaded.find(key); found != t.loaded.end()) return found->second;

    const Binding binding = Binding::load(key.first, runtime.system, runtime.architecture);
    auto library = open_vendor_library(key.second, binding);
    vlog::info("TeamTalk SDK %s loaded from %s", library->version(), path_text(key.second));
    t.loaded.emplace(key, library);
    return library;
}

void set_library_override(std::shared_ptr<Library> library) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.override_library = std::move(library);
}

ScopedLibraryOverride::ScopedLibraryOverride(std::shared_ptr<Library> library) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    previous_ = std::exchange(t.override_library, std::move(library));
}

// Nested scopes must end in reverse order, because each puts back the override it found.
ScopedLibraryOverride::~ScopedLibraryOverride() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.override_library = std::move(previous_);
}

}  // namespace velmora::teamtalk::sdk
