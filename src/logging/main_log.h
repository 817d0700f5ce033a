#pragma once

#include <filesystem>

namespace velmora::logging {

// The early log of the start: a rotating file on `path` at debug level with the crash dump, replacing
// every earlier destination. Uncaught-error hooks are left for the main log.
void open_early_log(const std::filesystem::path& path);
// The main log: as the early log, plus the hooks for errors nobody catches.
void configure_main_log(const std::filesystem::path& path);
// Writes what the asynchronous writer holds, ends it and closes every destination (used at exit and by tests).
void close_log();

}  // namespace velmora::logging
