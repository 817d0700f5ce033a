#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/mman.h>

#include "logging/crash_handler.h"
#include "support/temp_dir.h"
#include "util/process.h"
#include "util/text.h"
#include "util/thread.h"
#include "util/thread_handle.h"

namespace {

using ::testing::HasSubstr;
using velmora::testing::read_file;
using velmora::testing::TempDir;

// A write to a page nobody may touch: a real fault, which no sanitizer intercepts before the kernel.
[[gnu::noinline]] void deliberate_crash_writing_a_forbidden_page() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// Recursion until the thread's own stack is gone: the report needs the alternate signal stack.
[[gnu::noinline]] int deliberate_crash_exhausting_the_stack(int depth) {
    volatile char frame[1024];
    frame[static_cast<unsigned>(depth) % sizeof frame] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return deliberate_crash_exhausting_the_stack(depth + 1) + frame[0];
}

// The report of a thread that died of a stack overflow is written on its alternate signal stack.
TEST(CrashDump, EveryThreadTheProgramStartsHasADeepAlternateSignalStack) {
    auto stack_size = [] {
        stack_t current{};
        ::sigaltstack(nullptr, &current);
        return (current.ss_flags & SS_DISABLE) ? std::size_t{0} : current.ss_size;
    };
    std::size_t seen = 0;
    velmora::util::start_thread("VelmoraBotCommand-pilha", [&](std::stop_token) { seen = stack_size(); }).join();
    EXPECT_EQ(seen, velmora::logging::AlternateSignalStack::SIZE);
    std::atomic<std::size_t> seen_by_handle{0};
    auto handle = velmora::util::ThreadHandle::start("VelmoraBotProfile-pilha", [&] { seen_by_handle = stack_size(); });
    ASSERT_TRUE(handle->wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(seen_by_handle.load(), velmora::logging::AlternateSignalStack::SIZE);
}

// The crashing side: a copy of this test binary, started by the test below, which tells it through its
// environment how to crash and where the report goes.
TEST(CrashDumpChild, CrashesInANamedThread) {
    const char* log = std::getenv("VELMORA_CRASH_LOG");
    const char* how = std::getenv("VELMORA_CRASH_HOW");
    if (!log || !how) GTEST_SKIP() << "runs only as the child of CrashDump.TheCrashingNamedThreadsTraceReachesTheLog";
    velmora::logging::install_crash_dump(log);
    const std::string kind = how;
    velmora::util::start_thread("VelmoraBotProfile-falha", [kind](std::stop_token) {
        if (kind == "page") deliberate_crash_writing_a_forbidden_page();
        if (kind == "stack") deliberate_crash_exhausting_the_stack(1);
    }).join();
    FAIL() << "the thread did not crash";
}

TEST(CrashDump, TheCrashingNamedThreadsTraceReachesTheLog) {
    struct Case {
        const char* how;
        const char* function;
        bool shallow;  // the 64 frames reported reach the thread's start
    };
    const Case cases[] = {
        {"page", "deliberate_crash_writing_a_forbidden_page", true},
        {"stack", "deliberate_crash_exhausting_the_stack", false},
    };
    // Resolving names allocates inside the handler on purpose (best effort, after the raw frames); the
    // thread sanitizer would report that instead of letting the process die of its signal. Its other
    // options of this run are not passed on: some slow the resolution down a hundredfold.
    const std::string tsan_options = "report_signal_unsafe=0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        TempDir dir;
        const auto path = dir / "velmora-bot.log";
        const velmora::util::RunResult child = velmora::util::run_process(
            {.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=CrashDumpChild.CrashesInANamedThread"},
             .environment = {{"VELMORA_CRASH_LOG", path.string()},
                             {"VELMORA_CRASH_HOW", c.how},
                             {"TSAN_OPTIONS", tsan_options}}},
            {.timeout = std::chrono::minutes(2)});
        EXPECT_EQ(child.status.signal, SIGSEGV) << child.status.describe() << "\n" << child.output << child.error;
        ASSERT_TRUE(std::filesystem::exists(path)) << child.output << child.error;
        const std::string text = read_file(path);
        const auto lines = velmora::util::split_lines(text);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex(R"(Fatal signal 11 \(Segmentation fault\) in thread VelmoraBotProfile-falha \(tid \d+\))")))
            << lines[0];
        EXPECT_THAT(text, HasSubstr("Fault address: 0x"));

        // The raw frames, then the same frames with names, both starting at the faulting function.
        const auto raw = std::find(lines.begin(), lines.end(), "Frames (most recent call first):");
        const auto named = std::find(lines.begin(), lines.end(), "Stack trace with names:");
        ASSERT_NE(raw, lines.end()) << text;
        ASSERT_NE(named, lines.end()) << text;
        EXPECT_GE(named - raw - 1, 3) << text;
        ASSERT_NE(named + 1, lines.end()) << text;
        EXPECT_THAT(*(named + 1), HasSubstr(c.function)) << text;
        EXPECT_THAT(*(named + 1), HasSubstr("crash_dump_test.cpp")) << text;
        if (c.shallow) {
            EXPECT_THAT(text, HasSubstr("velmora::util::run_named")) << "the frames reach the thread's start";
        }
    }
}

}  // namespace
