#!/usr/bin/env bash
# Builds the agent and runs every test: first a normal build, then the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# threaded tests under ThreadSanitizer, then the fuzzers (built with clang
# and libFuzzer) for AGENT_FUZZ_SECONDS each (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# Tests of the real binary (labels below) spend most of their time waiting
# for its ten-second cycle, so several run at once per core; every other
# test keeps a core to itself. None of them shares a port or a directory.
waiting='e2e|blackbox|bench|packaging|powercut'
waiting_jobs=${AGENT_WAITING_JOBS:-$((jobs * 3))}
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DAGENT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
  if [ -n "${CTEST_ARGS:-}" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 ${CTEST_ARGS}
    return
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 -LE "$waiting"
  ctest --test-dir "$dir" --output-on-failure -j "$waiting_jobs" --timeout 900 -L "$waiting"
}

echo "== release build"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON -DAGENT_BENCHMARKS=OFF
echo "== ThreadSanitizer (threaded tests, built alone)"
BUILD_TARGET=threads_tests CTEST_ARGS="-L threads" TSAN_OPTIONS=halt_on_error=1 \
  run_suite build/tsan -DCMAKE_BUILD_TYPE=Debug -DAGENT_TSAN=ON -DAGENT_BENCHMARKS=OFF
echo "== fuzzers, ${AGENT_FUZZ_SECONDS:-60}s each"
fuzz/run.sh "${AGENT_FUZZ_SECONDS:-60}"
