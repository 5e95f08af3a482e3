#!/usr/bin/env bash
# A fleet on one plan service: N real agents (default 1000), each with its
# own directories, configuration and staging directory, against one loopback
# nginx serving the plan documents and the media. What the plan service sees
# comes from nginx's access log (request time, connection serial number,
# status, bytes) and from sampling `ss`; nginx's CPU and each agent's CPU and
# memory come from /proc. Scenarios, in this order:
#   start     all agents started within about one second, on empty
#             directories, against a plan of 3 small media
#   steady    the plan unchanged: requests, bytes, handshakes, connections,
#             CPU and memory
#   plan      a new plan with 3 new small media: time until 50 %, 95 % and
#             100 % of devices hold its subplan files, and the peak on the way
#   outage    every request answered 503 for a while, then served again: the
#             requests during it, the peak after, the time until every device
#             has polled successfully
#   outage-ra the same with "Retry-After: 30" on every 503
#   bench/fleet.sh [--quick] [scenario...]
# start and steady always run (the others need a running fleet); naming
# scenarios picks which of plan, outage and outage-ra follow them.
# --quick (the test suite's mode): 5 agents and short phases; it checks that
# the harness works (figures came out, every device got both plans and
# polled after each outage, every agent stopped cleanly), not a figure.
# Environment:
#   AGENT             agent binary (default: builds build/release)
#   BENCH_DIR         work directory, kept (default: a new one under /var/tmp)
#   BENCH_PORT        loopback port for nginx (default: a free one)
#   FLEET_AGENTS      number of agents (default 1000; quick 5)
#   FLEET_STEADY      seconds of steady state measured (default 120; quick 15)
#   FLEET_OUTAGE      seconds of each outage (default 60; quick 10)
#   FLEET_RETRY_AFTER the Retry-After value of outage-ra (default 30)
# Prints a Markdown summary, also left in $BENCH_DIR/summary.md, and the
# raw figures as JSON in $BENCH_DIR/fleet.json. Exits 1 when the harness
# failed (a device never got a plan, never polled again, or did not stop);
# the fleet's bars are printed, not enforced.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh

quick=false
scenarios=()
for arg in "$@"; do
  case $arg in
    --quick) quick=true ;;
    start | steady) ;;
    plan | outage | outage-ra) scenarios+=("$arg") ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(plan outage outage-ra)
. bench/lib/agent.sh
bench_require nginx curl openssl python3 ss
bench_agent
if $quick; then agents=${FLEET_AGENTS:-5}; steady=${FLEET_STEADY:-15}; outage=${FLEET_OUTAGE:-10}; else
  agents=${FLEET_AGENTS:-1000}; steady=${FLEET_STEADY:-120}; outage=${FLEET_OUTAGE:-60}; fi
retry_after=${FLEET_RETRY_AFTER:-30}
port=${BENCH_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-fleet.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
rm -rf "$work/www" "$work/devices" "$work/flags"
mkdir -p "$work/www/media" "$work/devices" "$work/flags"
chmod 755 "$work"

# Each device asks for https://127.0.0.1:<port>/d<n>/mediaplan (its api key
# carries the prefix), so the access log tells the devices apart; nginx
# strips the prefix before it looks for the file. A flag file turns every
# answer into 503, with or without Retry-After, while it exists.
http_lines=$(cat <<CONF
  log_format fleet '\$msec \$connection \$connection_requests \$status \$bytes_sent \$request_length \$request_uri \$sent_http_retry_after';
  access_log $work/nginx/access.log fleet buffer=64k flush=1s;
  keepalive_timeout 75s;
  keepalive_requests 100000;
  gzip on;
  gzip_types application/json;
CONF
)
server_lines=$(cat <<CONF
    rewrite ^/d[0-9]+(/.*)\$ \$1;
    if (-f $work/flags/outage-ra) { rewrite ^ /fleet-outage-ra last; }
    if (-f $work/flags/outage) { return 503; }
    location = /fleet-outage-ra { internal; add_header Retry-After $retry_after always; return 503; }
CONF
)
cleanup() {
  [ -z "${driver_pid:-}" ] || kill -TERM "$driver_pid" 2>/dev/null || true
  nginx_stop
}
trap cleanup EXIT
# Every agent holds up to two connections; the rest is headroom for the
# connections that are closing while new ones open.
nginx_start "$work" "$port" $((agents * 2 + 512)) "$http_lines" "$server_lines"
: >"$work/nginx/access.log"

args=(--work "$work" --port "$port" --agent "$agent" --ca "$ca" --nginx-pid "$nginx_pid"
  --agents "$agents" --steady "$steady" --outage "$outage" --retry-after "$retry_after")
$quick && args+=(--quick)
python3 bench/lib/fleet.py "${args[@]}" "${scenarios[@]}" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=""
exit "$status"
