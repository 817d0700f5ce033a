#include "logging/thread_name.h"

#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::logging {
namespace {

std::string default_name() {
    // The process's first thread is the main thread whoever names it.
    if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "MainThread";
    static std::atomic<int> counter{0};
    return "Thread-" + std::to_string(++counter);
}

// A plain copy of the name: reading it from a signal handler needs no construction.
thread_local char signal_safe_name[64];

thread_local const std::string* scoped_name = nullptr;

std::string& current_name() {
    thread_local std::string name = default_name();
    return name;
}

}  // namespace

void set_thread_name(const std::string& name) {
    current_name() = name;
    const std::size_t length = std::min(name.size(), sizeof signal_safe_name - 1);
    name.copy(signal_safe_name, length);
    signal_safe_name[length] = '\0';
    std::string os_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& thread_name() { return scoped_name ? *scoped_name : current_name(); }

ScopedLogName::ScopedLogName(const std::string& name) : previous_(scoped_name) { scoped_name = &name; }

ScopedLogName::~ScopedLogName() { scoped_name = previous_; }

const char* thread_name_for_signal() { return signal_safe_name; }

}  // namespace velmora::logging
