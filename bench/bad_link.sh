#!/usr/bin/env bash
# The agent on the links devices really have: the real agent against the
# scripted loopback server (tests/servers/scripted_server.py), whose media
# route paces its answers, cuts connections and honours or ignores Range
# requests. Scenarios:
#   cut    a media file served at 4 MiB/s over connections cut every quarter
#          of it: filed, and body bytes sent / size (bar: at most 1.05)
#   kill   the same file without cuts, the agent killed (SIGKILL) once half
#          of it was sent, then started again: sent / size (bar: at most 1.05)
#   plan   a large media file at 1 MiB/s; once its download runs, the plan
#          service publishes a changed plan: seconds from the publication to
#          the new plan's subplan file (bar: at most 30, goal: at most 12),
#          with ranges honoured and with ranges ignored
#   stop   SIGTERM during that download: seconds to the agent's exit (bar:
#          at most 5)
#   bench/bad_link.sh [--quick] [scenario...]
# --quick (the test suite's mode) uses files of 6 and 24 MiB instead of 24
# and 64 MiB and checks only the bars that hold whatever the machine's
# speed: the cut file is filed at no more than 1.05 times its size, and the
# changed plan's file comes while the large download still runs. (Bytes
# lost at a kill are those in flight, the same amount whatever the file's
# size, so on the small file the kill's figure is shown, not held.)
# Environment: AGENT (agent binary; default: builds build/release),
# BENCH_DIR (work directory, kept; default a new one under /var/tmp).
# Prints a Markdown summary, also left in $BENCH_DIR/summary.md; exits 1
# when a bar is broken.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
scenarios=()
for arg in "$@"; do
  case $arg in
    --quick) quick=true ;;
    cut | kill | plan | stop) scenarios+=("$arg") ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(cut kill plan stop)
. bench/lib/agent.sh
bench_require python3 openssl sha512sum
bench_agent
work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-bad-link.XXXXXX)}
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

if $quick; then mib=(6 24); else mib=(24 64); fi
size_cut=$((mib[0] * 1048576))
size_slow=$((mib[1] * 1048576))

# ---- the scripted server -------------------------------------------------
server_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT
start_scripted_server "$work"

# A plan of one slot naming one media file served by /r/ with the given
# options, published as plan <created>.
declare -A hash_of
publish() {  # publish <created> <id> <media name> <route options>
  local created=$1 id=$2 name=$3 options=$4 hash
  hash=$(sha512sum "$docs/$name" | cut -d' ' -f1)
  hash_of[$name]=$hash
  printf '{"adverts":[{"ID":%s,"campaign":7,"hash":"%s","url":"https://127.0.0.1:%s/r/%s?%s"}]}\n' \
    "$id" "$hash" "$port" "$name" "$options" >"$docs/adverts.tmp"
  printf '{"ID":1,"created":%s,"entries":[{"start":%s,"entries":[%s]}]}\n' "$created" $((created + 60)) "$id" \
    >"$docs/mediaplan.tmp"
  mv "$docs/adverts.tmp" "$docs/adverts"
  mv "$docs/mediaplan.tmp" "$docs/mediaplan"
}

# Starts the agent on a fresh data directory unless keep is given.
start_agent() { start_scripted_agent "$@"; }
sent_of() { cat "$work/state/sent/$1" 2>/dev/null || echo 0; }
# The agent's log as far as it is written (it may not exist yet).
logged() { grep -q "$1" "$work/$2.log" 2>/dev/null; }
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
# The media file's name takes its extension from the whole URL, query
# string included, so it is looked for by the hash its plan was published
# with (hashing the media again on every poll would take CPU from the agent).
filed() { compgen -G "$work/data/files/${hash_of[$1]}*" >/dev/null; }
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.1f}')"; }

say "# Bad links ($(date -u +%Y-%m-%d), $(nproc) cores$($quick && echo ', quick'))"
say ""
created=1700000000

for scenario in "${scenarios[@]}"; do
  case $scenario in
  cut)
    head -c "$size_cut" /dev/urandom >"$docs/cut.bin"
    created=$((created + 100))
    publish "$created" 11 cut.bin "rate=4194304&cut=$((size_cut / 4))"
    before=$(sent_of cut.bin)
    start_agent cut
    wait_for 600 filed cut.bin || { echo "cut: not filed, see $work/cut.log" >&2; failed=1; }
    stop_agent
    ratio=$(python3 -c "print(f'{($(sent_of cut.bin) - $before) / $size_cut:.3f}')")
    bar "${mib[0]} MiB at 4 MiB/s cut every $((mib[0] / 4)) MiB, filed; bytes sent / size" "$ratio" 1.05
    ;;
  kill)
    head -c "$size_cut" /dev/urandom >"$docs/kill.bin"
    created=$((created + 100))
    publish "$created" 12 kill.bin "rate=4194304"
    before=$(sent_of kill.bin)
    start_agent kill
    half() { [ $(($(sent_of kill.bin) - before)) -ge $((size_cut / 2)) ]; }
    wait_for 600 half || { echo "kill: half never sent, see $work/kill.log" >&2; failed=1; }
    kill -KILL "$agent_pid"
    wait "$agent_pid" 2>/dev/null || true
    start_agent kill keep
    wait_for 600 filed kill.bin || { echo "kill: not filed after the restart, see $work/kill.log" >&2; failed=1; }
    stop_agent
    ratio=$(python3 -c "print(f'{($(sent_of kill.bin) - $before) / $size_cut:.3f}')")
    if $quick; then
      say "- ${mib[0]} MiB at 4 MiB/s, killed at half and restarted, filed; bytes sent / size: $ratio (quick mode: not held to the bar)"
    else
      bar "${mib[0]} MiB at 4 MiB/s, killed at half and restarted, filed; bytes sent / size" "$ratio" 1.05
    fi
    ;;
  plan)
    head -c "$size_slow" /dev/urandom >"$docs/slow.bin"
    head -c 1024 /dev/urandom >"$docs/small.bin"
    for options in "rate=1048576" "rate=1048576&fault=ignore-range"; do
      created=$((created + 100))
      publish "$created" 13 slow.bin "$options"
      start_agent plan
      started() { logged 'msg="Loading started" MID=13' plan; }
      wait_for 120 started || { echo "plan: no download, see $work/plan.log" >&2; failed=1; }
      sleep 2  # the download runs for a while before the plan changes
      created=$((created + 1))
      publish "$created" 14 small.bin ""
      changed_at=$(now)
      written() { [ -e "$work/data/plans/$created.$((created + 60)).mediaplan" ]; }
      wait_for 120 written || { echo "plan: the new plan's file never came, see $work/plan.log" >&2; failed=1; }
      took=$(elapsed "$changed_at" "$(now)")
      if grep -q "msg=\"Loading finished\" MID=13 " "$work/plan.log"; then
        say "- the ${mib[1]} MiB download ended before the changed plan's file was written **BROKEN**"
        failed=1
      fi
      label=$([ "$options" = "rate=1048576" ] && echo "ranges honoured" || echo "ranges ignored")
      if $quick; then
        say "- changed plan during a ${mib[1]} MiB download at 1 MiB/s ($label): its subplan file after ${took} s (quick mode: not held to the bar)"
      else
        bar "changed plan during a ${mib[1]} MiB download at 1 MiB/s ($label): seconds to its subplan file (goal 12)" "$took" 30
      fi
      stop_agent
      : >"$work/plan.log"
    done
    ;;
  stop)
    head -c "$size_slow" /dev/urandom >"$docs/stop.bin"
    created=$((created + 100))
    publish "$created" 15 stop.bin "rate=1048576"
    start_agent stop
    started() { logged 'msg="Loading started" MID=15' stop; }
    wait_for 120 started || { echo "stop: no download, see $work/stop.log" >&2; failed=1; }
    sleep 3
    signalled=$(now)
    kill -TERM "$agent_pid"
    wait "$agent_pid" 2>/dev/null || true
    took=$(elapsed "$signalled" "$(now)")
    agent_pid=""
    tail -n 1 "$work/stop.log" | grep -q 'msg=Stopped$' || { say "- no \"Stopped\" after SIGTERM **BROKEN**"; failed=1; }
    if $quick; then
      say "- SIGTERM during a ${mib[1]} MiB download: exit after ${took} s (quick mode: not held to the bar)"
    else
      bar "SIGTERM during a ${mib[1]} MiB download at 1 MiB/s: seconds to exit" "$took" 5
    fi
    ;;
  esac
done
exit "$failed"
