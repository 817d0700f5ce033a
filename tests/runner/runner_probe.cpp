// The suites of the runner's own test (check_runner.cmake): a small executable run through the same
// discovery as the real one, with one suite for each way a suite can end. Every failure here is on
// purpose; this executable never runs as part of the real suite.

#include <gtest/gtest.h>

namespace {

TEST(RunnerProbePasses, Passes) { SUCCEED(); }

TEST(RunnerProbeFails, Fails) { ADD_FAILURE() << "a single case that fails, like the suites of one case"; }

TEST(RunnerProbeAllFail, First) { ADD_FAILURE() << "every case of the suite fails"; }
TEST(RunnerProbeAllFail, Second) { ADD_FAILURE() << "every case of the suite fails"; }

TEST(RunnerProbeSkips, First) { GTEST_SKIP() << "no server named"; }
TEST(RunnerProbeSkips, Second) { GTEST_SKIP() << "no server named"; }

TEST(RunnerProbeSkipsAndFails, Skips) { GTEST_SKIP() << "no server named"; }
TEST(RunnerProbeSkipsAndFails, Fails) { ADD_FAILURE() << "a failure beside a skip"; }

TEST(RunnerProbeSkipsAndPasses, Skips) { GTEST_SKIP() << "no server named"; }
TEST(RunnerProbeSkipsAndPasses, Passes) { SUCCEED(); }

}  // namespace
