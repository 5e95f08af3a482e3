#!/usr/bin/env bash
# Media sync benchmarks: the agent against the per-file shell pipeline
# (bench/pipeline.sh) and against a bare transfer on the same loopback HTTPS
# server, side by side in one run, plus the bytes the agent writes to disk,
# its memory while it syncs one large file and the number of TLS
# connections each side opens. With AGENT_OLD, a second agent binary (the
# build of an earlier version, say) runs beside the first in every scenario.
#   bench/media_sync.sh [large] [limited] [small] [memory] [alternate]
#                                                              (default: all five)
# Scenarios:
#   large    8 media of 64 MiB: agents and pipeline timed by hyperfine; the
#            bytes each agent writes to disk (write_bytes of /proc/PID/io)
#            per media byte, staging and media on one file system
#   limited  the same media from a location that nginx limits to 25 MiB/s
#            per request: agents against one curl process fetching them all
#            to /dev/null over one connection (the bare transfer)
#   small    2000 media of 16 KiB: agents and pipeline timed by hyperfine, and
#            the connections each opens, counted in nginx's access log
#   memory   1 media of 1 GiB: each agent's idle and peak resident set size
#   alternate  the large media again, the two agents taking turns: one run
#            of each per round, the order swapped every round, timed by this
#            script (no hyperfine, which runs each command's runs together);
#            medians and the median of the rounds' new / old ratios. Without
#            AGENT_OLD the agent takes turns with itself, which shows the
#            noise of the machine
# Environment:
#   AGENT        agent binary (default: builds build/release and uses it)
#   AGENT_OLD    a second agent binary to measure beside it (optional)
#   BENCH_QUICK  1: tiny media, one run of each command without hyperfine,
#                a throw-away work directory; checks that everything still
#                works (for CI), measures nothing worth keeping
#   BENCH_DIR    work directory, kept afterwards (default: a new one under /var/tmp);
#                media files already there are reused
#   BENCH_PORT   loopback port for nginx (default: a free one)
#   BENCH_RUNS_LARGE, BENCH_RUNS_LIMITED, BENCH_RUNS_SMALL
#                hyperfine runs per command (default 5, 3 and 2)
#   BENCH_ROUNDS rounds of the alternate scenario (default 6)
#   BENCH_TIMEOUT  seconds one agent run may take (default 300)
# Agents stage their files in $BENCH_DIR/tmp (TMPDIR), on the file system
# of their media directory; an agent that does not read TMPDIR uses /tmp.
# Prints a Markdown summary and leaves it in $BENCH_DIR/results/summary.md,
# with hyperfine's JSON and Markdown exports beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/lib/nginx.sh
scenarios=${*:-large limited small memory alternate}
quick=${BENCH_QUICK:-0}

tools=(nginx curl openssl sha512sum python3)
# hyperfine times the large, limited and small scenarios; alternate and
# memory time themselves.
case " $scenarios " in
  *" large "* | *" limited "* | *" small "*) [ "$quick" = 1 ] || tools+=(hyperfine jq) ;;
esac
. bench/lib/agent.sh
bench_require "${tools[@]}"
bench_agent
agents=(agent)
declare -A agent_bin=([agent]=$agent)
if [ -n "${AGENT_OLD:-}" ]; then
  agents+=(agent-old)
  agent_bin[agent-old]=$(realpath "$AGENT_OLD")
fi
port=${BENCH_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
if [ "$quick" = 1 ]; then
  work=$(mktemp -d /var/tmp/agent-bench-quick.XXXXXX)
else
  work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-bench.XXXXXX)}
fi
mkdir -p "$work"
work=$(realpath "$work")
mkdir -p "$work/www" "$work/data" "$work/logs" "$work/results" "$work/tmp"
chmod 755 "$work"
chmod 700 "$work/tmp"
export TMPDIR=$work/tmp
summary=$work/results/summary.md
: >"$summary"
say() { printf '%s\n' "$*" | tee -a "$summary"; }

# Sizes: the full benchmark, or a few KiB each in quick mode.
if [ "$quick" = 1 ]; then
  large_size=$((256 << 10)) small_count=20 memory_size=$((4 << 20))
else
  large_size=$((64 << 20)) small_count=2000 memory_size=$((1 << 30))
fi

# ---- server: a CA made on the spot and nginx on loopback -------------------
cleanup() {
  nginx_stop
  rm -f /tmp/7201.* /tmp/7202.* /tmp/7203.* /tmp/7204.*
  if [ "$quick" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
nginx_start "$work" "$port" 1024 "$(nginx_plan_service_http "$work")" \
  "    # A link of limited speed: each response at most 25 MiB/s.
    location /limited/media/ { limit_rate 25m; }"
export SSL_CERT_FILE=$ca

# ---- scenario data ----------------------------------------------------------
# make_scenario <name> <campaign> <first id> <count> <bytes each> <ids per entry> [<media of>]
# Writes the media (or, with <media of>, serves those of that scenario), the
# two plan documents, the agent's configuration, the pipeline's list file,
# a curl configuration fetching every media to /dev/null and a reset script
# that empties every side's output.
make_scenario() {
  local name=$1 campaign=$2 first=$3 count=$4 size=$5 per_entry=$6 from=${7:-}
  local www=$work/www/$name data=$work/data/$name
  mkdir -p "$www" "$data"
  if [ -n "$from" ]; then
    ln -sfn "$work/www/$from/media" "$www/media"
    cp "$work/$from.sums" "$work/$name.sums"
  else
    mkdir -p "$www/media"
    local id
    for ((id = first; id < first + count; id++)); do
      [ -s "$www/media/m$id.bin" ] || head -c "$size" /dev/urandom >"$www/media/m$id.bin"
    done
    [ -s "$work/$name.sums" ] || (cd "$www/media" && sha512sum m*.bin) >"$work/$name.sums"
  fi
  local base=https://127.0.0.1:$port/$name/media
  local created=1700000000
  awk -v c="$campaign" -v base="$base" '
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
  awk -v c="$campaign" -v base="$base" -v tmp="$TMPDIR" '
    { id = substr($2, 2, length($2) - 5)
      printf "%s/%s\t%s/%s.%s\t%s.bin\t%s\n", base, $2, tmp, c, id, $1, $1 }' \
    "$work/$name.sums" >"$work/$name.list"
  awk -v base="$base" '{ printf "url = \"%s/%s\"\noutput = \"/dev/null\"\n", base, $2 }' \
    "$work/$name.sums" >"$work/$name.curl"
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
  # The sync before each timed run starts every side from clean disks.
  cat >"$work/$name.reset" <<RESET
rm -rf "$data/files" "$data/plans" "$TMPDIR"/$campaign.* /tmp/$campaign.*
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

agent_cmd() {  # agent_cmd <agent name> <scenario> [io file]
  echo "$root/bench/agent_once.sh ${agent_bin[$1]} $work/$2.ini $work/logs/$2.$1.log ${3:-}"
}
pipeline_cmd() {
  echo "$root/bench/pipeline.sh https://127.0.0.1:$port/$1 $ca $work/data/$1/files $work/$1.list"
}
bare_cmd() { echo "curl -sS --fail --cacert $ca -K $work/$1.curl"; }

# Seconds one run of a command takes (quick mode's stand-in for hyperfine).
time_once() {
  local t0 t1
  t0=$(date +%s.%N)
  bash -c "$1"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# race <scenario> <runs> <subplan files> <other side: pipeline | bare>
# One checked run of each side, then hyperfine over all of them. Sets
# median[<side>], the connection counts, and write_bytes[<agent>] and
# cancelled[<agent>] from /proc/PID/io at the end of the agent's sync.
declare -A median conns write_bytes cancelled
race() {
  local name=$1 runs=$2 plans=$3 other=$4 a io
  local -a commands=()
  for a in "${agents[@]}"; do
    sh "$work/$name.reset"
    : >"$work/nginx/access.log"
    io=$work/logs/$name.$a.io
    median[$a]=$(time_once "$(agent_cmd "$a" "$name" "$io")")
    check_output "$name" "$plans"
    grep -q 'msg="Loading finished" loaded=[0-9]* failed=0 exists=0' "$work/logs/$name.$a.log" ||
      { echo "$name: $a pass not clean" >&2; exit 1; }
    conns[$a]=$(nginx_connections)
    write_bytes[$a]=$(awk '$1 == "write_bytes:" { print $2 }' "$io")
    cancelled[$a]=$(awk '$1 == "cancelled_write_bytes:" { print $2 }' "$io")
    commands+=(-n "$a" "$(agent_cmd "$a" "$name")")
  done
  sh "$work/$name.reset"
  : >"$work/nginx/access.log"
  local other_cmd
  if [ "$other" = pipeline ]; then
    other_cmd=$(pipeline_cmd "$name")
    median[$other]=$(time_once "$other_cmd")
    check_output "$name" 0
  else
    other_cmd=$(bare_cmd "$name")
    median[$other]=$(time_once "$other_cmd")
  fi
  conns[$other]=$(nginx_connections)
  commands+=(-n "$other" "$other_cmd")
  [ "$quick" = 1 ] && return

  hyperfine --style basic --runs "$runs" --prepare "sh $work/$name.reset" \
    --export-json "$work/results/$name.json" --export-markdown "$work/results/$name.md" \
    "${commands[@]}"
  local side
  for side in "${agents[@]}" "$other"; do
    median[$side]=$(jq -r --arg n "$side" '.results[] | select(.command == $n) | .median' \
      "$work/results/$name.json")
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# Summary lines for a timed scenario: one per agent against the other side.
report_race() {
  local label=$1 other=$2 goal=$3 a
  for a in "${agents[@]}"; do
    say "| $label | $a ${median[$a]}s | $other ${median[$other]}s | ratio $(ratio "${median[$a]}" "${median[$other]}") | goal $goal |"
  done
}

# alternate <scenario> <rounds> <subplan files>: the agents (or the agent
# and itself) take turns; each run starts from clean disks and is checked.
# Prints the summary lines.
alternate() {
  local name=$1 rounds=$2 plans=$3 r a t
  local -a sides=("${agents[@]}")
  if [ ${#sides[@]} -eq 1 ]; then
    sides=(agent agent-again)
    agent_bin[agent-again]=$agent
  fi
  [ -x /usr/bin/time ] || { echo "missing tool: /usr/bin/time" >&2; exit 1; }
  local times=$work/results/$name.alternate
  : >"$times"
  for ((r = 1; r <= rounds; r++)); do
    local -a order=("${sides[0]}" "${sides[1]}")
    [ $((r % 2)) -eq 0 ] && order=("${sides[1]}" "${sides[0]}")
    for a in "${order[@]}"; do
      sh "$work/$name.reset"
      # Wall time as the other agent runs take it; CPU time (user and
      # system, the agent's and the few tools' around it) from
      # /usr/bin/time, which the load of other work disturbs less.
      t=$(time_once "/usr/bin/time -f '%U %S' -o $work/results/cpu.out $(agent_cmd "$a" "$name")")
      check_output "$name" "$plans"
      grep -q 'msg="Loading finished" loaded=[0-9]* failed=0 exists=0' "$work/logs/$name.$a.log" ||
        { echo "$name: $a pass not clean" >&2; exit 1; }
      echo "$r $a $t $(awk '{ print $1 + $2 }' "$work/results/cpu.out")" >>"$times"
    done
  done
  python3 - "$times" "${sides[0]}" "${sides[1]}" <<'PY' | while IFS= read -r line; do say "$line"; done
import statistics, sys
path, new, old = sys.argv[1:4]
runs, cpu = {}, {}
for line in open(path):
    r, side, t, c = line.split()
    runs.setdefault(side, {})[int(r)] = float(t)
    cpu.setdefault(side, {})[int(r)] = float(c)
m_new, m_old = statistics.median(runs[new].values()), statistics.median(runs[old].values())
rounds = sorted(runs[new])
ratios = [runs[new][r] / runs[old][r] for r in rounds]
print(f"| alternate: {len(rounds)} rounds | {new} {m_new:.3f}s | {old} {m_old:.3f}s "
      f"| ratio of medians {m_new / m_old:.3f}, median of the rounds' ratios {statistics.median(ratios):.3f} "
      f"| goal at most 1.03 |")
print(f"| alternate runs, {new} | " + " ".join(f"{runs[new][r]:.3f}" for r in rounds) + " | | | |")
print(f"| alternate runs, {old} | " + " ".join(f"{runs[old][r]:.3f}" for r in rounds) + " | | | |")
c_new, c_old = statistics.median(cpu[new].values()), statistics.median(cpu[old].values())
print(f"| alternate CPU (user + system) | {new} {c_new:.2f}s | {old} {c_old:.2f}s | ratio of medians {c_new / c_old:.3f} | |")
PY
}

# ---- memory: idle and peak resident set size of one agent run ---------------
# Sets start_rss (at "Starting agent"), idle_rss (at the first "Main
# running", before any request), peak (VmHWM) and rss_end, all in KiB.
rss_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

memory_run() {
  local name=memory bin=$1 log=$work/logs/memory.$2.log
  sh "$work/$name.reset"
  local fifo=$work/logs/memory.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  "$bin" "$work/$name.ini" >"$fifo" 2>&1 &
  local pid=$! line
  start_rss="" idle_rss="" peak="" rss_end=""
  local filled="" loaded=""
  exec 3<"$fifo"
  : >"$log"
  # Few lines for one file: reading them one by one costs nothing here.
  while IFS= read -r line <&3; do
    printf '%s\n' "$line" >>"$log"
    case $line in
      *'msg="Starting agent"'*) start_rss=$(rss_kib "$pid" VmRSS) ;;
      *'msg="Main running"'*) [ -n "$idle_rss" ] || idle_rss=$(rss_kib "$pid" VmRSS) ;;
      *'msg="Mediaplan filled"'*) filled=1 ;;
      *'msg="Loading finished" loaded='*) loaded=1 ;;
    esac
    # The sync is done once the subplan files are written and the loading
    # pass has ended, in whichever order.
    if [ -n "$filled" ] && [ -n "$loaded" ]; then
      peak=$(rss_kib "$pid" VmHWM)
      rss_end=$(rss_kib "$pid" VmRSS)
      break
    fi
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
for a in "${agents[@]}"; do say "- $a: ${agent_bin[$a]}"; done
[ "$quick" = 1 ] && say "- quick mode: tiny media, one run each; the figures mean nothing"
say ""
for s in $scenarios; do
  case $s in
    large)
      make_scenario large 7201 1001 8 "$large_size" 8
      race large "${BENCH_RUNS_LARGE:-5}" 1 pipeline
      report_race "large: 8 x $((large_size >> 10)) KiB" pipeline "at most 0.6"
      bytes=$((8 * large_size))
      for a in "${agents[@]}"; do
        say "| large: disk writes, $a | write_bytes ${write_bytes[$a]} | cancelled_write_bytes ${cancelled[$a]} | per media byte $(ratio "${write_bytes[$a]}" "$bytes") | goal at most 1.05 |"
        say "| large connections, $a | ${conns[$a]} | pipeline ${conns[pipeline]} | | |"
      done ;;
    limited)
      [ -d "$work/www/large/media" ] || make_scenario large 7201 1001 8 "$large_size" 8
      make_scenario limited 7204 1001 8 "$large_size" 8 large
      race limited "${BENCH_RUNS_LIMITED:-3}" 1 bare
      report_race "limited (25 MiB/s per request): 8 x $((large_size >> 10)) KiB" bare "at most 1.05" ;;
    small)
      make_scenario small 7202 20001 "$small_count" $((16 << 10)) 500
      race small "${BENCH_RUNS_SMALL:-2}" $(((small_count + 499) / 500)) pipeline
      report_race "small: $small_count x 16 KiB" pipeline "at most 0.05"
      for a in "${agents[@]}"; do
        say "| small connections, $a | ${conns[$a]} | pipeline ${conns[pipeline]} | | |"
      done ;;
    memory)
      make_scenario memory 7203 30001 1 "$memory_size" 1
      for a in "${agents[@]}"; do
        memory_run "${agent_bin[$a]}" "$a"
        say "| memory: 1 x $((memory_size >> 20)) MiB, $a | RSS at start ${start_rss} KiB, idle ${idle_rss} KiB | peak (VmHWM) ${peak} KiB, RSS at end ${rss_end} KiB | peak - idle $((peak - idle_rss)) KiB | goal at most 16 MiB |"
      done ;;
    alternate)
      # The large scenario's documents name this run's port; its media are
      # made only where missing.
      make_scenario large 7201 1001 8 "$large_size" 8
      rounds=${BENCH_ROUNDS:-6}
      [ "$quick" = 1 ] && rounds=1
      alternate large "$rounds" 1 ;;
    *) echo "unknown scenario: $s" >&2; exit 2 ;;
  esac
done
say ""
say "- load after: $(uptime | sed 's/.*load average/load average/')"
if [ "$quick" = 1 ]; then
  echo "quick run passed" >&2
else
  echo "summary and hyperfine exports in $work/results" >&2
fi
