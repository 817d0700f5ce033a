#include "util/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "util/loop_guard.h"
#include "util/stop_signals.h"

extern char** environ;

namespace velmora::util {

namespace {

constexpr std::chrono::milliseconds POLL_SLICE{50};
constexpr std::size_t CHUNK = 64 * 1024;

// A descriptor closed with its holder.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string describe_errno(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

std::pair<Fd, Fd> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw ProcessError("Não foi possível criar um canal para o programa: " + describe_errno(errno) + ".");
    return {Fd(ends[0]), Fd(ends[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Wakes a poll when a stop token is requested. One per waiting thread (a pipe, the exit wait).
class StopWake {
public:
    StopWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    int fd() const { return fd_.get(); }
    void drain() const {
        std::uint64_t value = 0;
        [[maybe_unused]] auto n = ::read(fd_.get(), &value, sizeof value);
    }
    void signal() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
    }

private:
    Fd fd_;
};

enum class Waited { ready, timed_out, stopped };

// Waits until `fd` shows one of `events`, the deadline passes or `stop` is requested.
Waited wait_for_fd(int fd, short events, const Deadline& deadline, const std::stop_token& stop,
                   const StopWake& wake) {
    wake.drain();
    auto on_stop = [&wake] { wake.signal(); };
    std::optional<std::stop_callback<decltype(on_stop)>> callback;
    if (stop.stop_possible()) callback.emplace(stop, on_stop);
    while (true) {
        if (stop.stop_requested()) return Waited::stopped;
        if (deadline.passed()) return Waited::timed_out;
        std::array<pollfd, 2> fds{{{fd, events, 0}, {wake.fd(), POLLIN, 0}}};
        const int n = ::poll(fds.data(), fds.size(), deadline.poll_timeout());
        if (n < 0 && errno != EINTR) return Waited::ready;  // let the caller's read or write report it
        if (fds[1].revents) wake.drain();
        if (fds[0].revents) return Waited::ready;
    }
}

ExitStatus status_from(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return {info.si_status, std::nullopt};
    return {std::nullopt, info.si_status};
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (!changes.contains(name)) result.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) result.push_back(name + "=" + *value);
    return result;
}

std::string spawn_error(const std::string& program, int error) {
    if (error == ENOENT) return "O programa " + program + " não foi encontrado.";
    if (error == EACCES || error == EPERM) return "Sem permissão para executar o programa " + program + ".";
    return "Não foi possível iniciar o programa " + program + ": " + describe_errno(error) + ".";
}

}  // namespace

// ---- Deadline, ExitStatus ----

Deadline Deadline::after(Clock::duration length, ClockPtr clock) {
    const auto now = clock->now();
    const auto at = length >= Clock::time_point::max() - now ? Clock::time_point::max() : now + length;
    return {std::move(clock), at};
}

bool Deadline::passed() const { return clock_ && clock_->now() >= at_; }

int Deadline::poll_timeout() const {
    if (!clock_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - clock_->now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), POLL_SLICE).count());
}

std::string ExitStatus::describe() const {
    if (code) return "código de saída " + std::to_string(*code);
    if (signal) {
        const char* name = sigabbrev_np(*signal);
        return "sinal " + std::to_string(*signal) + (name ? " (" + std::string(name) + ")" : std::string());
    }
    return "fim desconhecido";
}

// ---- Process ----

// Locking: `exit_mutex` guards `status` and the reaping of the child (so the group is never signalled
// after its leader was reaped, when its number could belong to someone else). Each pipe, with its wake
// and its pending bytes, belongs to the one thread that uses it at a time.
struct Process::Impl {
    struct Pipe {
        Fd fd;
        StopWake wake;
        std::string pending;  // read but not yet returned (read_line)
        bool ended = false;
        bool skipping_line = false;  // read_line drops the rest of a line that was too long

        // Reads what the pipe has, at most `into.size()` bytes, waiting for at least one: ok with `got`,
        // end_of_stream, or what ended the wait.
        IoStatus receive(std::span<char> into, std::size_t& got, const Deadline& deadline,
                         const std::stop_token& stop) {
            while (true) {
                if (ended || !fd) return IoStatus::end_of_stream;
                const ssize_t n = ::read(fd.get(), into.data(), into.size());
                if (n > 0) {
                    got = static_cast<std::size_t>(n);
                    return IoStatus::ok;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n == 0 || errno != EAGAIN) {
                    ended = true;
                    return IoStatus::end_of_stream;
                }
                switch (wait_for_fd(fd.get(), POLLIN, deadline, stop, wake)) {
                    case Waited::ready: break;
                    case Waited::timed_out: return IoStatus::timed_out;
                    case Waited::stopped: return IoStatus::stopped;
                }
            }
        }

        // Reads what the pipe has into `pending`: ok, end_of_stream, or what ended the wait.
        IoStatus fill(const Deadline& deadline, const std::stop_token& stop) {
            char buffer[CHUNK];
            std::size_t got = 0;
            const IoStatus status = receive(buffer, got, deadline, stop);
            if (status == IoStatus::ok) pending.append(buffer, got);
            return status;
        }

        // Appends what the pipe has now, without waiting, to `sink`, keeping at most `limit` bytes in
        // it; false when more than that came.
        bool collect(std::string& sink, std::size_t limit) {
            while (fd && !ended) {
                char buffer[CHUNK];
                const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) return true;
                if (n <= 0) {
                    ended = true;
                    return true;
                }
                const auto size = static_cast<std::size_t>(n);
                if (sink.size() + size > limit) {
                    sink.append(buffer, limit - sink.size());
                    return false;
                }
                sink.append(buffer, size);
            }
            return true;
        }
    };

    std::string program;
    pid_t pid = -1;
    Pipe input, output, error;
    Fd pidfd;  // kept open until the end: waiters poll it without a lock
    StopWake exit_wake;

    std::mutex exit_mutex;
    std::optional<ExitStatus> status;

    Pipe& pipe(Stream stream) { return stream == Stream::output ? output : error; }

    // Reaps the child if it has ended; whatever it left in its group is killed first. `exit_mutex` held.
    std::optional<ExitStatus> reap_if_ended() {
        if (status) return status;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            // Reaped elsewhere (SIGCHLD ignored by someone): the status is lost, the child is gone.
            status = ExitStatus{};
            return status;
        }
        if (info.si_pid == 0) return std::nullopt;
        ::kill(-pid, SIGKILL);  // the leader is a zombie still, so the group number is still ours
        siginfo_t reaped{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &reaped, WEXITED) != 0 && errno == EINTR) {
        }
        status = status_from(info);
        return status;
    }

    // Waits (without reaping) until the child ended; false at the deadline or on a stop.
    bool wait_ended(const Deadline& deadline, const std::stop_token& stop) {
        while (true) {
            {
                std::lock_guard lock(exit_mutex);
                if (status) return true;
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                    info.si_pid != 0)
                    return true;
            }
            if (!pidfd) {
                // No process descriptor (an old kernel): look again after a slice.
                if (stop.stop_requested() || deadline.passed()) return false;
                const int slice = deadline.never() ? static_cast<int>(POLL_SLICE.count())
                                                   : std::min<int>(deadline.poll_timeout(), POLL_SLICE.count());
                std::this_thread::sleep_for(std::chrono::milliseconds(std::max(slice, 1)));
                continue;
            }
            if (wait_for_fd(pidfd.get(), POLLIN, deadline, stop, exit_wake) != Waited::ready) return false;
        }
    }
};

Process::Process(const ProcessSpec& launch) : impl_(std::make_unique<Impl>()) {
    check_not_on_session_loop("util::Process (start a child program)");
    ignore_sigpipe();
    if (launch.argv.empty() || launch.argv.front().empty())
        throw ProcessError("Nenhum programa foi indicado para iniciar.");
    impl_->program = launch.argv.front();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actions_guard(
        &actions, posix_spawn_file_actions_destroy);
    std::vector<Fd> child_ends;
    auto attach = [&](StreamMode mode, int target, Impl::Pipe& ours) {
        switch (mode) {
            case StreamMode::inherit: break;
            case StreamMode::null:
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case StreamMode::to_stdout: posix_spawn_file_actions_adddup2(&actions, 1, target); break;
            case StreamMode::pipe: {
                auto [read_end, write_end] = make_pipe();
                Fd child = target == 0 ? std::move(read_end) : std::move(write_end);
                ours.fd = target == 0 ? std::move(write_end) : std::move(read_end);
                set_nonblocking(ours.fd.get());
                posix_spawn_file_actions_adddup2(&actions, child.get(), target);
                child_ends.push_back(std::move(child));
                break;
            }
        }
    };
    if (launch.input == StreamMode::to_stdout || launch.output == StreamMode::to_stdout)
        throw ProcessError("Somente a saída de erros pode seguir a saída padrão.");
    attach(launch.input, 0, impl_->input);
    attach(launch.output, 1, impl_->output);
    attach(launch.error, 2, impl_->error);
    if (launch.output_pipe_size > 0 && impl_->output.fd)
        ::fcntl(impl_->output.fd.get(), F_SETPIPE_SZ,
                static_cast<int>(std::min<std::size_t>(launch.output_pipe_size, 1 << 30)));
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!launch.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributes_guard(&attributes,
                                                                                    posix_spawnattr_destroy);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);  // SIGPIPE above all: we ignore it, the child must not
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_strings = launch.argv;
    std::vector<char*> argv;
    for (auto& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = environment_with(launch.environment);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool search_path = impl_->program.find('/') == std::string::npos;
    const int rc = search_path ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data())
                               : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    if (rc != 0) throw ProcessError(spawn_error(impl_->program, rc));
    impl_->pid = pid;
    if (launch.niceness > 0) {
        // The spawn attributes cannot carry a niceness. The child has just executed its program and is its
        // own group's only member, so the whole group takes the value before it can start threads of its own.
        errno = 0;
        const int ours = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0)
            ::setpriority(PRIO_PGRP, static_cast<id_t>(pid), std::min(19, ours + std::min(launch.niceness, 40)));
    }
    // By system call: this C library's header declares the wrapper without C linkage.
    impl_->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

Process::~Process() {
    terminate();
}

int Process::pid() const { return impl_->pid; }

IoStatus Process::write(std::string_view data, const Deadline& deadline, std::stop_token stop) {
    Impl::Pipe& pipe = impl_->input;
    if (!pipe.fd) return IoStatus::broken_pipe;
    while (!data.empty()) {
        const ssize_t n = ::write(pipe.fd.get(), data.data(), std::min(data.size(), CHUNK));
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return IoStatus::broken_pipe;
        switch (wait_for_fd(pipe.fd.get(), POLLOUT, deadline, stop, pipe.wake)) {
            case Waited::ready: break;
            case Waited::timed_out: return IoStatus::timed_out;
            case Waited::stopped: return IoStatus::stopped;
        }
    }
    return IoStatus::ok;
}

void Process::close_input() { impl_->input.fd.reset(); }

ReadResult Process::read(Stream stream, std::span<char> buffer, const Deadline& deadline, std::stop_token stop) {
    Impl::Pipe& pipe = impl_->pipe(stream);
    if (buffer.empty()) return {IoStatus::ok, 0};
    if (pipe.pending.empty()) {
        // Straight into the caller's buffer: a reader of large chunks costs one copy and one call each.
        std::size_t got = 0;
        const IoStatus status = pipe.receive(buffer, got, deadline, stop);
        return {status, status == IoStatus::ok ? got : 0};
    }
    const std::size_t size = std::min(buffer.size(), pipe.pending.size());
    std::memcpy(buffer.data(), pipe.pending.data(), size);
    pipe.pending.erase(0, size);
    return {IoStatus::ok, size};
}

IoStatus Process::read_line(Stream stream, std::string& line, const Deadline& deadline, std::stop_token stop,
                            std::size_t max_length) {
    Impl::Pipe& pipe = impl_->pipe(stream);
    while (true) {
        const std::size_t feed = pipe.pending.find('\n');
        if (pipe.skipping_line) {
            // The rest of a line that was too long.
            pipe.pending.erase(0, feed == std::string::npos ? std::string::npos : feed + 1);
            pipe.skipping_line = feed == std::string::npos;
            if (!pipe.skipping_line) continue;
        } else if (feed != std::string::npos) {
            if (feed > max_length) {
                pipe.pending.erase(0, feed + 1);
                return IoStatus::line_too_long;
            }
            line.assign(pipe.pending, 0, feed);
            pipe.pending.erase(0, feed + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return IoStatus::ok;
        } else if (pipe.pending.size() > max_length) {
            pipe.pending.clear();
            pipe.skipping_line = true;
            return IoStatus::line_too_long;
        }
        const IoStatus status = pipe.fill(deadline, stop);
        if (status == IoStatus::end_of_stream) {
            pipe.skipping_line = false;
            if (pipe.pending.empty()) return status;
            line = std::exchange(pipe.pending, {});
            return IoStatus::ok;
        }
        if (status != IoStatus::ok) return status;
    }
}

std::optional<ExitStatus> Process::try_wait() {
    std::lock_guard lock(impl_->exit_mutex);
    return impl_->reap_if_ended();
}

std::optional<ExitStatus> Process::wait(const Deadline& deadline, std::stop_token stop) {
    check_not_on_session_loop("util::Process::wait");
    if (!impl_->wait_ended(deadline, stop)) return std::nullopt;
    return try_wait();
}

ExitStatus Process::terminate(std::chrono::milliseconds grace) {
    check_not_on_session_loop("util::Process::terminate");
    std::lock_guard lock(impl_->exit_mutex);
    if (auto done = impl_->reap_if_ended()) return *done;
    ::kill(-impl_->pid, SIGTERM);
    const auto until = Deadline::after(grace);
    while (!impl_->reap_if_ended()) {
        if (until.passed()) {
            ::kill(-impl_->pid, SIGKILL);
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED) != 0 && errno == EINTR) {
            }
            impl_->status = status_from(info);
            break;
        }
        if (impl_->pidfd) {
            pollfd fd{impl_->pidfd.get(), POLLIN, 0};
            ::poll(&fd, 1, until.poll_timeout());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return *impl_->status;
}

// ---- One-shot runs ----

// One thread serves the input, both outputs and the exit together, so nothing can block on a full pipe.
struct RunLoop {
    static RunResult run(ProcessSpec launch, const RunOptions& options, std::stop_token stop) {
        launch.input = options.input ? StreamMode::pipe : StreamMode::null;
        // Counted from before the start: the time-out bounds the whole run, and whatever the child does
        // first (even tell its pid) happens inside it.
        const Deadline deadline =
            options.timeout ? Deadline::after(*options.timeout, options.clock ? options.clock : steady_clock())
                            : Deadline{};
        Process process(launch);
        Process::Impl& child = *process.impl_;
        std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
        if (input.empty()) child.input.fd.reset();

        StopWake wake;
        auto on_stop = [&wake] { wake.signal(); };
        std::optional<std::stop_callback<decltype(on_stop)>> callback;
        if (stop.stop_possible()) callback.emplace(stop, on_stop);

        RunResult result;
        bool exited = false;
        while (!exited) {
            if (stop.stop_requested()) {
                result.stopped = true;
                break;
            }
            if (deadline.passed()) {
                result.timed_out = true;
                break;
            }
            std::array<pollfd, 5> fds{{
                {child.input.fd.get(), POLLOUT, 0},
                {child.output.ended ? -1 : child.output.fd.get(), POLLIN, 0},
                {child.error.ended ? -1 : child.error.fd.get(), POLLIN, 0},
                {child.pidfd.get(), POLLIN, 0},
                {wake.fd(), POLLIN, 0},
            }};
            int timeout = deadline.poll_timeout();
            if (!child.pidfd) timeout = timeout < 0 ? static_cast<int>(POLL_SLICE.count()) : timeout;
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
            if (fds[4].revents) wake.drain();
            if (fds[0].revents) {
                const ssize_t n = ::write(child.input.fd.get(), input.data(), std::min(input.size(), CHUNK));
                if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
                // All written, or the child closed its input: it reads the end of its input either way.
                if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) child.input.fd.reset();
            }
            if ((fds[1].revents && !child.output.collect(result.output, options.output_limit)) ||
                (fds[2].revents && !child.error.collect(result.error, options.output_limit))) {
                result.output_exceeded = true;
                break;
            }
            if (fds[3].revents || !child.pidfd) {
                std::lock_guard lock(child.exit_mutex);
                exited = child.reap_if_ended().has_value();
            }
        }
        result.status = process.terminate(options.kill_grace);
        // The group is gone: what it wrote is all in the pipes now.
        if (!result.output_exceeded) {
            result.output_exceeded = !child.output.collect(result.output, options.output_limit) ||
                                     !child.error.collect(result.error, options.output_limit);
        }
        return result;
    }
};

RunResult run_process(ProcessSpec launch, const RunOptions& options, std::stop_token stop) {
    return RunLoop::run(std::move(launch), options, std::move(stop));
}

}  // namespace velmora::util
