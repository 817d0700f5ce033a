#!/usr/bin/env bash
# Builds and runs the whole test suite: everything under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the tests of code that shares state between threads again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs"
ctest --test-dir build/asan -j"$jobs" --output-on-failure --timeout 300

if [ "${VELMORA_SKIP_TSAN:-0}" != "1" ]; then
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON >/dev/null
  cmake --build build/tsan -j"$jobs" --target velmora_tests
  # Death tests fork a threaded process, which ThreadSanitizer does not support.
  ctest --test-dir build/tsan -j"$jobs" --output-on-failure --timeout 300 -E 'Death'
fi
