#!/usr/bin/env bash
# Runs one fuzzer for a while from its corpus; the "fuzz" CTest tests call
# it.
#
#   run_fuzzer.sh <fuzzer> <seed corpus> <work dir> <seconds> [libFuzzer options...]
#
# The seed corpus is only read. New inputs go to <work dir>/new, crash,
# leak and timeout reproducers to <work dir>/, the whole output to
# <work dir>/fuzz.log. Prints the run's figures, and on a failure the end
# of the log; exits with the fuzzer's status.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
  echo "seed corpus $seeds missing or empty" >&2
  exit 1
fi
mkdir -p "$work/new"
log=$work/fuzz.log
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$work/" \
  "$@" "$work/new" "$seeds" >"$log" 2>&1 || status=$?
echo "== $(basename "$fuzzer"): ${seconds}s, status $status"
grep -aE '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|slowest_unit_time_sec|peak_rss_mb)' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "-- end of $log:"
  tail -n 60 "$log"
  ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null || true
fi
exit "$status"
