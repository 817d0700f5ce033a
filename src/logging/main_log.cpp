#include "logging/main_log.h"

#include <mutex>
#include <sqlite3.h>

#include "logging/crash_handler.h"
#include "logging/logger.h"
#include "logging/realtime.h"
#include "logging/rotating_file_sink.h"

namespace velmora::logging {
namespace {

void sqlite_log(void*, int code, const char* message) {
    // SQLite reports notices such as recovered WAL files and busy retries here.
    int primary = code & 0xff;
    if (primary == SQLITE_NOTICE) {
        debug("sqlite (%d): %s", code, message ? message : "");
    } else {
        warning("sqlite (%d): %s", code, message ? message : "");
    }
}

// Warnings of the libraries we use go into our log.
void route_library_warnings() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_LOG, sqlite_log, nullptr); });
}

void open_file_log(const std::filesystem::path& path) {
    route_library_warnings();
    auto sink = std::make_shared<RotatingFileSink>(path);
    replace_sinks(sink);
    set_level(Level::debug);
    try {
        install_crash_dump(path);
    } catch (...) {
        exception(Level::error, "Não foi possível registrar o despejo de falhas no log");
    }
}

}  // namespace

void open_early_log(const std::filesystem::path& path) { open_file_log(path); }

void configure_main_log(const std::filesystem::path& path) {
    open_file_log(path);
    install_uncaught_hooks();
}

void close_log() {
    // What real-time threads logged goes to the destinations before they close.
    stop_async_writer();
    replace_sinks(nullptr);
}

}  // namespace velmora::logging
