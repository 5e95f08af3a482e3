#!/usr/bin/env bash
# Builds the fuzzers with clang and libFuzzer (ASan + UBSan) in a build
# directory of their own and runs each one for a while, through their
# "fuzz" CTest tests.
#
#   fuzz/run.sh [seconds] [name...]
#
# seconds   how long each fuzzer runs (default 60); 0 only builds.
# name      fuzzers to run, without the _fuzzer suffix (default: all).
# FUZZ_JOBS      how many run at once (default: the number of cores).
# UPDATE_CORPUS  1: afterwards replace fuzz/corpus/<name>_fuzzer with the
#                minimised union of the seeds and what the run found.
# BUILD_DIR      the build directory (default: build/fuzz).
# FUZZ_CC, FUZZ_CXX  the compilers (default: clang and clang++, else
#                    clang-14 and clang++-14).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${BUILD_DIR:-$root/build/fuzz}

cc=${FUZZ_CC:-$(command -v clang || command -v clang-14 || echo clang)}
cxx=${FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || echo clang++)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_FUZZ=ON -DAGENT_WERROR=ON -DAGENT_BENCHMARKS=OFF \
  -DAGENT_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build" --target fuzzers
[ "$seconds" -gt 0 ] || exit 0

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzzer.cc; do
    n=$(basename "$f" .cc)
    names+=("${n%_fuzzer}")
  done
fi
regex="^fuzz_($(IFS='|'; echo "${names[*]}"))\$"
status=0
ctest --test-dir "$build" -L '^fuzz$' -R "$regex" -j "${FUZZ_JOBS:-$(nproc)}" --output-on-failure || status=$?
for n in "${names[@]}"; do
  log=$build/fuzz/$n/fuzz.log
  [ -f "$log" ] || continue
  echo "== ${n}_fuzzer"
  grep -aE '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$log" || true
done

if [ "${UPDATE_CORPUS:-0}" = 1 ]; then
  for n in "${names[@]}"; do
    seeds=$root/fuzz/corpus/${n}_fuzzer
    merged=$build/fuzz/$n/merged
    rm -rf "$merged" && mkdir -p "$merged"
    # Edge coverage only (no hit counts) keeps the corpus small.
    "$build/fuzz/${n}_fuzzer" -merge=1 -use_counters=0 "$merged" "$seeds" "$build/fuzz/$n/new" \
      >"$build/fuzz/$n/merge.log" 2>&1
    # Crash reproducers kept as regression inputs stay, whatever they cover.
    find "$seeds" -maxdepth 1 -name 'crash-*' -exec cp {} "$merged"/ \;
    rm -f "$seeds"/* && cp "$merged"/* "$seeds"/
    echo "== ${n}_fuzzer corpus now $(ls "$seeds" | wc -l) files"
  done
fi
exit "$status"
