#!/usr/bin/env bash
# Media sync benchmarks: the agent against the per-file shell pipeline
# (bench/pipeline.sh) on the same loopback HTTPS server, side by side in one
# run, plus the agent's memory while it syncs one large file and the number
# of TLS connections each side opens.
#   bench/media_sync.sh [large] [small] [memory]     (default: all three)
# Scenarios:
#   large   8 media of 64 MiB: agent and pipeline timed by hyperfine
#   small   2000 media of 16 KiB: agent and pipeline timed by hyperfine, and
#           the connections each opens, counted in nginx's access log
#   memory  1 media of 1 GiB: the agent's idle and peak resident set size
# Environment:
#   AGENT        agent binary (default: builds build/release and uses it)
#   BENCH_DIR    work directory, kept afterwards (default: a new one under /var/tmp);
#                media files already there are reused
#   BENCH_PORT   loopback port for nginx (default 18643)
#   BENCH_RUNS_LARGE, BENCH_RUNS_SMALL   hyperfine runs per command (default 5 and 3)
# Prints a Markdown summary and leaves it in $BENCH_DIR/results/summary.md,
# with hyperfine's JSON and Markdown exports beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scenarios=${*:-large small memory}

for tool in nginx hyperfine curl jq openssl sha512sum; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
if [ -z "${AGENT:-}" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/release --target agent
  AGENT=$root/build/release/src/cmd/client/agent
fi
agent=$(realpath "$AGENT")
port=${BENCH_PORT:-18643}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-bench.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
mkdir -p "$work/pki" "$work/nginx" "$work/www" "$work/data" "$work/logs" "$work/results"
chmod 755 "$work"
summary=$work/results/summary.md
: >"$summary"
say() { printf '%s\n' "$*" | tee -a "$summary"; }

# ---- server: a CA made on the spot and nginx on loopback -------------------
[ -s "$work/pki/server.pem" ] || tests/servers/make_certs.sh "$work/pki" localhost
ca=$work/pki/ca.pem
export SSL_CERT_FILE=$ca
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
$user_line
pid $work/nginx/nginx.pid;
lock_file $work/nginx/nginx.lock;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  # \$connection is the server's serial number of the TCP (and so TLS)
  # connection that carried the request.
  log_format conn '\$connection \$request_uri \$status \$server_protocol';
  access_log $work/nginx/access.log conn;
  keepalive_timeout 75s;
  keepalive_requests 100000;
  # Only the plan documents are compressed; media are served as they are.
  gzip on;
  gzip_types application/json;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $work/pki/server.pem;
    ssl_certificate_key $work/pki/server.key;
    root $work/www;
    location ~ /(mediaplan|adverts)\$ { default_type application/json; }
  }
}
CONF
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -f /tmp/7201.* /tmp/7202.* /tmp/7203.*
}
trap cleanup EXIT
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s --cacert "$ca" -o /dev/null "https://127.0.0.1:$port/" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/error.log" >&2; exit 1; }
  sleep 0.1
done

# ---- scenario data ----------------------------------------------------------
# make_scenario <name> <campaign> <first id> <count> <bytes each> <ids per entry>
# Writes the media, the two plan documents, the agent's configuration, the
# pipeline's list file and a reset script that empties both sides' output.
make_scenario() {
  local name=$1 campaign=$2 first=$3 count=$4 size=$5 per_entry=$6
  local www=$work/www/$name data=$work/data/$name
  mkdir -p "$www/media" "$data"
  local id
  for ((id = first; id < first + count; id++)); do
    [ -s "$www/media/m$id.bin" ] || head -c "$size" /dev/urandom >"$www/media/m$id.bin"
  done
  [ -s "$work/$name.sums" ] || (cd "$www/media" && sha512sum m*.bin) >"$work/$name.sums"
  local created=1700000000
  awk -v c="$campaign" -v base="https://127.0.0.1:$port/$name/media" '
    { id = substr($2, 2, length($2) - 5)
      printf "%s{\"ID\":%s,\"campaign\":%s,\"hash\":\"%s\",\"url\":\"%s/%s\",\"media\":{\"name\":\"m%s\"}}",
             (NR > 1 ? "," : "{\"adverts\":["), id, c, $1, base, $2, id }
    END { print "]}" }' "$work/$name.sums" >"$www/adverts"
  awk -v created="$created" -v per="$per_entry" -v first="$first" -v count="$count" 'BEGIN {
      printf "{\"ID\":1,\"created\":%d,\"entries\":[", created
      for (i = 0; i < count; i++) {
        if (i % per == 0) printf "%s{\"start\":%d,\"entries\":[", (i ? "]}," : ""), created + 600 * (i / per + 1)
        printf "%s%d", (i % per ? "," : ""), first + i
      }
      print "]}]}" }' >"$www/mediaplan"
  awk -v c="$campaign" -v base="https://127.0.0.1:$port/$name/media" '
    { id = substr($2, 2, length($2) - 5)
      printf "%s/%s\t/tmp/%s.%s\t%s.bin\t%s\n", base, $2, c, id, $1, $1 }' \
    "$work/$name.sums" >"$work/$name.list"
  awk '{ printf "%s  files/%s.bin\n", $1, $1 }' "$work/$name.sums" >"$data/expected.sums"
  cat >"$work/$name.ini" <<INI
[global]
type = bench
loglevel = debug
datapath = $data
api = 127.0.0.1:$port/$name

[media]
plans = $data/plans
files = $data/files
INI
  # The sync before each timed run starts both sides from clean disks.
  cat >"$work/$name.reset" <<RESET
rm -rf "$data/files" "$data/plans" /tmp/$campaign.*
sync
RESET
}

# check_output <name> <expected subplan files>: every media file filed whole.
check_output() {
  local data=$work/data/$1
  (cd "$data" && sha512sum -c --quiet expected.sums) || { echo "$1: media wrong" >&2; exit 1; }
  local filed plans
  filed=$(find "$data/files" -type f | wc -l)
  [ "$filed" -eq "$(wc -l <"$data/expected.sums")" ] || { echo "$1: $filed files" >&2; exit 1; }
  if [ "$2" -gt 0 ]; then
    plans=$(find "$data/plans" -name '*.mediaplan' | wc -l)
    [ "$plans" -eq "$2" ] || { echo "$1: $plans subplan files" >&2; exit 1; }
  fi
}

count_connections() { awk '{ print $1 }' "$work/nginx/access.log" | sort -u | wc -l; }

agent_cmd() { echo "$root/bench/agent_once.sh $agent $work/$1.ini $work/logs/$1.agent.log"; }
pipeline_cmd() {
  echo "$root/bench/pipeline.sh https://127.0.0.1:$port/$1 $ca $work/data/$1/files $work/$1.list"
}

# One checked run of each side, then hyperfine. Sets the medians (a, p), their
# ratio (r) and the connection counts.
race() {
  local name=$1 runs=$2 plans=$3
  sh "$work/$name.reset"
  : >"$work/nginx/access.log"
  bash -c "$(agent_cmd "$name")"
  check_output "$name" "$plans"
  grep -q 'msg="Loading finished" loaded=[0-9]* failed=0 exists=0' "$work/logs/$name.agent.log" ||
    { echo "$name: agent pass not clean" >&2; exit 1; }
  agent_conns=$(count_connections)
  plan_conn=$(awk '$2 ~ /mediaplan$/ { print $1; exit }' "$work/nginx/access.log")
  media_conns=$(awk '$2 ~ /\/media\// { print $1 }' "$work/nginx/access.log" | sort -u | paste -sd' ')
  sh "$work/$name.reset"
  : >"$work/nginx/access.log"
  bash -c "$(pipeline_cmd "$name")"
  check_output "$name" 0
  pipeline_conns=$(count_connections)

  hyperfine --style basic --runs "$runs" --prepare "sh $work/$name.reset" \
    --export-json "$work/results/$name.json" --export-markdown "$work/results/$name.md" \
    -n agent "$(agent_cmd "$name")" -n pipeline "$(pipeline_cmd "$name")"
  read -r a p r < <(jq -r '.results | map({(.command): .median}) | add |
         "\(.agent) \(.pipeline) \(.agent / .pipeline)"' "$work/results/$name.json")
}

# ---- memory: idle and peak resident set size of one agent run ---------------
# Sets start_rss (at "Starting agent"), idle_rss (at the first "Main
# running", before any request), peak (VmHWM) and rss_end, all in KiB.
rss_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

memory_run() {
  local name=memory log=$work/logs/memory.agent.log
  sh "$work/$name.reset"
  local fifo=$work/logs/memory.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  "$agent" "$work/$name.ini" >"$fifo" 2>&1 &
  local pid=$! line
  start_rss="" idle_rss="" peak="" rss_end=""
  exec 3<"$fifo"
  : >"$log"
  # Few lines for one file: reading them one by one costs nothing here.
  while IFS= read -r line <&3; do
    printf '%s\n' "$line" >>"$log"
    case $line in
      *'msg="Starting agent"'*) start_rss=$(rss_kib "$pid" VmRSS) ;;
      *'msg="Main running"'*) [ -n "$idle_rss" ] || idle_rss=$(rss_kib "$pid" VmRSS) ;;
      *'msg="Mediaplan filled"'*)
        peak=$(rss_kib "$pid" VmHWM)
        rss_end=$(rss_kib "$pid" VmRSS)
        break ;;
    esac
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exec 3<&-
  rm -f "$fifo"
  [ -n "$peak" ] || { echo "memory: agent stopped early, see $log" >&2; exit 1; }
  check_output "$name" 1
}

# ---- run --------------------------------------------------------------------
say "## Media sync benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
say ""
say "- machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), $(uname -r)"
say "- load before: $(uptime | sed 's/.*load average/load average/')"
say "- agent: $agent"
say ""
for s in $scenarios; do
  case $s in
    large)
      make_scenario large 7201 1001 8 $((64 << 20)) 8
      race large "${BENCH_RUNS_LARGE:-5}" 1
      say "| large: 8 x 64 MiB | agent ${a}s | pipeline ${p}s | ratio $(printf '%.3f' "$r") | bar 0.85 |"
      say "| large connections | agent $agent_conns | pipeline $pipeline_conns | | |" ;;
    small)
      make_scenario small 7202 20001 2000 $((16 << 10)) 500
      race small "${BENCH_RUNS_SMALL:-3}" 4
      say "| small: 2000 x 16 KiB | agent ${a}s | pipeline ${p}s | ratio $(printf '%.3f' "$r") | bar 0.2 |"
      say "| small connections | agent $agent_conns (plan request on connection $plan_conn, media on $media_conns) | pipeline $pipeline_conns | | |" ;;
    memory)
      make_scenario memory 7203 30001 1 $((1 << 30)) 1
      memory_run
      say "| memory: 1 x 1 GiB | RSS at start ${start_rss} KiB, idle ${idle_rss} KiB | peak (VmHWM) ${peak} KiB, RSS at end ${rss_end} KiB | peak - idle $((peak - idle_rss)) KiB | bar 16 MiB |" ;;
    *) echo "unknown scenario: $s" >&2; exit 2 ;;
  esac
done
say ""
say "- load after: $(uptime | sed 's/.*load average/load average/')"
echo "summary and hyperfine exports in $work/results" >&2
