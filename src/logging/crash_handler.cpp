#include "logging/crash_handler.h"

#include <atomic>
#include <backward.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <fcntl.h>
#include <link.h>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include "logging/logger.h"
#include "logging/realtime.h"
#include "logging/thread_name.h"

namespace velmora::logging {
namespace {

// The report target, read by the signal handler: a fixed buffer swapped by index, never reallocated.
char crash_paths[2][4096];
std::atomic<int> crash_path_index{-1};
std::atomic<bool> handlers_installed{false};
std::thread::id main_thread_id;
std::terminate_handler previous_terminate = nullptr;

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t MAX_FRAMES = 64;
// Time allowed for resolving names; then the process ends with the original signal anyway.
constexpr unsigned NAMES_TIME_LIMIT_SECONDS = 30;

// The crash being reported. Only the first thread that takes a fatal signal reports; another thread
// that crashes meanwhile waits for the process to end.
std::atomic<long> reporting_thread{0};
std::atomic<int> report_fd{-1};
std::atomic<int> report_signal{0};

struct FrameList {
    void* pc[MAX_FRAMES];
    std::size_t count = 0;
};
FrameList frames;  // used by the reporting thread only; kept off its (maybe exhausted) stack

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Text output for a signal handler: no allocation, no locale, no lock.
class SignalWriter {
public:
    explicit SignalWriter(int fd) : fd_(fd) {}
    ~SignalWriter() { flush(); }
    SignalWriter(const SignalWriter&) = delete;
    SignalWriter& operator=(const SignalWriter&) = delete;

    SignalWriter& text(const char* s) {
        while (s && *s) put(*s++);
        return *this;
    }
    SignalWriter& number(unsigned long long value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        while (n) put(digits[--n]);
        return *this;
    }
    SignalWriter& hex(std::uintptr_t value) {
        text("0x");
        char digits[2 * sizeof value];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value);
        while (n) put(digits[--n]);
        return *this;
    }
    void flush() {
        write_all(fd_, buffer_, used_);
        used_ = 0;
    }

private:
    void put(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    int fd_;
    char buffer_[512];
    std::size_t used_ = 0;
};

void* fault_pc(void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    if (!uc) return nullptr;
#if defined(__x86_64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
    return nullptr;
#endif
}

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* data) {
    auto& list = *static_cast<FrameList*>(data);
    if (list.count == MAX_FRAMES) return _URC_END_OF_STACK;
    int exact = 0;
    std::uintptr_t ip = _Unwind_GetIPInfo(context, &exact);
    if (ip == 0) return _URC_END_OF_STACK;
    if (!exact) --ip;  // a return address: the call is the instruction before it
    list.pc[list.count++] = reinterpret_cast<void*>(ip);
    return _URC_NO_REASON;
}

// The crashing thread's frames, from the faulting instruction on (the handler's own frames dropped).
// The unwinder crosses the signal frame with the registers saved at the fault; the object lookup it
// uses (_dl_find_object) takes no lock.
std::size_t load_frames(void* context) {
    frames.count = 0;
    _Unwind_Backtrace(collect_frame, &frames);
    void* pc = fault_pc(context);
    for (std::size_t i = 0; i < frames.count; ++i)
        if (frames.pc[i] == pc) return i;
    return 0;
}

void write_header(SignalWriter& out, int signal_number, const siginfo_t* info) {
    const char* description = sigdescr_np(signal_number);
    out.text("Fatal signal ").number(static_cast<unsigned>(signal_number)).text(" (");
    out.text(description ? description : "?").text(") in thread ");
    const char* name = thread_name_for_signal();
    if (name[0] != '\0')
        out.text(name);
    else if (current_tid() == ::getpid())
        out.text("MainThread");
    else
        out.text("unknown");
    out.text(" (tid ").number(static_cast<unsigned long long>(current_tid())).text(")\n");
    if (info && (signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE ||
                 signal_number == SIGILL))
        out.text("Fault address: ").hex(reinterpret_cast<std::uintptr_t>(info->si_addr)).text("\n");
}

// "#3 0x7f.. /usr/lib/libx.so+0x1234", lock-free.
void write_raw_frames(SignalWriter& out, std::size_t first) {
    out.text("Frames (most recent call first):\n");
    if (frames.count == 0) out.text("  (no frame could be read)\n");
    for (std::size_t i = first; i < frames.count; ++i) {
        const auto pc = reinterpret_cast<std::uintptr_t>(frames.pc[i]);
        out.text("  #").number(i - first).text(" ").hex(pc);
        dl_find_object object{};
        if (_dl_find_object(frames.pc[i], &object) == 0 && object.dlfo_link_map) {
            const char* file = object.dlfo_link_map->l_name;
            out.text(" ").text(file && file[0] ? file : program_invocation_name);
            out.text("+").hex(pc - object.dlfo_link_map->l_addr);
        }
        out.text("\n");
    }
    out.flush();
}

// Names and source lines: allocates, so it comes last.
void write_named_frames(SignalWriter& out, std::size_t first) {
    out.text("Stack trace with names:\n").flush();
    backward::TraceResolver resolver;
    resolver.load_addresses(frames.pc + first, static_cast<int>(frames.count - first));
    for (std::size_t i = first; i < frames.count; ++i) {
        backward::ResolvedTrace trace = resolver.resolve(backward::ResolvedTrace(backward::Trace(frames.pc[i], i)));
        out.text("  #").number(i - first).text(" ").hex(reinterpret_cast<std::uintptr_t>(frames.pc[i]));
        out.text(" in ").text(trace.object_function.empty() ? "??" : trace.object_function.c_str());
        if (!trace.source.filename.empty())
            out.text(" at ").text(trace.source.filename.c_str()).text(":").number(trace.source.line);
        else if (!trace.object_filename.empty())
            out.text(" from ").text(trace.object_filename.c_str());
        out.text("\n");
        for (const auto& inlined : trace.inliners) {
            out.text("      inlined in ").text(inlined.function.c_str());
            if (!inlined.filename.empty()) out.text(" at ").text(inlined.filename.c_str()).text(":").number(inlined.line);
            out.text("\n");
        }
        out.flush();
    }
}

// Ends the process with `signal_number`, as it would have ended without this handler.
[[noreturn]] void die_of(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

void finish_report(const char* note) {
    const int fd = report_fd.load();
    if (fd >= 0 && note) write_all(fd, note, std::strlen(note));
    // The descriptor is left open: the reporting thread may still be writing to it when the time runs
    // out, and the process ends now anyway.
    die_of(report_signal.load());
}

// Resolving names did not end in time (a lock held by the dead thread, for one).
void on_report_timeout(int) { finish_report("(names not resolved in time)\n"); }

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
    const long self = current_tid();
    long expected = 0;
    if (!reporting_thread.compare_exchange_strong(expected, self)) {
        // A fault while this very thread reports (resolving names): end with the first signal.
        if (expected == self) finish_report("(a second fault while resolving names)\n");
        // Another thread reports: it ends the process.
        while (true) ::pause();
    }
    report_signal = signal_number;
    const int index = crash_path_index.load();
    const int fd = index >= 0 ? ::open(crash_paths[index], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (fd < 0) die_of(signal_number);
    report_fd = fd;

    SignalWriter out(fd);
    write_header(out, signal_number, info);
    out.flush();
    const std::size_t first = load_frames(context);
    write_raw_frames(out, first);

    struct sigaction timeout {};
    timeout.sa_handler = on_report_timeout;
    sigemptyset(&timeout.sa_mask);
    sigaction(SIGALRM, &timeout, nullptr);
    alarm(NAMES_TIME_LIMIT_SECONDS);
    write_named_frames(out, first);
    out.flush();
    alarm(0);
    finish_report(nullptr);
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
        // On a real-time thread the record went to the asynchronous writer: it is written before the abort.
        flush();
    }
    if (previous_terminate) previous_terminate();
    std::abort();
}

}  // namespace

AlternateSignalStack::AlternateSignalStack() {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = AlternateSignalStack::SIZE + page;
    void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                          -1, 0);
    if (memory == MAP_FAILED) return;
    memory_ = memory;
    ::mprotect(memory_, page, PROT_NONE);  // an overflow of this stack faults instead of corrupting memory
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory_) + page;
    stack.ss_size = AlternateSignalStack::SIZE;
    installed_ = ::sigaltstack(&stack, &previous_) == 0;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (installed_) {
        if (previous_.ss_sp == nullptr) previous_.ss_flags = SS_DISABLE;
        ::sigaltstack(&previous_, nullptr);
    }
    if (memory_) ::munmap(memory_, size_);
}

void install_crash_dump(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.size() >= sizeof crash_paths[0]) throw std::length_error("crash dump path too long");
    int next = crash_path_index.load() == 0 ? 1 : 0;
    std::memcpy(crash_paths[next], text.c_str(), text.size() + 1);
    crash_path_index = next;
    if (handlers_installed.exchange(true)) return;
    // The installing thread (the main thread) keeps its alternate stack for the life of the process.
    alignas(AlternateSignalStack) static unsigned char main_stack[sizeof(AlternateSignalStack)];
    new (main_stack) AlternateSignalStack();
    // The first unwind resolves what it needs lazily; better here than inside a handler.
    FrameList warm_up;
    _Unwind_Backtrace(collect_frame, &warm_up);
    for (int sig : FATAL_SIGNALS) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        // NODEFER: a fault while resolving names re-enters the handler, which then ends the process.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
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
