# Build settings shared by run.sh, test.sh and CI, so that what CI builds is what users run.
# Sourced from the project root, not run.

VELMORA_RELEASE_DIR=build/release
VELMORA_JOBS=$(nproc 2>/dev/null || echo 2)
# Warnings are errors in the builds of our scripts and CI (GCC 12 as Debian ships it); run.sh turns this off,
# since someone who only wants the program should not be stopped by a new warning.
VELMORA_WERROR=${VELMORA_WERROR:-ON}
# ccache (when installed) keeps its cache under the home folder between runs; CMake sets the rest.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

# velmora_configure DIR CMAKE-ARGUMENTS...: configures DIR with Ninja when it is installed. A folder made by
# another generator is started afresh, since CMake refuses to switch generators in place.
velmora_configure() {
  local dir=$1
  shift
  local generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  if [ -f "$dir/CMakeCache.txt" ]; then
    local previous
    previous=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$dir/CMakeCache.txt")
    if { [ ${#generator[@]} -gt 0 ] && [ "$previous" != Ninja ]; } ||
       { [ ${#generator[@]} -eq 0 ] && [ "$previous" = Ninja ]; }; then
      rm -rf "$dir"
    fi
  fi
  cmake -S . -B "$dir" "${generator[@]}" -DVELMORA_WERROR="$VELMORA_WERROR" "$@" >/dev/null
}

# velmora_build_release TARGETS...: the optimised build the program runs from (with the benchmarks
# configured, so that CI builds them with exactly these flags).
velmora_build_release() {
  velmora_configure "$VELMORA_RELEASE_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON
  local target
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build "$VELMORA_RELEASE_DIR" -j"$VELMORA_JOBS" "${targets[@]}"
}
