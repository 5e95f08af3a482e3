#!/usr/bin/env bash
# The agent against hostile but well-formed plan service documents: for each
# scenario it serves one document pair from a loopback nginx, runs the real
# agent through its first cycle, and reports the agent's peak resident set
# size above idle, the outcome it logged, and whether it survived (kept
# cycling and stopped cleanly on SIGTERM).
#   bench/hostile_documents.sh [--quick] [scenario...]
# Scenarios (default: all of the full set):
#   adverts-8m, adverts-64m   {"adverts":[{},{},...]} of 8 / 64 MiB
#   plan-2m, plan-8m, plan-64m
#                             a plan naming one advert over and over ("7,"
#                             repeated), 2 / 8 / 64 MiB, with an advert list
#                             holding that advert with a 4 KiB URL
# --quick runs adverts-1m and plan-2m only, in about half a minute; CTest
# runs it so (label bench) to keep this script working.
# Environment:
#   AGENT       agent binary (default: builds build/release and uses it)
#   BENCH_DIR   work directory, kept afterwards (default: a new one under /var/tmp)
#   BENCH_PORT  loopback port for nginx (default: a free one)
#   BENCH_TIMEOUT  seconds one scenario may take (default 300)
# Fails (exit 1) when a scenario breaks a bar: peak above idle at most
# 256 MiB, the expected outcome logged, a clean stop on SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
if [ $# -gt 0 ]; then
  scenarios=$*
elif [ "$quick" -eq 1 ]; then
  scenarios="adverts-1m plan-2m"
else
  scenarios="adverts-8m adverts-64m plan-2m plan-8m plan-64m"
fi

. bench/lib/agent.sh
bench_require nginx curl openssl python3
bench_agent
port=${BENCH_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-hostile.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
mkdir -p "$work/www" "$work/data" "$work/logs"
chmod 755 "$work"
summary=$work/summary.md
: >"$summary"
say() { printf '%s\n' "$*" | tee -a "$summary"; }
bar_kib=$((256 << 10))
# The advert's campaign: its staging file is /tmp/<campaign>.7.
campaign=7301

# ---- server: a CA made on the spot and nginx on loopback -------------------
cleanup() {
  nginx_stop
  rm -f "/tmp/$campaign.7" "${TMPDIR:-/tmp}/$campaign.7"
}
trap cleanup EXIT
# The documents go out as they are: the agent's memory is measured on the
# body it holds, not on compression.
nginx_start "$work" "$port" 64 "  access_log off;" ""
export SSL_CERT_FILE=$ca

# ---- documents ----------------------------------------------------------------
# make_documents <scenario>: the mediaplan and adverts files it serves, and
# the outcome the agent must log (an extended regular expression).
make_documents() {
  local name=$1 www=$work/www/$1 kind=${1%-*} size=${1##*-}
  local bytes=$(( ${size%m} << 20 ))
  mkdir -p "$www"
  case $kind in
    adverts)
      # A small valid plan, then the list of empty objects.
      printf '{"ID":1,"created":1700000000,"entries":[{"start":1700000600,"entries":[7]}]}' >"$www/mediaplan"
      python3 - "$www/adverts" "$bytes" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
head, tail = b'{"adverts":[', b'{}]}'
count = (size - len(head) - len(tail)) // 3
with open(path, "wb") as f:
    f.write(head + b"{}," * count + tail)
PY
      expect='msg="Adverts getting failed" error="json: offset [0-9]+: \\"adverts\\" holds more than the limit of [0-9]+ elements"' ;;
    plan)
      # plan-2m is the case as first reported: a million times, just under
      # 2 MiB; the others fill their size.
      local count=$(( (bytes - 80) / 2 ))
      [ "$name" = plan-2m ] && count=1000000
      python3 - "$www/mediaplan" "$count" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
head, tail = b'{"ID":1,"created":1700000000,"entries":[{"start":1700000600,"entries":[', b'7]}]}'
with open(path, "wb") as f:
    f.write(head + b"7," * (count - 1) + tail)
PY
      local url="https://127.0.0.1:$port/missing/$(head -c 4096 /dev/zero | tr '\0' 'u').mp4"
      printf '{"adverts":[{"ID":7,"campaign":%d,"hash":"%s","url":"%s"}]}' \
        "$campaign" "$(head -c 128 /dev/zero | tr '\0' 'a')" "$url" >"$www/adverts"
      # Up to a million IDs the plan is taken, its advert queued once, and
      # its subplan files refused by their size bound; past it the plan
      # itself is refused.
      if [ "$count" -le 1000000 ]; then
        expect='msg="Mediaplan filling failed" error="subplan files of the plan would hold more than the limit of [0-9]+ bytes"'
        echo 1 >"$www/queued"
      else
        expect='msg="Mediaplan getting failed" error="json: offset [0-9]+: the plan lists more than the limit of [0-9]+ media IDs"'
      fi ;;
    *) echo "unknown scenario: $name" >&2; exit 2 ;;
  esac
  printf '%s' "$expect" >"$www/expect"
}

# ---- one run ------------------------------------------------------------------
# run_scenario <scenario>: sets idle, peak (KiB), outcome, survived, queued
# (the number of "Media loading queued" lines) and seconds (the first cycle,
# from the log's own times).
run_scenario() {
  local name=$1 data=$work/data/$1 log=$work/logs/$1.log
  rm -rf "$data"
  mkdir -p "$data"
  rm -f "/tmp/$campaign.7" "${TMPDIR:-/tmp}/$campaign.7"
  cat >"$data/agent.ini" <<INI
[global]
type = bench
loglevel = debug
datapath = $data
api = 127.0.0.1:$port/$name

[media]
plans = $data/plans
files = $data/files
INI
  # The agent runs under a small watcher that follows its log: idle RSS at
  # the first "Main running", before any request; the peak (VmHWM) at the
  # end of the first cycle, where it also asks the agent to stop. Lines
  # longer than 1 KiB are cut in the kept log.
  local figures
  figures=$(python3 - "$agent" "$data/agent.ini" "$log" "${BENCH_TIMEOUT:-300}" <<'PY'
import re, signal, subprocess, sys
from datetime import datetime

agent, ini, log_path, timeout = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
proc = subprocess.Popen([agent, ini], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

def on_timeout(*_):
    proc.kill()
signal.signal(signal.SIGALRM, on_timeout)
signal.alarm(timeout)

def kib(key):
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None

def when(line):
    m = re.match(rb"time=(\S+) ", line)
    return datetime.fromisoformat(m.group(1).decode()) if m else None

idle = peak = started = ended = None
queued = 0
with open(log_path, "wb") as log:
    for line in proc.stdout:
        log.write(line if len(line) <= 1024 else line[:1024] + b"...\n")
        if idle is None and b'msg="Main running"' in line:
            idle, started = kib("VmRSS"), when(line)
        elif b'msg="Media loading queued"' in line:
            queued += 1
        elif peak is None and b'msg="Cicle finished"' in line:
            peak, ended = kib("VmHWM"), when(line)
            proc.send_signal(signal.SIGTERM)
status = proc.wait()
seconds = f"{(ended - started).total_seconds():.2f}" if started and ended else "?"
print(idle or "-", peak or "-", queued, status, seconds)
PY
) || true
  read -r idle peak queued status seconds <<<"$figures"
  [ "$idle" = - ] && idle=""
  [ "$peak" = - ] && peak=""
  outcome=missing
  grep -qE "$(cat "$work/www/$name/expect")" "$log" && outcome=logged
  # A plan that is taken queues its one advert once, however often it names it.
  if [ -f "$work/www/$name/queued" ] && [ "$queued" -ne "$(cat "$work/www/$name/queued")" ]; then
    outcome="queued $queued times"
  fi
  survived=no
  # Stopped by the SIGTERM at the next cycle start, which it reached.
  if [ "${status:-1}" = 0 ] && grep -q 'msg="Exiting main loop"' "$log" && grep -q 'msg=Stopped' "$log"; then
    survived=yes
  fi
}

say "## Hostile documents, $(date -u '+%Y-%m-%d %H:%M UTC')"
say ""
say "- machine: $(nproc) cores, $(uptime | sed 's/.*load average/load average/')"
say "- agent: $agent"
say ""
say "| Scenario | Document | Outcome | \"Media loading queued\" lines | First cycle | Peak RSS above idle | Survived |"
say "|---|---:|---|---:|---:|---:|:-:|"
failed=0
for s in $scenarios; do
  make_documents "$s"
  run_scenario "$s"
  if [ "${s%%-*}" = plan ]; then doc=$(stat -c %s "$work/www/$s/mediaplan"); else doc=$(stat -c %s "$work/www/$s/adverts"); fi
  above=$(( ${peak:-0} - ${idle:-0} ))
  say "| $s | $doc bytes | $outcome | $queued | ${seconds} s | $((above / 1024)) MiB ($above KiB; idle ${idle:-?} KiB) | $survived |"
  if [ -z "$peak" ] || [ "$above" -gt "$bar_kib" ] || [ "$outcome" != logged ] || [ "$survived" != yes ]; then
    echo "$s: a bar was broken, see $work/logs/$s.log" >&2
    failed=1
  fi
done
say ""
say "Bars: peak RSS above idle at most 256 MiB; the outcome logged; the agent"
say "kept cycling and stopped with status 0 on SIGTERM."
exit "$failed"
