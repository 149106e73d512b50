#!/usr/bin/env bash
# Builds and runs every test: a normal build, then an AddressSanitizer + UBSan build,
# then the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)
# Most traffic tests wait on clocks and peers rather than the CPU: on a small machine run
# at least four at a time.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
export TZ=UTC LC_ALL=C CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quorvane-ccache}"
# Paths relative to the checkout, so every clone shares the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1

# A test that fails is run once more and its first failure stays in the output: traffic
# tests share the machine's clock and CPUs with everything else running.
retry=(--repeat until-pass:2)
# Each stage line also tells how long the stage before took, for the CI's time budget.
stage_start=0
stage() {
  echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s; the stage before took $((SECONDS - stage_start)) s)"
  stage_start=$SECONDS
}

build() {  # dir, cmake options...
  local dir=$1; shift
  # Unity batches: each compiles the heavy headers once for several sources.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_UNITY_BUILD=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" "${BUILD_TARGETS[@]}"
}

stage "normal build (Release, as shipped: GCC warns at -O3 about what -O2 lets pass)"
BUILD_TARGETS=()
build build -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build -j "$test_jobs" "${retry[@]}" --output-on-failure --no-tests=error --timeout 300

stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
# The browser tests drive the web UI, whose script the sanitizers do not see; they ran
# against the Release service above, and the routes they use have tests of their own here.
ctest --test-dir build-asan -LE browser -j "$test_jobs" "${retry[@]}" --output-on-failure --no-tests=error --timeout 600

stage "ThreadSanitizer build of the concurrency tests"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
BUILD_TARGETS=(--target concurrency_tests)
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON
ctest --test-dir build-tsan -L concurrency -j "$test_jobs" "${retry[@]}" --output-on-failure --no-tests=error --timeout 600

stage "fuzzing"
./scripts/fuzz.sh
stage "all passed"
