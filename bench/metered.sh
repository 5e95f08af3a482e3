#!/usr/bin/env bash
# Metered links: what the agent costs on the wire when nothing changes, what
# a broken advert costs, and the operator's rate cap. The real agent against
# a loopback nginx. Scenarios:
#   poll     bytes of TLS records per unchanged plan poll (the agent sends
#            the plan's validators and nginx answers 304), counted at a relay
#            between the agent and nginx, against curl's conditional request
#            on a kept-alive connection measured beside it (bar: at most 1.2
#            times); curl's unconditional request is shown for scale
#   broken   an advert of 2 MiB whose hash matches no download: media body
#            bytes sent over the run, in sizes of the file (bar: at most 5
#            over 120 s; at most 10 over an hour, BROKEN_SECONDS=3600)
#   maxrate  a 16 MiB download with maxrate = 1048576: its rate (bar: within
#            10 % of 1 MiB/s)
#   bench/metered.sh [--quick] [scenario...]
# --quick (the test suite's mode): two unchanged polls, the broken advert
# over 40 s, a 4 MiB download; the rate is shown, not held to its bar.
# Environment: AGENT (agent binary; default: builds build/release),
# BENCH_DIR (work directory, kept; default a new one under /var/tmp),
# BROKEN_SECONDS (how long the broken advert runs).
# Prints a Markdown summary, also left in $BENCH_DIR/summary.md; exits 1
# when a bar is broken.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh

quick=false
scenarios=()
for arg in "$@"; do
  case $arg in
    --quick) quick=true ;;
    poll | broken | maxrate) scenarios+=("$arg") ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(poll broken maxrate)
. bench/lib/agent.sh
bench_require nginx curl python3 openssl sha512sum
bench_agent
work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-metered.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
rm -rf "$work/www"
mkdir -p "$work/www/media"
summary=$work/summary.md
: >"$summary"
say() { printf '%s\n' "$*" | tee -a "$summary"; }
failed=0
bar() {  # bar <description> <value> <low> <high>: low <= value <= high
  if python3 -c "import sys; sys.exit(0 if float('$3') <= float('$2') <= float('$4') else 1)"; then
    say "- $1: $2 (bar: $3 to $4)"
  else
    say "- $1: $2 (bar: $3 to $4) **BROKEN**"
    failed=1
  fi
}
if $quick; then polls=2; broken_seconds=${BROKEN_SECONDS:-40}; rate_mib=4; else
  polls=6; broken_seconds=${BROKEN_SECONDS:-120}; rate_mib=16; fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
agent_pid=""
relay_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  nginx_stop
}
trap cleanup EXIT
nginx_start "$work" "$port" 64 "$(nginx_plan_service_http "$work")
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $work/nginx/bytes.log bytes;" "
    location /media/ { gzip off; }"

start_agent() {  # start_agent <api> [ini lines for [media]]
  rm -rf "$work/data" "$work/tmp"
  mkdir -p "$work/data" "$work/tmp"
  chmod 700 "$work/tmp"
  printf '[global]\nloglevel = debug\ndatapath = %s\napi = %s\n[media]\nplans = %s\nfiles = %s\n%s\n' \
    "$work/data" "$1" "$work/data/plans" "$work/data/files" "${2:-}" >"$work/agent.ini"
  : >"$work/agent.log"
  SSL_CERT_FILE=$ca TMPDIR=$work/tmp TZ=UTC "$agent" "$work/agent.ini" >"$work/agent.log" 2>&1 &
  agent_pid=$!
}
count_of() { grep -c "$1" "$work/agent.log" || true; }
wait_count() {  # wait_count <seconds> <text> <n>
  local deadline=$((SECONDS + $1))
  until [ "$(count_of "$2")" -ge "$3" ]; do
    [ "$SECONDS" -lt "$deadline" ] && kill -0 "$agent_pid" 2>/dev/null || return 1
    sleep 0.1
  done
}
relay_bytes() { awk '{ print $1 + $2 }' "$work/relay.count"; }

say "# Metered links ($(date -u +%Y-%m-%d), $(nproc) cores$($quick && echo ', quick'))"
say ""

for scenario in "${scenarios[@]}"; do
  case $scenario in
  poll)
    # A plan of 48 slots of 12 media each.
    adverts="" entries=""
    for id in $(seq 1 12); do
      head -c 2000 /dev/urandom >"$work/www/media/m$id.bin"
      hash=$(sha512sum "$work/www/media/m$id.bin" | cut -d' ' -f1)
      adverts+="${adverts:+,}{\"ID\":$id,\"campaign\":3,\"hash\":\"$hash\",\"url\":\"https://127.0.0.1:$port/media/m$id.bin\"}"
    done
    ids=$(seq -s, 1 12)
    for slot in $(seq 0 47); do entries+="${entries:+,}{\"start\":$((1700000060 + slot * 1800)),\"entries\":[$ids]}"; done
    printf '{"adverts":[%s]}\n' "$adverts" >"$work/www/adverts"
    printf '{"ID":4,"created":1700000000,"entries":[%s]}\n' "$entries" >"$work/www/mediaplan"
    python3 bench/lib/relay.py "$port" "$work/relay.count" >"$work/relay.out" &
    relay_pid=$!
    for _ in $(seq 100); do grep -q '^PORT' "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
    relay_port=$(sed -n 's/^PORT //p' "$work/relay.out")
    start_agent "127.0.0.1:$relay_port"
    wait_count 120 'msg="Mediaplan not changed"' 1 || { echo "poll: no unchanged poll, see $work/agent.log" >&2; exit 1; }
    first=$(relay_bytes)
    wait_count $((polls * 20 + 60)) 'msg="Mediaplan not changed"' $((polls + 1)) ||
      { echo "poll: too few polls, see $work/agent.log" >&2; exit 1; }
    last=$(relay_bytes)
    stop_agent
    per_poll=$(((last - first) / polls))
    # curl on one kept-alive connection, through the same relay: one
    # request, then three; the difference is two requests' worth.
    url=https://127.0.0.1:$relay_port/mediaplan
    # The same conditions the agent sends: both validators nginx gave.
    head=$(curl -sS --cacert "$ca" -o /dev/null -D - "https://127.0.0.1:$port/mediaplan" | tr -d '\r')
    etag=$(sed -n 's/^[Ee][Tt][Aa][Gg]: //p' <<<"$head")
    modified=$(sed -n 's/^[Ll]ast-[Mm]odified: //p' <<<"$head")
    curl_cost() {  # curl_cost [conditional]: bytes of one request on a kept-alive connection
      local before after1 after3 header=()
      [ -n "${1:-}" ] && header=(-H "If-None-Match: $etag" -H "If-Modified-Since: $modified")
      before=$(relay_bytes)
      curl -sS --http2 --compressed --cacert "$ca" -H "User-Agent: ostrel-planner/1.0.2" \
        -H "Content-Type: application/json" "${header[@]}" -o /dev/null "$url"
      after1=$(relay_bytes)
      curl -sS --http2 --compressed --cacert "$ca" -H "User-Agent: ostrel-planner/1.0.2" \
        -H "Content-Type: application/json" "${header[@]}" -o /dev/null -o /dev/null -o /dev/null "$url" "$url" "$url"
      after3=$(relay_bytes)
      echo $(((after3 - after1 - (after1 - before)) / 2))
    }
    cond=$(curl_cost conditional)
    uncond=$(curl_cost)
    ratio=$(python3 -c "print(f'{$per_poll / $cond:.2f}')")
    say "- unchanged poll: $per_poll bytes of TLS records (curl: $cond with the condition, $uncond without)"
    bar "unchanged poll / curl's 304 exchange" "$ratio" 0 1.2
    kill "$relay_pid" 2>/dev/null || true
    relay_pid=""
    ;;
  broken)
    size=$((2 * 1048576))
    head -c "$size" /dev/urandom >"$work/www/media/broken.bin"
    wrong=$(head -c 100 /dev/urandom | sha512sum | cut -d' ' -f1)
    printf '{"adverts":[{"ID":9,"campaign":3,"hash":"%s","url":"https://127.0.0.1:%s/media/broken.bin"}]}\n' \
      "$wrong" "$port" >"$work/www/adverts"
    printf '{"ID":5,"created":1700000100,"entries":[{"start":1700000160,"entries":[9]}]}\n' >"$work/www/mediaplan"
    : >"$work/nginx/bytes.log"
    start_agent "127.0.0.1:$port"
    sleep "$broken_seconds"  # the run itself is what is measured
    stop_agent
    sent=$(awk '$1 == "/media/broken.bin" { s += $3 } END { print s + 0 }' "$work/nginx/bytes.log")
    tries=$(awk '$1 == "/media/broken.bin"' "$work/nginx/bytes.log" | wc -l)
    times=$(python3 -c "print(f'{$sent / $size:.2f}')")
    limit=$([ "$broken_seconds" -ge 3600 ] && echo 10 || echo 5)
    say "- a broken 2 MiB advert over $broken_seconds s: $tries downloads"
    bar "bytes sent / its size" "$times" 0 "$limit"
    ;;
  maxrate)
    size=$((rate_mib * 1048576))
    head -c "$size" /dev/urandom >"$work/www/media/capped.bin"
    hash=$(sha512sum "$work/www/media/capped.bin" | cut -d' ' -f1)
    printf '{"adverts":[{"ID":10,"campaign":3,"hash":"%s","url":"https://127.0.0.1:%s/media/capped.bin"}]}\n' \
      "$hash" "$port" >"$work/www/adverts"
    printf '{"ID":6,"created":1700000200,"entries":[{"start":1700000260,"entries":[10]}]}\n' >"$work/www/mediaplan"
    start_agent "127.0.0.1:$port" "maxrate = 1048576"
    wait_count $((rate_mib * 4 + 60)) 'msg="Loading finished" MID=10 ' 1 ||
      { echo "maxrate: not loaded, see $work/agent.log" >&2; exit 1; }
    stop_agent
    rate=$(python3 - "$work/agent.log" "$size" <<'PY'
import re, sys, datetime
stamps = {}
for line in open(sys.argv[1]):
    m = re.match(r'time=(\S+) level=DEBUG msg="Loading (started|finished)" MID=10 ', line)
    if m:
        stamps[m.group(2)] = datetime.datetime.fromisoformat(m.group(1).replace("Z", "+00:00"))
seconds = (stamps["finished"] - stamps["started"]).total_seconds()
print(f"{int(sys.argv[2]) / seconds / 1048576:.3f}")
PY
)
    if $quick; then
      say "- a $rate_mib MiB download with maxrate = 1048576: $rate MiB/s (quick mode: not held to the bar)"
    else
      bar "a $rate_mib MiB download with maxrate = 1048576: MiB/s" "$rate" 0.9 1.1
    fi
    ;;
  esac
done
exit "$failed"
