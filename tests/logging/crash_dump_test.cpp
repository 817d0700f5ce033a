#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <sys/mman.h>

#include "logging/crash_handler.h"
#include "support/temp_dir.h"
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

TEST(CrashDump, TheCrashingNamedThreadsTraceReachesTheLog) {
    struct Case {
        const char* function;
        void (*crash)();
        bool shallow;  // the 64 frames reported reach the thread's start
    };
    const Case cases[] = {
        {"deliberate_crash_writing_a_forbidden_page", [] { deliberate_crash_writing_a_forbidden_page(); }, true},
        {"deliberate_crash_exhausting_the_stack", [] { deliberate_crash_exhausting_the_stack(1); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        TempDir dir;
        const auto path = dir / "velmora-bot.log";
        EXPECT_EXIT(
            {
                velmora::logging::install_crash_dump(path);
                velmora::util::start_thread("VelmoraBotProfile-falha", [&](std::stop_token) { c.crash(); }).join();
            },
            ::testing::KilledBySignal(SIGSEGV), "");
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
