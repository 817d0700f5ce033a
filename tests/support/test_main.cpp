// The entry point of the test executables. ctest runs one process per suite (tests/discover_suites.cmake)
// and has to tell a suite that only skipped (a real-server suite without its variables) from one that
// passed or failed. gtest's output cannot say it: "[  PASSED  ] 0 tests." is printed as well when every
// case failed. So the exit status says it: given --velmora_skipped_exit_code=N, a run in which nothing
// failed and no case passed answers N, which ctest's SKIP_RETURN_CODE reports as skipped. A failed case
// still answers 1, and a sanitizer's report at exit its own code, so a failure never passes for a skip.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#ifndef VELMORA_RUNNER_PROBE
#include "util/thread_handle.h"
#endif

namespace {

std::optional<int> skipped_exit_code(int argc, char** argv) {
    constexpr std::string_view flag = "--velmora_skipped_exit_code=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (!arg.starts_with(flag)) continue;
        const std::string_view digits = arg.substr(flag.size());
        int code = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
        if (error == std::errc() && end == digits.data() + digits.size() && code > 0 && code < 256) return code;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    const std::optional<int> skipped_code = skipped_exit_code(argc, argv);
    const int status = RUN_ALL_TESTS();
#ifndef VELMORA_RUNNER_PROBE
    // As the program does before it exits: the threads of closed players (a run's log reader, its sender) end
    // on their own once their child is gone; leaving before them races with the destruction of statics.
    if (!velmora::util::ThreadHandle::wait_all(std::chrono::seconds(10)))
        std::fprintf(stderr, "%d thread(s) still running at exit\n", velmora::util::ThreadHandle::live_count());
#endif
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (status == 0 && skipped_code && run.successful_test_count() == 0) return *skipped_code;
    return status;
}
