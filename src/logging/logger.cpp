#include "logging/logger.h"
#include "logging/realtime.h"

#include <atomic>
#include <backward.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "logging/async_writer.h"
#include "logging/thread_name.h"

namespace velmora::logging {
namespace {

struct Registry {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<Sink>> sinks;
};

Registry& registry() {
    static Registry* instance = new Registry();  // outlives every thread that may still log at exit
    return *instance;
}

std::atomic<int> minimum_level{static_cast<int>(Level::debug)};

thread_local bool realtime_thread = false;

// Formats a record once and hands it to every destination.
void deliver(const Record& record) {
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::shared_lock lock(registry().mutex);
        sinks = registry().sinks;
    }
    if (sinks.empty()) return;
    const std::string formatted = format_record(record);
    for (const auto& sink : sinks) {
        try {
            sink->write(record, formatted);
        } catch (...) {
            // A destination that fails must never reach the thread that logged.
            std::fputs("velmora-bot: falha ao gravar registro de log\n", stderr);
        }
    }
}

AsyncWriter& async_writer() {
    static AsyncWriter* instance = new AsyncWriter(deliver);  // real-time threads may still log at exit
    return *instance;
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void describe_into(std::ostringstream& out, const std::exception_ptr& error, int depth) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        out << (depth ? "Caused by: " : "") << demangle(typeid(e).name()) << ": " << e.what() << '\n';
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            if (depth < 8) describe_into(out, std::current_exception(), depth + 1);
        }
    } catch (...) {
        out << (depth ? "Caused by: " : "") << "unknown error\n";
    }
}

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
    }
    return "INFO";
}

std::string format_record(const Record& record) {
    const auto since_epoch = record.time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = fmt::format("{},{:03d} {} {} {} {}", stamp, static_cast<int>(millis),
                                   level_name(record.level), record.thread, record.logger, record.message);
    if (!record.trace.empty()) {
        line += '\n';
        line += record.trace;
    }
    return line;
}

void add_sink(std::shared_ptr<Sink> sink) {
    std::unique_lock lock(registry().mutex);
    registry().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    std::unique_lock lock(registry().mutex);
    std::erase(registry().sinks, sink);
}

void replace_sinks(std::shared_ptr<Sink> sink) {
    std::vector<std::shared_ptr<Sink>> old;
    {
        std::unique_lock lock(registry().mutex);
        old.swap(registry().sinks);
        if (sink) registry().sinks.push_back(std::move(sink));
    }
    // `old` is released here, outside the lock: a file sink closes its file in its destructor.
}

void set_level(Level level) { minimum_level = static_cast<int>(level); }

void emit(Level level, std::string message, std::string trace, std::string_view logger) {
    if (static_cast<int>(level) < minimum_level.load(std::memory_order_relaxed)) return;
    {
        std::shared_lock lock(registry().mutex);
        if (registry().sinks.empty()) return;
    }
    while (!trace.empty() && trace.back() == '\n') trace.pop_back();
    Record record{std::chrono::system_clock::now(), level, thread_name(), std::string(logger),
                  std::move(message), std::move(trace)};
    if (realtime_thread) {
        async_writer().push(std::move(record));
        return;
    }
    deliver(record);
}

void mark_realtime_thread() {
    realtime_thread = true;
    async_writer().start();
}

bool is_realtime_thread() { return realtime_thread; }

bool flush(std::chrono::milliseconds limit) { return async_writer().flush(limit); }

void stop_async_writer() { async_writer().stop(); }

namespace {

// Loads and unloads of shared objects so far, as the dynamic linker counts them.
unsigned long long loaded_objects_generation() {
    unsigned long long generation = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t size, void* out) {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs))
                *static_cast<unsigned long long*>(out) = info->dlpi_adds + info->dlpi_subs;
            return 1;  // the counters are the same in every entry
        },
        &generation);
    return generation;
}

// Reading the debug information of the program is most of the cost of a trace (about a second for a large
// binary), so one printer keeps it between traces; a new one is made when libraries were loaded or unloaded
// since, so frames inside them still get their names.
struct TracePrinter {
    std::mutex mutex;
    std::unique_ptr<backward::Printer> printer;
    unsigned long long generation = 0;
};

// "#0 0x7f.. in /usr/lib/libx.so+0x1234" per frame: what addr2line needs, read without locks (the object
// lookup of _dl_find_object takes none) and without the debug information.
std::string unresolved_stack(backward::StackTrace& trace) {
    std::string out = "Stack trace (names not resolved on a real-time thread):\n";
    for (std::size_t i = 0; i < trace.size(); ++i) {
        void* pc = trace[i].addr;
        if (!pc) continue;
        out += fmt::format("#{:<2} {}", i, pc);
        dl_find_object object{};
        if (_dl_find_object(pc, &object) == 0 && object.dlfo_link_map) {
            const char* file = object.dlfo_link_map->l_name;
            out += fmt::format(" in {}+{:#x}", file && file[0] ? file : program_invocation_name,
                               reinterpret_cast<std::uintptr_t>(pc) - object.dlfo_link_map->l_addr);
        }
        out += '\n';
    }
    return out;
}

}  // namespace

std::string current_stack(int skip) {
    backward::StackTrace trace;
    trace.load_here(64);
    trace.skip_n_firsts(static_cast<size_t>(skip) + 2);
    if (realtime_thread) return unresolved_stack(trace);
    static TracePrinter* shared = new TracePrinter();  // threads may still log while the program exits
    std::lock_guard lock(shared->mutex);
    const auto generation = loaded_objects_generation();
    if (!shared->printer || generation != shared->generation) {
        shared->printer = std::make_unique<backward::Printer>();
        shared->printer->snippet = false;
        shared->printer->color_mode = backward::ColorMode::never;
        shared->printer->address = true;
        shared->generation = generation;
    }
    std::ostringstream out;
    shared->printer->print(trace, out);
    return out.str();
}

std::string describe_exception(const std::exception_ptr& error) {
    if (!error) return {};
    std::ostringstream out;
    describe_into(out, error, 0);
    return out.str();
}

std::string describe_current_exception() {
    auto error = std::current_exception();
    if (!error) return {};
    return describe_exception(error) + current_stack(2);
}

}  // namespace velmora::logging
