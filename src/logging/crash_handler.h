#pragma once

#include <filesystem>
#include <string>

namespace velmora::logging {

// Appends a stack dump to the file at `path` when the process dies of a fatal signal
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), then lets the signal end the process as usual.
// The file is opened at the moment of the crash, so log rotation never leaves a stale descriptor.
// Calling it again moves the dump to another file. Throws when the handlers cannot be set.
void install_crash_dump(const std::filesystem::path& path);

// Errors that nobody catches: std::terminate with an active exception logs
// "Unhandled exception in main thread" or "Unhandled exception in thread %s" before aborting.
void install_uncaught_hooks();

// Marks the calling thread as the program's main thread for the hooks above.
void mark_main_thread();
bool is_main_thread();

// An error raised where it cannot be passed on (a destructor, a clean-up step).
void log_unraisable(const std::string& object, const std::string& error_text);

}  // namespace velmora::logging
