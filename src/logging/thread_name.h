#pragma once

#include <string>

namespace velmora::logging {

// The logical name of the calling thread. Linux keeps at most 15 characters of an OS thread
// name, and our names ("VelmoraBotProfile-{profile id}") are longer, so the full name lives here;
// the log and the per-profile journal select records by it.
void set_thread_name(const std::string& name);
const std::string& thread_name();
// The name given to the calling thread (at most 63 bytes), or empty, read without allocating or locking:
// for the crash handler.
const char* thread_name_for_signal();

}  // namespace velmora::logging
