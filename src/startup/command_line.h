#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::startup {

struct CommandLine {
    std::optional<std::string> data_dir;
    bool configure = false;
    bool print_web_port = false;
    bool run = false;
    bool check_runtime = false;
    std::optional<std::string> check_playback;
    bool check_teamtalk_audio = false;
    // Profiles run against the built-in TeamTalk server instead of the vendor library.
    bool local_teamtalk = false;
};

// Outcome of reading the command line: options to run with, or a status to end with at once
// (0 after the help was printed, 2 after a usage error was printed).
struct ParseResult {
    std::optional<CommandLine> options;
    int exit_status = 0;
};

ParseResult parse_command_line(const std::vector<std::string>& args);

}  // namespace velmora::startup
