#pragma once

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>

namespace velmora::logging {

// Appends a report to the file at `path` when the process dies of a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) on any thread, then lets the signal end the process as usual. The report is
// the line "Fatal signal {n} ({description}) in thread {name}", the fault address, the crashing thread's
// frames as addresses within their objects, and then the same frames with function names and source
// lines. The handler runs on the thread's alternate signal stack (below) and writes the first parts
// without allocating or taking locks, so they survive a corrupt heap or a lock held at the moment of the
// crash; the names come last, best effort, and a fault or a hang while resolving them still ends the
// process with the original signal. The file is opened at the moment of the crash, so log rotation never
// leaves a stale descriptor. Calling it again moves the report to another file. Throws when the handlers
// cannot be set.
void install_crash_dump(const std::filesystem::path& path);

// A stack of the calling thread's own for signal handlers while this object lives, so that the crash
// report is written even when the thread dies of a stack overflow; the alternate stack the thread had
// before is restored when it ends. Every thread the program starts itself holds one: util::start_thread,
// util::run_named and util::ThreadHandle give it, and the few threads started otherwise (the pacing
// thread, the log's asynchronous writer, the main thread at install_crash_dump) make their own. Threads
// that libraries start (the TeamTalk library's, libcurl's resolver) have none: a crash there is reported
// from the thread's own stack, which fails only when that stack is what overflowed.
class AlternateSignalStack {
public:
    // Symbolising the trace with libdw needs a deep stack.
    static constexpr std::size_t SIZE = 512 * 1024;

    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
    stack_t previous_{};
    bool installed_ = false;
};

// Errors that nobody catches: std::terminate with an active exception logs
// "Unhandled exception in main thread" or "Unhandled exception in thread %s" before aborting.
void install_uncaught_hooks();

// Marks the calling thread as the program's main thread for the hooks above.
void mark_main_thread();
bool is_main_thread();

// An error raised where it cannot be passed on (a destructor, a clean-up step).
void log_unraisable(const std::string& object, const std::string& error_text);

}  // namespace velmora::logging
