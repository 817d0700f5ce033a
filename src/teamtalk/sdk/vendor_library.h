#pragma once

// The vendor's TeamTalk 5 client library behind `sdk::Library`: loaded at run time, called through our own
// function pointer declarations, records read and written by the binding file's offsets. Vendor types and
// the dynamic loader stay inside vendor_library.cpp.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "teamtalk/sdk/binding.h"
#include "teamtalk/sdk/sdk.h"

namespace velmora::teamtalk::sdk {

// The library could not be loaded or does not match the binding; the text is for the user.
class SdkLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads the library (Linux: symbols made global; Windows: its folder added to the DLL search path for the
// life of the process), resolves its functions and checks every record size against the binding. Throws
// SdkLoadError. The library is never unloaded: its own threads may outlive any of our objects.
std::shared_ptr<Library> open_vendor_library(const std::filesystem::path& library_path, const Binding& binding);

// Instances of the vendor library are safe to call from several threads; their `close` waits for the
// calls in progress (the event wait included), and every call after it answers failure without reaching
// the library.

// Whether this process has loaded a vendor library.
bool vendor_library_loaded();

// Closes every vendor instance still open and answers how many it closed. A process that loaded the vendor
// library calls it before it leaves, and then leaves without running static destructors (`_exit`): the
// library's own threads crash a process that tears it down under them.
int close_open_instances();

}  // namespace velmora::teamtalk::sdk
