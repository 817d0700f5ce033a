#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct ProcessResult {
    int exit_status = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs a program to its end with the given arguments and extra environment variables (an empty value
// removes the variable), capturing both outputs.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

// A program started in the background with both outputs going to `output_file`.
struct BackgroundProcess {
    int pid = -1;
    // The exit status once it ended within `timeout` (-1 for a signal), nothing when still running.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int number) const;
    ~BackgroundProcess();  // kills and reaps a process still running
};

std::unique_ptr<BackgroundProcess> start_process(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& output_file);

}  // namespace velmora::testing
