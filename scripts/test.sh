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

# The ThreadSanitizer build runs at low priority while the first pass's tests run: those mostly wait on
# real time (audio pacing, servers), so the compiler takes the idle processor time without slowing them.
tsan_build=
if [ "${VELMORA_SKIP_TSAN:-0}" != "1" ]; then
  velmora_configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON
  mkdir -p build/tsan
  # Its own process group, so that leaving early stops the compilers too.
  setsid -w nice -n 15 cmake --build build/tsan -j"$VELMORA_JOBS" --target velmora_tests >build/tsan/build.log 2>&1 &
  tsan_build=$!
  trap 'kill -- "-$tsan_build" 2>/dev/null || true' EXIT
fi

ctest --test-dir build/asan -j"$VELMORA_JOBS" --output-on-failure --timeout 300

if [ -n "$tsan_build" ]; then
  if ! wait "$tsan_build"; then
    tail -n 200 build/tsan/build.log
    echo "A compilação com ThreadSanitizer falhou." >&2
    exit 1
  fi
  trap - EXIT
  ctest --test-dir build/tsan -j"$VELMORA_JOBS" --output-on-failure --timeout 300 -L '^tsan$'
fi
