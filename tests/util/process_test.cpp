/*
 * Runs real child programs, largely small shell scripts, and checks how they start, exchange data
 * and end. Some tests use `run_process`, which takes a child to its end and hands back status and
 * outputs together; others hold a `Process` and read, write, wait and terminate step by step.
 * Waits that should succeed get a generous 10 s of real time, while those that must run out use a
 * manual clock or a stop token. Synchronisation comes from what the child itself shows, such as a
 * printed line or a file it wrote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <stop_token>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/gate.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/process.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmora::testing::eventually;
using velmora::testing::process_gone;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::util::Deadline;
using velmora::util::ExitStatus;
using velmora::util::IoStatus;
using velmora::util::ManualClock;
using velmora::util::Process;
using velmora::util::ProcessError;
using velmora::util::ProcessSpec;
using velmora::util::run_process;
using velmora::util::RunOptions;
using velmora::util::RunResult;
using velmora::util::Stream;
using velmora::util::StreamMode;

namespace {

ProcessSpec shell(const std::string& script) { return {.argv = {"/bin/sh", "-c", script}}; }

// The number a file holds once a child wrote it (a grandchild's pid).
int wait_for_number(const std::filesystem::path& file) {
    // Stays 0 if no complete number turns up, so the caller has to check for a positive value
    // before using it as a pid.
    int value = 0;
    eventually([&] {
        std::string text = std::filesystem::exists(file) ? read_file(file) : "";
        // The shell creates the file before echo fills it. Waiting for the line feed keeps an
        // empty file away from `stoi`, which would throw, and a partly written pid from being
        // taken as whole.
        if (text.empty() || text.back() != '\n') return false;
        value = std::stoi(text);
        return true;
    });
    return value;
}

}  // namespace

TEST(Process, ExitCodeAndSignalAreReportedApartWithBothOutputs) {
    struct Case {
        std::string script;
        ExitStatus status;
        std::string output, error;
    };
    // Code and signal exclude each other: one is set, the other is nullopt. `$$` is the shell's
    // own pid, so in the last two cases the shell itself dies by the signal, and "antes", written
    // before it, must still be collected.
    const Case cases[] = {
        {"echo saída; echo erro >&2; exit 3", {3, std::nullopt}, "saída\n", "erro\n"},
        {"exit 0", {0, std::nullopt}, "", ""},
        {"echo antes; kill -TERM $$", {std::nullopt, SIGTERM}, "antes\n", ""},
        {"kill -KILL $$", {std::nullopt, SIGKILL}, "", ""},
    };
    for (const auto& c : cases) {
        const RunResult result = run_process(shell(c.script));
        EXPECT_EQ(result.status, c.status) << c.script << ": " << result.status.describe();
        EXPECT_EQ(result.output, c.output) << c.script;
        EXPECT_EQ(result.error, c.error) << c.script;
        EXPECT_TRUE(result.finished()) << c.script;
    }
    EXPECT_EQ((ExitStatus{3, std::nullopt}.describe()), "código de saída 3");
    EXPECT_EQ((ExitStatus{std::nullopt, SIGKILL}.describe()), "sinal 9 (KILL)");
    EXPECT_TRUE(run_process({.argv = {"true"}}).ok()) << "a bare name is looked up in PATH";
}

TEST(Process, AChildThatCannotStartIsAClearError) {
    TempDir dir;
    // The file exists, but mode 0644 has no execute bit, so this case must be told apart from a
    // missing program.
    velmora::testing::write_file(dir / "sem-permissao", "#!/bin/sh\n");
    ::chmod((dir / "sem-permissao").c_str(), 0644);
    const std::pair<std::string, std::string> cases[] = {
        {"/nao/existe/programa", "O programa /nao/existe/programa não foi encontrado."},
        {"velmora-programa-que-nao-existe", "O programa velmora-programa-que-nao-existe não foi encontrado."},
        {(dir / "sem-permissao").string(), "Sem permissão para executar o programa " + (dir / "sem-permissao").string() + "."},
        {"", "Nenhum programa foi indicado para iniciar."},
    };
    for (const auto& [program, message] : cases) {
        try {
            // The failure has to come out of the constructor; getting past this line already
            // counts as a started child.
            Process child({.argv = {program}});
            ADD_FAILURE() << program << " started";
        } catch (const ProcessError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(Process, DeadlineOrStopEndsTheWholeGroup) {
    for (const bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop token" : "deadline");
        TempDir dir;
        auto clock = std::make_shared<ManualClock>();
        std::stop_source stop;
        auto pending = std::async(std::launch::async, [&] {
            // The grandchild writes nothing and would outlive its parent if only the parent were killed.
            return run_process(shell("sleep 60 & echo $! > " + (dir / "neto").string() + "; wait"),
                               {.timeout = 30s, .clock = clock}, stop.get_token());
        });
        // The pid file also shows that the grandchild exists. Ending the run before that would
        // prove nothing about the group.
        const int grandchild = wait_for_number(dir / "neto");
        ASSERT_GT(grandchild, 0);
        EXPECT_FALSE(process_gone(grandchild));
        if (by_stop)
            stop.request_stop();
        else
            clock->advance(30s);
        const RunResult result = pending.get();
        EXPECT_EQ(result.timed_out, !by_stop);
        EXPECT_EQ(result.stopped, by_stop);
        EXPECT_EQ(result.status.signal, SIGTERM);
        EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << "the grandchild outlived its group";
    }
}

TEST(Process, AChildThatIgnoresTerminationIsKilled) {
    Process child({.argv = {"/bin/sh", "-c", "trap '' TERM; echo pronto; sleep 60"}, .error = StreamMode::null});
    std::string line;
    // Reading "pronto" proves the trap is in place; a SIGTERM sent earlier could still end the
    // shell and hide the step to SIGKILL.
    ASSERT_EQ(child.read_line(Stream::output, line, Deadline::after(10s)), IoStatus::ok);
    ASSERT_EQ(line, "pronto");
    EXPECT_EQ(child.terminate(100ms).signal, SIGKILL);
    EXPECT_TRUE(process_gone(child.pid()));
    EXPECT_EQ(child.terminate().signal, SIGKILL) << "terminate again gives the same status";
}

TEST(Process, LargeInputAndOutputOnBothStreamsDoNotBlock) {
    // 3 MiB is far more than a pipe holds by default. `cat` stops reading once its output pipe is
    // full, so input must be fed and output drained in turn, or both sides would wait for each
    // other forever. The repeating alphabet makes lost or reordered pieces visible.
    std::string input(3 << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
    const RunResult echoed = run_process({.argv = {"cat"}}, {.input = input});
    EXPECT_TRUE(echoed.ok()) << echoed.status.describe();
    EXPECT_EQ(echoed.output.size(), input.size());
    // Compared as a bool so that a failure does not print megabytes of text.
    EXPECT_TRUE(echoed.output == input);

    // The output is 2000000 zero bytes plus the four of "fim" and its line feed, hence 2000004.
    // The shell reaches "fim" only if the error stream is drained too.
    const RunResult both = run_process(shell("head -c 2000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo fim"));
    EXPECT_TRUE(both.ok());
    EXPECT_EQ(both.output.size(), 2000004u);
    EXPECT_EQ(both.error.size(), 3000000u);

    // The child's own pipe to a reader that stops early: SIGPIPE is the child's default again, so
    // `yes` ends quietly instead of complaining about a broken pipe.
    const RunResult piped = run_process(shell("yes | head -c 3"));
    EXPECT_EQ(piped.output, "y\ny");
    EXPECT_EQ(piped.error, "");
}

TEST(Process, OutputBeyondTheLimitEndsTheChild) {
    // `yes` never ends by itself, so only the limit can finish this run; the output is cut at
    // exactly 100000 bytes and the child ends by a signal.
    const RunResult result = run_process({.argv = {"yes"}}, {.output_limit = 100000});
    EXPECT_TRUE(result.output_exceeded);
    EXPECT_FALSE(result.finished());
    EXPECT_EQ(result.output.size(), 100000u);
    EXPECT_TRUE(result.status.signaled());
}

TEST(Process, EnvironmentChangesAndWorkingDirectory) {
    TempDir dir;
    // `${HOME-sem casa}` falls back only when HOME is unset, not when it is empty, so it shows
    // that nullopt removes the variable.
    ProcessSpec launch = shell("echo \"$VELMORA_TESTE|${HOME-sem casa}|$(pwd)\"");
    launch.environment = {{"VELMORA_TESTE", "valor com espaço"}, {"HOME", std::nullopt}};
    launch.working_directory = dir.path();
    const RunResult result = run_process(launch);
    EXPECT_EQ(result.output,
              "valor com espaço|sem casa|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, LongLivedChildAnswersLineByLine) {
    Process worker({.argv = {"cat"}, .input = StreamMode::pipe, .error = StreamMode::inherit});
    std::string line;
    // In the second exchange one write brings two lines: the first read must leave "b" for the
    // next one, and the carriage return before the line feed is dropped.
    const std::pair<std::string, std::vector<std::string>> exchanges[] = {
        {"ping\n", {"ping"}},
        {"a\r\nb\n", {"a", "b"}},
        {"{\"pedido\": 1}\n", {"{\"pedido\": 1}"}},
    };
    for (const auto& [request, answers] : exchanges) {
        ASSERT_EQ(worker.write(request), IoStatus::ok);
        for (const auto& answer : answers) {
            ASSERT_EQ(worker.read_line(Stream::output, line, Deadline::after(10s)), IoStatus::ok);
            EXPECT_EQ(line, answer);
        }
    }
    // Nothing to read: a deadline on a manual clock, then a stop from another thread end the wait.
    auto clock = std::make_shared<ManualClock>();
    // Fixed before the reader starts, so advancing 5 s reaches it whether or not that thread is
    // already waiting.
    const Deadline deadline = Deadline::after(5s, clock);
    auto waited = std::async(std::launch::async, [&] {
        std::string nothing;
        return worker.read_line(Stream::output, nothing, deadline);
    });
    clock->advance(5s);
    EXPECT_EQ(waited.get(), IoStatus::timed_out);
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] {
        std::string nothing;
        return worker.read_line(Stream::output, nothing, {}, stop.get_token());
    });
    stop.request_stop();
    EXPECT_EQ(stopped.get(), IoStatus::stopped);

    std::string long_line(100, 'x');
    long_line += "\nfim";
    ASSERT_EQ(worker.write(long_line), IoStatus::ok);
    // The line of 100 characters exceeds the limit of 10. It is discarded whole, as the next read
    // gives "fim" and not the rest of the x's.
    EXPECT_EQ(worker.read_line(Stream::output, line, Deadline::after(10s), {}, 10), IoStatus::line_too_long);
    // "fim" was sent without a line feed, so it counts as a line only at the end of the stream.
    // Closing the input makes `cat` exit, which brings that end about.
    worker.close_input();
    ASSERT_EQ(worker.read_line(Stream::output, line, Deadline::after(10s)), IoStatus::ok);
    EXPECT_EQ(line, "fim") << "the last line may lack its line feed";
    EXPECT_EQ(worker.read_line(Stream::output, line, Deadline::after(10s)), IoStatus::end_of_stream);
    EXPECT_EQ(worker.wait(Deadline::after(10s)), (ExitStatus{0, std::nullopt}));
}

TEST(Process, WritingToAChildThatClosedItsInputIsAnErrorValue) {
    Process child({.argv = {"true"}, .input = StreamMode::pipe});
    // Once the child has exited, nobody holds the reading end, so the write cannot succeed by
    // landing in the pipe's buffer. The SIGPIPE this can raise must not end the test process
    // either.
    ASSERT_TRUE(child.wait(Deadline::after(10s)).has_value());
    EXPECT_EQ(child.write(std::string(1 << 20, 'x'), Deadline::after(10s)), IoStatus::broken_pipe);
}

TEST(Process, AChildNeverOutlivesItsOwner) {
    int pid = 0;
    {
        Process child({.argv = {"sleep", "60"}});
        pid = child.pid();
        EXPECT_FALSE(child.try_wait().has_value());
        EXPECT_FALSE(process_gone(pid));
    }
    // Checked at once, without polling: the destructor must have ended the child before it
    // returns.
    EXPECT_TRUE(process_gone(pid));
}

TEST(Process, ChildRunsAtTheAskedNicenessAndWritesIntoTheAskedPipe) {
    struct Case {
        int niceness;
        std::size_t pipe_size;
    };
    // -1 is a valid niceness as well as the error answer of `getpriority`, so only errno, cleared
    // first, tells them apart.
    errno = 0;
    const int ours = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // The niceness adds to the test's own and is held between no change and 19: starting from 0, 7
    // gives 7, 50 gives 19 and -5 gives 0. A pipe size of 0 skips the size check.
    const Case cases[] = {{0, 0}, {7, 256 * 1024}, {50, 1024 * 1024}, {-5, 0}};
    for (const auto& c : cases) {
        Process child({.argv = {"cat"},
                       .input = StreamMode::pipe,
                       .error = StreamMode::inherit,
                       .niceness = c.niceness,
                       .output_pipe_size = c.pipe_size});
        const std::string proc = "/proc/" + std::to_string(child.pid());
        const std::string stat = read_file(proc + "/stat");
        // The program name in parentheses may itself hold spaces or parentheses, so splitting
        // starts after the last one, at field 3.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // The empty body is enough: the loop stops with field 19, the niceness, left in `field`.
        for (int index = 3; index <= 19 && fields >> field; ++index) {
        }
        EXPECT_EQ(std::stoi(field), std::min(19, ours + std::max(0, c.niceness))) << "niceness " << c.niceness;

        if (c.pipe_size > 0) {
            // Opening the child's descriptor 1 through /proc reaches the same pipe. The kernel may
            // round the size up, so the check asks for at least the requested size.
            const int output = open((proc + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(output, 0);
            EXPECT_GE(fcntl(output, F_GETPIPE_SZ), static_cast<int>(c.pipe_size));
            close(output);
        }
        // `cat` lives until its input closes, which kept its /proc entries readable up to here.
        child.close_input();
        EXPECT_EQ(child.wait(Deadline::after(10s)), (ExitStatus{0, std::nullopt}));
    }
}
