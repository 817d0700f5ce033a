#include "logging/crash_handler.h"

#include <atomic>
#include <backward.hpp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <exception>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "logging/logger.h"
#include "logging/thread_name.h"

namespace velmora::logging {
namespace {

// The dump target, read by the signal handler: a fixed buffer swapped by index, never reallocated.
char crash_paths[2][4096];
std::atomic<int> crash_path_index{-1};
std::atomic<bool> handlers_installed{false};
std::thread::id main_thread_id;
std::terminate_handler previous_terminate = nullptr;

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
    int index = crash_path_index.load();
    int fd = index >= 0 ? ::open(crash_paths[index], O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    if (fd >= 0) {
        // Best effort: symbol resolution is not async-signal-safe, but the process is dying anyway and
        // a readable trace is worth the risk.
        const char* name = strsignal(signal_number);
        std::string header = "Fatal signal " + std::to_string(signal_number) + " (" + (name ? name : "?") +
                             ") in thread " + thread_name() + "\n";
        write_all(fd, header.data(), header.size());
        (void)info;
        (void)context;
        backward::StackTrace trace;
        trace.load_here(64);
        std::ostringstream out;
        backward::Printer printer;
        printer.snippet = false;
        printer.color_mode = backward::ColorMode::never;
        printer.address = true;
        printer.print(trace, out);
        const std::string text = out.str();
        write_all(fd, text.data(), text.size());
        ::close(fd);
    }
    // Restore the default action and re-raise so the exit status still tells the signal.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
}

void on_terminate() {
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) {
        auto error = std::current_exception();
        std::string trace = error ? describe_exception(error) + current_stack(1) : current_stack(1);
        if (is_main_thread()) {
            emit(Level::critical, "Unhandled exception in main thread", trace);
        } else {
            const std::string& name = thread_name();
            emit(Level::critical, format_message("Unhandled exception in thread %s", name.empty() ? std::string("unknown") : name),
                 trace);
        }
    }
    if (previous_terminate) previous_terminate();
    std::abort();
}

}  // namespace

void install_crash_dump(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.size() >= sizeof crash_paths[0]) throw std::length_error("crash dump path too long");
    int next = crash_path_index.load() == 0 ? 1 : 0;
    std::memcpy(crash_paths[next], text.c_str(), text.size() + 1);
    crash_path_index = next;
    if (handlers_installed.exchange(true)) return;
    static char alt_stack_memory[1 << 20];  // symbolising the trace needs a deep stack
    stack_t alt{};
    alt.ss_sp = alt_stack_memory;
    alt.ss_size = sizeof alt_stack_memory;
    sigaltstack(&alt, nullptr);
    for (int sig : FATAL_SIGNALS) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaction(sig, &action, nullptr) != 0) {
            handlers_installed = false;
            throw std::system_error(errno, std::generic_category(), "sigaction");
        }
    }
}

void install_uncaught_hooks() {
    std::terminate_handler previous = std::set_terminate(on_terminate);
    if (previous != on_terminate) previous_terminate = previous;
}

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void log_unraisable(const std::string& object, const std::string& error_text) {
    emit(Level::error, format_message("Unraisable exception in %r: %s", object, error_text),
         current_stack(1));
}

}  // namespace velmora::logging
