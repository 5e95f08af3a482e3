#!/bin/bash
# Builds the decoder fuzzers with clang and libFuzzer (ASan + UBSan) and
# runs each in turn.
#
#   fuzz/build_and_run.sh [seconds] [fuzzer...]
#
# seconds   run time per fuzzer (default 60); 0 only builds.
# fuzzer    names to run (default: all *_fuzzer.cc here).
# Set UPDATE_CORPUS=1 to replace fuzz/corpus/<name>/ with the minimised
# union of the seeds and what the run found. Set BUILD_DIR to choose where
# binaries and scratch corpora go (default <repo>/build-fuzz).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-60}
shift || true
build=${BUILD_DIR:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++-14}
mkdir -p "$build"

sources=(
  "$root/src/base/utf8.cc"
  "$root/src/base/error.cc"
  "$root/src/json/reader.cc"
  "$root/src/model/advert.cc"
  "$root/src/model/civil.cc"
  "$root/src/model/decode_fields.cc"
  "$root/src/model/integers.cc"
  "$root/src/model/mediaplan.cc"
  "$root/src/model/record_header.cc"
  "$root/src/model/timestamp.cc"
)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I "$root/src" -I "$root")

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$here"/*_fuzzer.cc; do names+=("$(basename "$f" .cc)"); done
fi

for name in "${names[@]}"; do
  echo "== building $name"
  "$cxx" "${flags[@]}" "$here/$name.cc" "${sources[@]}" -o "$build/$name"
done
[ "$seconds" -gt 0 ] || exit 0

status=0
for name in "${names[@]}"; do
  seeds="$here/corpus/$name"
  work="$build/corpus-$name"
  mkdir -p "$seeds" "$work"
  echo "== running $name for ${seconds}s (log: $build/$name.log)"
  if ! (cd "$build" && "./$name" -max_total_time="$seconds" -max_len=65536 -dict="$here/json.dict" \
          -print_final_stats=1 "$work" "$seeds" > "$build/$name.log" 2>&1); then
    echo "!! $name found a failure; see $build/$name.log"
    status=1
  fi
  grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$build/$name.log" || true
  if [ "${UPDATE_CORPUS:-0}" = 1 ]; then
    merged="$build/merged-$name"
    rm -rf "$merged" && mkdir -p "$merged"
    # Edge coverage only (no hit counts), which keeps the corpus to a few
    # hundred files.
    "$build/$name" -merge=1 -use_counters=0 -max_len=65536 "$merged" "$seeds" "$work" \
      > "$build/$name.merge.log" 2>&1
    rm -f "$seeds"/* && cp "$merged"/* "$seeds"/
    echo "== $name corpus now $(ls "$seeds" | wc -l) files"
  fi
done
exit $status
