#!/usr/bin/env bash
# CPU cost of an idle cycle: the real agent against a loopback nginx whose
# plan never changes, at loglevel info. After the first cycle (which adopts
# the plan and files its media) every cycle asks for the plan once, finds it
# unchanged and has nothing to load. The figure is the agent's CPU time
# (all threads, from /proc/PID/task/*/schedstat) between the first and the
# last "Mediaplan not changed" line, divided by the cycles in between.
#   bench/idle_cycle.sh
# Environment:
#   AGENT          agent binary (default: builds build/release and uses it)
#   IDLE_SECONDS   how long to measure (default 150: 15 cycles); the quick
#                  mode of the test suite uses 25 (2 cycles)
#   BENCH_DIR      work directory, kept afterwards (default: a new one under
#                  /var/tmp)
#   BENCH_PORT     loopback port for nginx (default: a free one)
#   IDLE_MEDIA     media files the plan names, all filed after the first
#                  cycle (default 3; the cleanup every sixth cycle visits them)
# Prints a Markdown summary, also left in $BENCH_DIR/summary.md. For scale it
# also measures the curl command-line tool: the CPU one more request costs it
# on a reused connection to the same server.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh

. bench/lib/agent.sh
bench_require nginx curl openssl sha512sum python3
bench_agent
seconds=${IDLE_SECONDS:-150}
port=${BENCH_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-idle.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
rm -rf "$work/data" "$work/www"
mkdir -p "$work/www/media" "$work/data"
chmod 755 "$work"
summary=$work/summary.md
: >"$summary"
say() { printf '%s\n' "$*" | tee -a "$summary"; }

# ---- server: a CA made on the spot and nginx on loopback -------------------
# Campaign and plan time of this run: the staging paths in /tmp derive from
# them, so runs side by side do not meet there.
campaign=$((73000000 + $$))
created=$((1700000000 + $$ * 10000))
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  nginx_stop
  rm -f "/tmp/$campaign".* "/tmp/$created".*
}
trap cleanup EXIT
nginx_start "$work" "$port" 64 "$(nginx_plan_service_http "$work")" ""

# ---- an unchanged plan: three slots over IDLE_MEDIA small media -------------
media=${IDLE_MEDIA:-3}
python3 - "$work/www" "$media" "$campaign" "$created" "https://127.0.0.1:$port/media" <<'PY'
import hashlib, json, os, sys
www, count, campaign, created, base = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
adverts = []
for i in range(1, count + 1):
    data = os.urandom(20000 + i)
    with open(os.path.join(www, "media", "m%d.mp4" % i), "wb") as f:
        f.write(data)
    adverts.append({"ID": i, "campaign": campaign, "hash": hashlib.sha512(data).hexdigest(),
                    "url": "%s/m%d.mp4" % (base, i), "media": {"name": "m%d" % i}})
ids = list(range(1, count + 1))
half = max(1, count // 2)
plan = {"ID": 7, "created": created, "entries": [
    {"start": created + 600, "entries": ids[:half]},
    {"start": created + 1200, "entries": ids[half:]},
    {"start": created + 1800, "entries": ids}]}
with open(os.path.join(www, "adverts"), "w") as f:
    json.dump({"adverts": adverts}, f)
with open(os.path.join(www, "mediaplan"), "w") as f:
    json.dump(plan, f)
PY
rm -f "/tmp/$campaign".* "/tmp/$created".*
cat >"$work/agent.ini" <<INI
[global]
type = bench
loglevel = info
datapath = $work/data
api = 127.0.0.1:$port

[media]
plans = $work/data/plans
files = $work/data/files
INI

# ---- the agent --------------------------------------------------------------
# CPU time of every thread of a process so far, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }
unchanged() { grep -c 'msg="Mediaplan not changed"' "$work/agent.log" || [ $? -eq 1 ]; }
# Waits until the log holds at least $1 "Mediaplan not changed" lines.
wait_unchanged() {
  local deadline=$((SECONDS + $2))
  while [ "$(unchanged)" -lt "$1" ]; do
    kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended:" >&2; cat "$work/agent.log" >&2; exit 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "no cycle in time:" >&2; cat "$work/agent.log" >&2; exit 1; }
    sleep 0.05
  done
}
: >"$work/agent.log"
# Connections are counted from this run's requests only: a work directory
# that is used again keeps nginx's log, whose numbers start at 1 each time.
: >"$work/nginx/access.log"
SSL_CERT_FILE=$ca "$agent" "$work/agent.ini" >>"$work/agent.log" 2>&1 &
agent_pid=$!
wait_unchanged 1 60
first_cpu=$(cpu_ns "$agent_pid")
first_lines=$(unchanged)
cycles_wanted=$(( (seconds + 9) / 10 ))
# CPU of each cycle on its own too: every sixth one also runs the cleanups.
prev_cpu=$first_cpu
prev_lines=$first_lines
per_cycle=()
deadline=$((SECONDS + seconds + 60))
while [ "$prev_lines" -lt $((first_lines + cycles_wanted)) ]; do
  kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended:" >&2; cat "$work/agent.log" >&2; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] || { echo "no cycle in time:" >&2; cat "$work/agent.log" >&2; exit 1; }
  sleep 0.05
  lines=$(unchanged)
  if [ "$lines" -gt "$prev_lines" ]; then
    cpu=$(cpu_ns "$agent_pid")
    per_cycle+=($(( (cpu - prev_cpu) / (lines - prev_lines) )))
    prev_cpu=$cpu
    prev_lines=$lines
  fi
done
last_cpu=$prev_cpu
cycles=$((prev_lines - first_lines))
kill -TERM "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
agent_pid=""
if grep -q 'level=\(WARN\|ERROR\)' "$work/agent.log"; then
  echo "the agent logged a warning or an error:" >&2
  cat "$work/agent.log" >&2
  exit 1
fi
connections=$(nginx_connections)
per_cycle_us=$(( (last_cpu - first_cpu) / cycles / 1000 ))
read -r median_us max_us < <(printf '%s\n' "${per_cycle[@]}" | sort -n |
  awk '{ v[NR] = $1 } END { printf "%d %d\n", v[int((NR + 1) / 2)] / 1000, v[NR] / 1000 }')
# Microseconds as milliseconds. A difference of two measurements that came
# out negative is noise, not a figure.
ms() {
  if [ "$1" -lt 0 ]; then printf 'not measurable'; else printf '%d.%03d ms' $(($1 / 1000)) $(($1 % 1000)); fi
}

# ---- the yardstick: one more request for curl on a reused connection -------
# CPU (user + system, from the kernel's accounting of the child) of one curl
# process fetching the plan once, and 201 times over one connection; the
# difference per request is the marginal cost.
curl_cpu_us() {
  python3 - "$1" "https://127.0.0.1:$port/mediaplan" "$ca" <<'PY'
import resource, subprocess, sys
n, url, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3]
args = ["curl", "-s", "--http2", "--cacert", ca]
for _ in range(n):
    args += ["-o", "/dev/null", url]
subprocess.run(args, check=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(int((r.ru_utime + r.ru_stime) * 1e6))
PY
}
curl_one=$(curl_cpu_us 1)
curl_many=$(curl_cpu_us 201)
curl_per_request_us=$(( (curl_many - curl_one) / 200 ))
# The kernel accounts CPU time in ticks: on a quiet machine 201 requests may
# be charged no more than one, and the difference says nothing.
if [ "$curl_per_request_us" -gt 0 ]; then
  curl_figure=$(ms "$curl_per_request_us")
else
  curl_figure="not measurable (CPU charged: $(ms "$curl_one") for 1 request, $(ms "$curl_many") for 201)"
fi

say "| Figure | Value |"
say "|---|---:|"
say "| media in the plan and the media directory | $media |"
say "| idle cycles measured | $cycles (over about $((cycles * 10)) s) |"
say "| agent CPU per idle cycle (all threads, schedstat), mean | $(ms "$per_cycle_us") |"
say "| the same, median cycle (one in six also cleans up) | $(ms "$median_us") |"
say "| the same, costliest cycle | $(ms "$max_us") |"
say "| TLS connections the agent opened | $connections |"
say "| curl: CPU of one more request on a reused connection | $curl_figure |"
