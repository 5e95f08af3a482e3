#!/usr/bin/env bash
# Resume on hostile media servers: the real agent against the scripted
# loopback server (tests/servers/scripted_server.py), which counts each body
# byte as it sends it. Scenarios:
#   ignore-range  a server that ignores Range and cuts every connection at
#                 two thirds of the file: body bytes sent in an hour, in
#                 sizes of the file (bar: at most 10). A run shorter than an
#                 hour is extrapolated: the attempts seen, then one attempt
#                 after each doubled wait (at most an hour) until the hour
#                 is full, each costing what the attempts seen cost on
#                 average
#   token         the media URL's query token changes with each plan (a new
#                 plan every 5 s, so every poll sees one) and the connection
#                 is cut every 3 MiB: filed, and bytes sent / size (bar: at
#                 most 1.2)
#   no-validator  a server that sends neither ETag nor Last-Modified, cuts
#                 every 1 MiB of a 3 MiB file at 512 KiB/s: filed within 5
#                 cycles, bytes sent / size under 2
#   fast-cuts     the same cuts with a validator at 4 MiB/s, so that every
#                 connection ends within the second before a resume record
#                 is written: shown, not held to a bar
#   bench/resume.sh [--quick] [scenario...]
# --quick (the test suite's mode) uses smaller files and shorter runs
# (ignore-range over 45 s, no fast-cuts) and holds the same bars, which do
# not depend on the machine's speed.
# Environment: AGENT (agent binary; default: builds build/release),
# BENCH_DIR (work directory, kept; default a new one under /var/tmp),
# RESUME_SECONDS (how long ignore-range runs; default 300, quick 45).
# Prints a Markdown summary, also left in $BENCH_DIR/summary.md; exits 1
# when a bar is broken.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
scenarios=()
for arg in "$@"; do
  case $arg in
    --quick) quick=true ;;
    ignore-range | token | no-validator | fast-cuts) scenarios+=("$arg") ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done
if [ ${#scenarios[@]} -eq 0 ]; then
  if $quick; then scenarios=(ignore-range token no-validator); else
    scenarios=(ignore-range token no-validator fast-cuts); fi
fi
. bench/lib/agent.sh
bench_require python3 openssl sha512sum
bench_agent
work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-resume.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
summary=$work/summary.md
: >"$summary"
say() { printf '%s\n' "$*" | tee -a "$summary"; }
failed=0
bar() {  # bar <description> <value> <limit>: value at most limit
  if python3 -c "import sys; sys.exit(0 if float('$2') <= float('$3') else 1)"; then
    say "- $1: $2 (bar: at most $3)"
  else
    say "- $1: $2 (bar: at most $3) **BROKEN**"
    failed=1
  fi
}
mib=1048576
if $quick; then
  ignore_size=$((3 * mib)) ignore_rate=$mib token_size=$((6 * mib)) seconds=${RESUME_SECONDS:-45}
else
  ignore_size=$((12 * mib)) ignore_rate=$((4 * mib)) token_size=$((24 * mib)) seconds=${RESUME_SECONDS:-300}
fi

# ---- the scripted server -------------------------------------------------
server_pid=""
agent_pid=""
rotator_pid=""
cleanup() {
  [ -n "$rotator_pid" ] && kill "$rotator_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT
start_scripted_server "$work"

# A plan of one slot naming one media file served by /r/ with the given
# options, published as plan <created>.
declare -A hash_of
publish() {  # publish <created> <id> <media name> <route options>
  local created=$1 id=$2 name=$3 options=$4
  [ -n "${hash_of[$name]:-}" ] || hash_of[$name]=$(sha512sum "$docs/$name" | cut -d' ' -f1)
  printf '{"adverts":[{"ID":%s,"campaign":9,"hash":"%s","url":"https://127.0.0.1:%s/r/%s?%s"}]}\n' \
    "$id" "${hash_of[$name]}" "$port" "$name" "$options" >"$docs/adverts.tmp"
  printf '{"ID":1,"created":%s,"entries":[{"start":%s,"entries":[%s]}]}\n' "$created" $((created + 60)) "$id" \
    >"$docs/mediaplan.tmp"
  mv "$docs/adverts.tmp" "$docs/adverts"
  mv "$docs/mediaplan.tmp" "$docs/mediaplan"
}

start_agent() {  # start_agent <run name>: on a fresh data directory, a fresh log
  : >"$work/$1.log"
  start_scripted_agent "$1"
}
sent_of() { cat "$work/state/sent/$1" 2>/dev/null || echo 0; }
requests_of() { grep -c "^GET /r/$1?" "$work/state/requests.log" || true; }
# Waits until cond holds, at most seconds; polls, as a benchmark may.
wait_for() {  # wait_for <seconds> <command...>
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    kill -0 "$agent_pid" 2>/dev/null || return 1
    sleep 0.1
  done
}
filed() { compgen -G "$work/data/files/${hash_of[$1]}*" >/dev/null; }
ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }
# Cycles begun in a run's log up to the first line matching pattern.
cycles_until() {  # cycles_until <log> <pattern>
  awk -v p="$2" '/msg="Main running"/ { n++ } $0 ~ p { print n; found = 1; exit } END { if (!found) print "none" }' "$1"
}
load() { uptime | sed 's/.*load average: //'; }

say "# Resume on hostile servers ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores$($quick && echo ', quick'))"
say ""
say "- load before: $(load)"
created=1700000000

for scenario in "${scenarios[@]}"; do
  case $scenario in
  ignore-range)
    head -c "$ignore_size" /dev/urandom >"$docs/ignore.bin"
    created=$((created + 100))
    cut=$((ignore_size * 2 / 3))
    publish "$created" 21 ignore.bin "rate=$ignore_rate&cut=$cut&fault=ignore-range"
    before=$(sent_of ignore.bin)
    start_agent ignore-range
    run_for() { [ "$SECONDS" -ge "$1" ]; }
    wait_for $((seconds + 30)) run_for $((SECONDS + seconds)) || true
    stop_agent
    sent=$(($(sent_of ignore.bin) - before))
    # Attempt times from the agent's own "Loading started" lines, then the
    # rest of the hour as the doubling wait allows.
    hour=$(python3 - "$work/ignore-range.log" "$sent" "$ignore_size" "$seconds" <<'PY'
import re, sys, datetime
log, sent, size, run = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
times = []
for line in open(log):
    m = re.match(r'time=(\S+) level=DEBUG msg="Loading started" MID=21 ', line)
    if m:
        times.append(datetime.datetime.fromisoformat(m.group(1).replace("Z", "+00:00")).timestamp())
if not times:
    print("none 0 0")
    sys.exit()
seen = len(times)
per = sent / seen
last = times[-1] - times[0]
wait = times[-1] - times[-2] if seen > 1 else 10.0
more = 0
while True:
    wait = min(2 * wait, 3600.0)
    if last + wait >= 3600:
        break
    last += wait
    more += 1
print(f"{(seen + more) * per / size:.2f} {seen} {more}")
PY
)
    read -r per_hour seen more <<<"$hour"
    say "- ignore-range: $((ignore_size / mib)) MiB, Range ignored, cut at $((cut / mib)) MiB, ${seconds} s: $seen requests, $(ratio "$sent" "$ignore_size") times the file; $more more attempts to the hour's end"
    if [ "$per_hour" = none ]; then
      say "- ignore-range: no download started **BROKEN**"
      failed=1
    else
      bar "ignore-range: body bytes sent in an hour (extrapolated), in sizes of the file" "$per_hour" 10
    fi
    ;;
  token)
    head -c "$token_size" /dev/urandom >"$docs/token.bin"
    created=$((created + 100))
    publish "$created" 22 token.bin "rate=$mib&cut=$((3 * mib))&token=0"
    before=$(sent_of token.bin)
    start_agent token
    # A new plan with a new token every 5 s: every poll finds one.
    (
      n=0
      while :; do
        sleep 5
        n=$((n + 1))
        publish $((created + n)) 22 token.bin "rate=$mib&cut=$((3 * mib))&token=$n"
      done
    ) &
    rotator_pid=$!
    start=$SECONDS
    wait_for 600 filed token.bin || { say "- token: not filed after $((SECONDS - start)) s, see $work/token.log **BROKEN**"; failed=1; }
    took=$((SECONDS - start))
    kill "$rotator_pid" 2>/dev/null || true
    wait "$rotator_pid" 2>/dev/null || true
    rotator_pid=""
    stop_agent
    tokens=$(grep -o "^GET /r/token.bin?[^ ]*" "$work/state/requests.log" | sort -u | wc -l)
    say "- token: $((token_size / mib)) MiB at 1 MiB/s, cut every 3 MiB, a new token each plan: filed after $took s, $(requests_of token.bin) requests under $tokens URLs"
    # Without a second URL the scenario measured nothing of its own.
    [ "$tokens" -ge 2 ] || { say "- token: every request under one URL **BROKEN**"; failed=1; }
    bar "token: body bytes sent / size" "$(ratio $(($(sent_of token.bin) - before)) "$token_size")" 1.2
    ;;
  no-validator | fast-cuts)
    name=$scenario.bin
    head -c $((3 * mib)) /dev/urandom >"$docs/$name"
    created=$((created + 100))
    if [ "$scenario" = no-validator ]; then
      options="validator=none&rate=524288&cut=$mib" limit=300
    else
      options="rate=$((4 * mib))&cut=$mib" limit=120
    fi
    publish "$created" 23 "$name" "$options"
    before=$(sent_of "$name")
    start_agent "$scenario"
    start=$SECONDS
    wait_for "$limit" filed "$name" || true
    took=$((SECONDS - start))
    stop_agent
    sent=$(($(sent_of "$name") - before))
    cycles=$(cycles_until "$work/$scenario.log" 'msg="Loading finished" MID=23 ')
    if [ "$scenario" = no-validator ]; then
      if [ "$cycles" = none ]; then
        say "- no-validator: not filed in $took s, $(requests_of "$name") requests **BROKEN**"
        failed=1
      else
        say "- no-validator: 3 MiB at 512 KiB/s, no ETag nor Last-Modified, cut every 1 MiB: filed after $took s, $(requests_of "$name") requests"
        bar "no-validator: cycles begun until filed" "$cycles" 5
      fi
      bar "no-validator: body bytes sent / size (under 2)" "$(ratio "$sent" $((3 * mib)))" 1.999
    else
      say "- fast-cuts: 3 MiB at 4 MiB/s with an ETag, cut every 1 MiB: $([ "$cycles" = none ] && echo "not filed in $took s" || echo "filed in cycle $cycles, after $took s"), $(requests_of "$name") requests, bytes sent / size $(ratio "$sent" $((3 * mib))) (shown, not held)"
    fi
    ;;
  esac
done
say "- load after: $(load)"
exit "$failed"
