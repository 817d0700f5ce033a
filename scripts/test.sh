#!/usr/bin/env bash
# Builds and runs the whole test suite: everything under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the suites that share state between threads (label `tsan`, see tests/CMakeLists.txt) again under
# ThreadSanitizer. VELMORA_SKIP_TSAN=1 skips the second pass. A failure in one pass does not stop the
# other: the script says what failed and exits non-zero at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
. scripts/common.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

failures=()
# Suites whose work all runs on the test's own thread (and the death tests): nothing in them waits on real
# time, so they may share the processor with a compiler.
quiet_labels='^(single_threaded|death)$'
# The suites with threads spend most of their time waiting (real time, FFmpeg, the browser): at one suite per
# core they kept the processor half idle, so two run per core.
VELMORA_TEST_JOBS=${VELMORA_TEST_JOBS:-$((VELMORA_JOBS * 2))}
run_ctest() {
  local name=$1 jobs=$2
  shift 2
  ctest --output-on-failure --timeout 300 -j"$jobs" "$@" || failures+=("$name")
}

# Each phase says how long it took.
step=$SECONDS
phase() { echo "== $1: $((SECONDS - step)) s"; step=$SECONDS; }

asan_built=1
velmora_configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
cmake --build build/asan -j"$VELMORA_JOBS" || { asan_built=; failures+=("compilação com AddressSanitizer"); }
phase "Compilação com AddressSanitizer"

tsan_build=
if [ "${VELMORA_SKIP_TSAN:-0}" != "1" ]; then
  velmora_configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON
  mkdir -p build/tsan
  # At low priority, in its own process group (so that leaving early stops the compilers too), while the
  # first pass runs only its single-threaded suites.
  setsid -w nice -n 15 cmake --build build/tsan -j"$VELMORA_JOBS" --target velmora_tests >build/tsan/build.log 2>&1 &
  tsan_build=$!
  trap 'kill -- "-$tsan_build" 2>/dev/null || true' EXIT
fi

if [ -n "$asan_built" ]; then
  echo "== AddressSanitizer: suites de uma thread =="
  run_ctest "AddressSanitizer (uma thread)" "$VELMORA_JOBS" --test-dir build/asan -L "$quiet_labels"
  phase "Suites de uma thread"
fi

tsan_built=
if [ -n "$tsan_build" ]; then
  if wait "$tsan_build"; then
    tsan_built=1
  else
    tail -n 200 build/tsan/build.log
    echo "A compilação com ThreadSanitizer falhou." >&2
    failures+=("compilação com ThreadSanitizer")
  fi
  trap - EXIT
  phase "Espera pela compilação com ThreadSanitizer"
fi

# The suites with threads, real time and the browser run with no compiler beside them.
if [ -n "$asan_built" ]; then
  echo "== AddressSanitizer: suites com threads e tempo real =="
  run_ctest "AddressSanitizer (threads)" "$VELMORA_TEST_JOBS" --test-dir build/asan -LE "$quiet_labels"
  phase "Suites com threads"
fi
if [ -n "$tsan_built" ]; then
  echo "== ThreadSanitizer =="
  run_ctest "ThreadSanitizer" "$VELMORA_TEST_JOBS" --test-dir build/tsan -L '^tsan$'
  phase "ThreadSanitizer"
fi

if [ ${#failures[@]} -gt 0 ]; then
  printf 'Falhou: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "Todos os testes passaram."
