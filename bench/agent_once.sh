#!/usr/bin/env bash
# One sync by the agent, as the benchmark times it: starts the agent on a
# configuration, waits for the end of its first cycle ("Mediaplan filled":
# every media file filed and the subplan files written) and kills it.
#   agent_once.sh <agent binary> <agent.ini> <log file> [<io file>]
# With an io file, the agent's /proc/PID/io (bytes read and written,
# write_bytes among them) is copied there at the end of the first cycle.
# Exits 1 when the agent logs a warning or an error first (the benchmark
# wants a clean sync, not the retries that follow), or ends, or
# BENCH_TIMEOUT seconds pass, before the first cycle is done.
set -euo pipefail
agent=$1
ini=$2
log=$3
io=${4:-}

dir=$(mktemp -d "${TMPDIR:-/tmp}/agent-once.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fifo=$dir/out
mkfifo -m 0600 "$fifo"
"$agent" "$ini" >"$fifo" 2>&1 &
pid=$!

# grep reads the log in large blocks and stops at the first match; tee keeps
# the whole log for checking afterwards.
first=$(timeout "${BENCH_TIMEOUT:-300}" grep -m1 -o -E 'msg="Mediaplan filled"|level=(WARN|ERROR)' \
  < <(tee "$log" <"$fifo")) || true
# The agent now pauses for its next cycle, so the counters stand still.
if [ -n "$io" ]; then cat "/proc/$pid/io" >"$io" 2>/dev/null || : >"$io"; fi
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
if [ "$first" != 'msg="Mediaplan filled"' ]; then
  echo "agent_once: the first cycle did not end cleanly, see $log" >&2
  exit 1
fi
