#!/usr/bin/env bash
# Builds and runs the whole test suite: everything under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the suites that share state between threads (label `tsan`, see tests/CMakeLists.txt) again under
# ThreadSanitizer. VELMORA_SKIP_TSAN=1 skips the second pass.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
. scripts/common.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

velmora_configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
cmake --build build/asan -j"$VELMORA_JOBS"
ctest --test-dir build/asan -j"$VELMORA_JOBS" --output-on-failure --timeout 300

if [ "${VELMORA_SKIP_TSAN:-0}" != "1" ]; then
  velmora_configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON
  cmake --build build/tsan -j"$VELMORA_JOBS" --target velmora_tests
  ctest --test-dir build/tsan -j"$VELMORA_JOBS" --output-on-failure --timeout 300 -L '^tsan$'
fi
