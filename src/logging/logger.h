#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "logging/printf_format.h"

namespace velmora::logging {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

const char* level_name(Level level);

// One log record, formatted once by the logger and handed to every destination.
struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::info;
    std::string thread;   // logical thread name of the emitter
    std::string logger;   // "root" for the program's own records
    std::string message;
    std::string trace;    // empty, or the lines of an error trace (no trailing line feed)
};

// "2026-12-15 11:13:02,123 INFO MainThread root message" followed by the trace's lines.
std::string format_record(const Record& record);

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record, const std::string& formatted) = 0;
};

// Process-wide logger: a set of destinations behind a lock that is held only to copy the set.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Replaces every destination by the given one (nullptr leaves none).
void replace_sinks(std::shared_ptr<Sink> sink);
void set_level(Level level);

void emit(Level level, std::string message, std::string trace = {}, std::string_view logger = "root");

// Describes the exception in flight (type, message, nested causes) followed by the stack where it was
// caught; empty when no exception is active.
std::string describe_current_exception();
std::string describe_exception(const std::exception_ptr& error);
std::string current_stack(int skip = 1);

template <typename... Args>
void debug(std::string_view fmt, const Args&... args) { emit(Level::debug, format_message(fmt, args...)); }
template <typename... Args>
void info(std::string_view fmt, const Args&... args) { emit(Level::info, format_message(fmt, args...)); }
template <typename... Args>
void warning(std::string_view fmt, const Args&... args) { emit(Level::warning, format_message(fmt, args...)); }
template <typename... Args>
void error(std::string_view fmt, const Args&... args) { emit(Level::error, format_message(fmt, args...)); }
template <typename... Args>
void critical(std::string_view fmt, const Args&... args) { emit(Level::critical, format_message(fmt, args...)); }

// Logs at the given level with the trace of the exception being handled (call inside a catch block).
template <typename... Args>
void exception(Level level, std::string_view fmt, const Args&... args) {
    emit(level, format_message(fmt, args...), describe_current_exception());
}

}  // namespace velmora::logging

namespace vlog = velmora::logging;
