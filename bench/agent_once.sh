#!/usr/bin/env bash
# One sync by the agent, as the benchmark times it: starts the agent on a
# configuration, waits until the plan's subplan files are written
# ("Mediaplan filled") and its loading pass has ended (the pass summary,
# "Loading finished" with its counts, which every version of the agent logs
# at debug level: every media file filed; the pass may end before the
# subplan files or, on a slow link, after them) and kills it.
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

# grep passes on only the lines that matter, each as soon as it is read
# (awk would hold lines back until more input fills its buffer: mawk, the
# Debian default, reads a pipe in blocks); the loop stops at the first
# warning or once both lines were seen. tee keeps the whole log for checking
# afterwards.
wait_for_sync() {
  local line filled="" loaded=""
  while IFS= read -r line; do
    case $line in
      *level=WARN* | *level=ERROR*) echo warning; return ;;
      *'msg="Mediaplan filled"'*) filled=1 ;;
      *) loaded=1 ;;
    esac
    if [ -n "$filled" ] && [ -n "$loaded" ]; then echo done; return; fi
  done
}
export -f wait_for_sync
first=$(timeout "${BENCH_TIMEOUT:-300}" bash -c wait_for_sync \
  < <(grep --line-buffered -E 'level=(WARN|ERROR)|msg="Mediaplan filled"|msg="Loading finished" loaded=' \
        < <(tee "$log" <"$fifo"))) || true
# The agent now pauses for its next cycle and its loader waits, so the
# counters stand still.
if [ -n "$io" ]; then cat "/proc/$pid/io" >"$io" 2>/dev/null || : >"$io"; fi
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
if [ "$first" != done ]; then
  echo "agent_once: the first cycle did not end cleanly, see $log" >&2
  exit 1
fi
