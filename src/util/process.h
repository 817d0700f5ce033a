#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace velmora::util {

// Every child program of the process (FFmpeg, the media extractor, the token provider) is started here.
//
// - The command line is an argument vector, never a shell string. argv[0] is a path, or a bare name that
//   is looked up in PATH.
// - The child runs in its own process group, with default signal dispositions and an empty signal mask,
//   and inherits no descriptor of ours but the three standard streams it is given (our pipe ends are
//   close-on-exec, and everything from 3 up is closed in the child).
// - Ending a child ends its whole group: SIGTERM, then SIGKILL after a short grace, then the child is
//   reaped. When the child ends by itself, whatever it left running in its group is killed as it is
//   reaped. A `Process` never outlives its owner's object: its destructor ends the group and reaps.
// - SIGPIPE is ignored process-wide (done on the first start): a child that closed its input shows as
//   `IoStatus::broken_pipe`, never as our death.

// How a standard stream of the child is connected.
enum class StreamMode {
    null,       // /dev/null
    inherit,    // our own stream
    pipe,       // a pipe to us
    to_stdout,  // stderr only: the same destination as stdout
};

struct ProcessSpec {
    std::vector<std::string> argv;
    // Changes to our environment: a value sets the variable, no value removes it.
    std::map<std::string, std::optional<std::string>> environment = {};
    std::filesystem::path working_directory = {};  // empty: ours
    StreamMode input = StreamMode::null;
    StreamMode output = StreamMode::pipe;
    StreamMode error = StreamMode::pipe;
    // Added to our niceness for the child and everything in its group (capped at 19), so that a busy child
    // never takes the processor from our own threads; 0 or less leaves it as ours (lowering needs privileges).
    int niceness = 0;
    // Bytes the output pipe should hold (0: the system's default). A larger pipe lets its reader take big
    // chunks and wake seldom; when the system refuses the size, the default stays.
    std::size_t output_pipe_size = 0;
};

// How a child ended: with an exit code, or killed by a signal.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool exited() const { return code.has_value(); }
    bool signaled() const { return signal.has_value(); }
    bool success() const { return code == 0; }
    // "código de saída 3", "sinal 9 (KILL)".
    std::string describe() const;
    bool operator==(const ExitStatus&) const = default;
};

// A child could not be started. The message is a complete Portuguese sentence.
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A moment on a clock after which a wait gives up; the default one never comes.
class Deadline {
public:
    Deadline() = default;
    Deadline(ClockPtr clock, Clock::time_point at) : clock_(std::move(clock)), at_(at) {}
    static Deadline after(Clock::duration length, ClockPtr clock = steady_clock());

    bool never() const { return !clock_; }
    bool passed() const;
    // Milliseconds for one poll: -1 without a deadline, else what remains but at most a short slice, so
    // that a manual clock moved by a test is noticed.
    int poll_timeout() const;

private:
    ClockPtr clock_;
    Clock::time_point at_{};
};

enum class IoStatus {
    ok,
    end_of_stream,  // the child closed its end (reads)
    broken_pipe,    // the child closed its input (writes)
    timed_out,
    stopped,        // the stop token was requested
    line_too_long,  // read_line: no line feed within the limit (the partial line is dropped)
};

struct ReadResult {
    IoStatus status = IoStatus::ok;
    std::size_t size = 0;  // bytes read when ok
};

enum class Stream { output, error };

// A running child with streaming pipes, for long-lived children (a worker answering line by line on
// stdin/stdout, a decoder whose stdout is read block by block while a feeder writes its stdin).
//
// Threads: each pipe may be used by one thread at a time (say, a feeder on the input, a reader on the
// output, a logger on the error stream); `pid`, `try_wait`, `wait` and `terminate` may be called from any
// thread. The owner ends the threads that use the pipes before it destroys the `Process`. Waits end at
// their deadline or as soon as their stop token is requested, and `terminate` makes blocked reads see
// the end of the stream.
class Process {
public:
    static constexpr std::chrono::milliseconds DEFAULT_KILL_GRACE{500};

    // Starts the child; ProcessError when it cannot be started (a missing executable, for one).
    explicit Process(const ProcessSpec& launch);
    ~Process();  // terminate(), then our pipe ends are closed
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const;

    // Writes all of `data` to the child's input.
    IoStatus write(std::string_view data, const Deadline& deadline = {}, std::stop_token stop = {});
    // Closes our end of the child's input: the child reads the end of its input.
    void close_input();
    // Reads at least one byte and at most `buffer.size()` of a stream, waiting for them.
    ReadResult read(Stream stream, std::span<char> buffer, const Deadline& deadline = {},
                    std::stop_token stop = {});
    // Reads one line, without its line feed (and a carriage return before it). The last line of a
    // stream may lack its line feed.
    IoStatus read_line(Stream stream, std::string& line, const Deadline& deadline = {}, std::stop_token stop = {},
                       std::size_t max_length = 1 << 20);

    // The exit status once the child ended (it is reaped then), nothing while it runs.
    std::optional<ExitStatus> try_wait();
    // Waits for the child to end; nothing at the deadline or on a stop request.
    std::optional<ExitStatus> wait(const Deadline& deadline = {}, std::stop_token stop = {});
    // Ends the child's process group: SIGTERM, SIGKILL to what is left after `grace` (real time: how
    // long a child gets to end cleanly is no matter of the program's clock), then reaps. Returns the
    // child's status; once the child has ended, returns it again at once.
    ExitStatus terminate(std::chrono::milliseconds grace = DEFAULT_KILL_GRACE);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend struct RunLoop;
};

// A one-shot run of a child to its end.
struct RunOptions {
    // Written to the child's input, which is then closed; without it the input is /dev/null.
    std::optional<std::string> input = std::nullopt;
    // Time allowed for the whole run, measured on `clock`; the group is ended when it passes.
    std::optional<Clock::duration> timeout = std::nullopt;
    ClockPtr clock = steady_clock();
    // Bytes kept of each output stream; a child that writes more is ended (`output_exceeded`).
    std::size_t output_limit = 16 << 20;
    std::chrono::milliseconds kill_grace = Process::DEFAULT_KILL_GRACE;
};

struct RunResult {
    ExitStatus status;
    std::string output;
    std::string error;  // empty when the launch sends stderr elsewhere
    bool timed_out = false;
    bool stopped = false;
    bool output_exceeded = false;

    // The child ran to its own end (it was not ended by us).
    bool finished() const { return !timed_out && !stopped && !output_exceeded; }
    bool ok() const { return finished() && status.success(); }
};

// Runs `launch` to its end, collecting its output and error streams (the launch's modes for those two are
// honoured; piped ones are collected). A stop request ends the child's group at once (`stopped`).
// ProcessError when it cannot be started.
RunResult run_process(ProcessSpec launch, const RunOptions& options = {}, std::stop_token stop = {});

}  // namespace velmora::util
