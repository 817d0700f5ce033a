#pragma once

// The process-wide table of loaded TeamTalk libraries. Every session asks `load_sdk`; the library and its
// binding are loaded once per (binding path, library path) and shared by all sessions of the process.

#include <memory>

#include "platform/platform_runtime.h"
#include "teamtalk/sdk/sdk.h"
#include "teamtalk/sdk/vendor_library.h"  // SdkLoadError

namespace velmora::teamtalk::sdk {

// The library for `runtime`, loading it on first use under a process-wide lock. Throws SdkLoadError (the
// binding or the library is missing, cannot be loaded or does not match) or BindingError (an unreadable or
// invalid binding file); nothing failed is remembered, so a later call tries again.
std::shared_ptr<Library> load_sdk(const platform::PlatformRuntime& runtime);

// Tests and local runs: while an override is set, `load_sdk` answers it instead of loading anything
// (e.g. a `local::LocalLibrary`). nullptr removes it.
void set_library_override(std::shared_ptr<Library> library);

// Sets an override for the life of the object and restores the previous one.
class ScopedLibraryOverride {
public:
    explicit ScopedLibraryOverride(std::shared_ptr<Library> library);
    ~ScopedLibraryOverride();
    ScopedLibraryOverride(const ScopedLibraryOverride&) = delete;
    ScopedLibraryOverride& operator=(const ScopedLibraryOverride&) = delete;

private:
    std::shared_ptr<Library> previous_;
};

}  // namespace velmora::teamtalk::sdk
