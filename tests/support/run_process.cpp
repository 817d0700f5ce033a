/*
 * Starts programs for tests in two ways. run_process() waits for the end and returns the status
 * and both outputs, while start_process() returns at once with an object that owns the child and
 * sends its output to a file. That object reaps the child exactly once, either in wait() or in its
 * destructor, and a positive pid marks a child not yet reaped.
 */
#include "support/run_process.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "util/process.h"

extern char** environ;

namespace velmora::testing {

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
    util::ProcessSpec launch;
    launch.argv = {program.string()};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    for (const auto& [key, value] : env) {
        // An empty value is handed on as nullopt, not as an empty string.
        launch.environment[key] = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    util::RunOptions options;
    // A program under test that hangs fails its test instead of the whole run.
    options.timeout = std::chrono::minutes(2);
    util::RunResult run = util::run_process(std::move(launch), options);
    if (run.timed_out) throw std::runtime_error(program.string() + " did not end within two minutes");
    ProcessResult result;
    // A program without an exit code gives -1 here, and one without a signal gives 0 below.
    result.exit_status = run.status.code.value_or(-1);
    result.signal = run.status.signal.value_or(0);
    result.out = std::move(run.output);
    result.err = std::move(run.error);
    return result;
}

// Polls every 20 ms and checks at least once, even with a zero timeout. The result is empty when
// the time runs out or the child was already reaped, and -1 when a signal ended it.
std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // After reaping, the system may give the id to another process, so it is forgotten
            // before signal() or the destructor could use it.
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        usleep(20000);
    }
    return std::nullopt;
}

void BackgroundProcess::signal(int number) const {
    if (pid > 0) kill(pid, number);
}

BackgroundProcess::~BackgroundProcess() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        // Collects the killed child, which would otherwise stay as a zombie.
        waitpid(pid, nullptr, 0);
    }
}

std::unique_ptr<BackgroundProcess> start_process(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& output_file) {
    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in argv_strings, which must stay unchanged until the
    // spawn is done.
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the open: descriptor 2 then shares the file and its offset with descriptor 1,
    // so the two outputs do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Allocated before the spawn, so that a failed allocation cannot leave a running child without
    // an owner.
    auto process = std::make_unique<BackgroundProcess>();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    process->pid = pid;
    return process;
}

}  // namespace velmora::testing
