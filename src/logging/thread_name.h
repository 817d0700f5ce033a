#pragma once

#include <string>

namespace velmora::logging {

// The logical name of the calling thread. Linux keeps at most 15 characters of an OS thread
// name, and our names ("VelmoraBotProfile-{profile id}") are longer, so the full name lives here;
// the log and the per-profile journal select records by it.
void set_thread_name(const std::string& name);
const std::string& thread_name();
// While it lives, the calling thread's records carry `name` (which must outlive it) instead of the thread's own:
// a thread that works for several profiles in turn (the pacing thread) names the one it works for, so that the
// profile's journal, which selects records by thread name, shows them. The OS name and the crash report's name
// stay the thread's own. Neither allocates nor locks.
class ScopedLogName {
public:
    explicit ScopedLogName(const std::string& name);
    ~ScopedLogName();
    ScopedLogName(const ScopedLogName&) = delete;
    ScopedLogName& operator=(const ScopedLogName&) = delete;

private:
    const std::string* previous_;
};

// The name given to the calling thread (at most 63 bytes), or empty, read without allocating or locking:
// for the crash handler.
const char* thread_name_for_signal();

}  // namespace velmora::logging
