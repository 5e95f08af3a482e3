#!/usr/bin/env bash
# Self-repair and small disks: the real agent against a loopback nginx whose
# plan stays the same for "a month", across a restart with its files a month
# old, with files deleted under it, and on small file systems.
#   bench/self_repair.sh [--quick] [month] [clock] [deleted] [smalldisk] [fulldisk]
#                                            (default: all five)
# Scenarios and their bars:
#   month      the filed media set 31 days back while the agent runs; after
#              two of the cleanups of every sixth cycle every media file of
#              the plan is in place, whole
#   clock      the agent stopped, every media and subplan file set 31 days
#              back (as a clock 31 days ahead sees them), the agent started
#              again: at most 0.05 x the set downloaded again, the media in
#              place
#   deleted    a media file and a subplan file deleted under the running
#              agent: both back within 90 s
#   smalldisk  media, plans and staging on a 100 MiB tmpfs holding the last
#              plan's two 30 MiB media: the new plan's two 30 MiB media filed
#              within 90 s of the switch
#   fulldisk   an 8 MiB tmpfs, a plan whose first media is bigger than the
#              disk (16 MiB, and 96 MiB) and whose others are small: the small
#              media and the subplan files filed within two cycles, no staging
#              file or resume record of the big one left
# The two disk scenarios mount a tmpfs in a mount namespace of the agent's
# own (unshare -m), which needs root; without it they are skipped with a
# message.
# Environment:
#   AGENT       agent binary (default: builds build/release and uses it)
#   BENCH_DIR   work directory, kept afterwards (default: a new one under
#               /var/tmp; a throw-away one in quick mode)
#   BENCH_PORT  loopback port for nginx (default: a free one)
# --quick: small media, a 20 MiB disk with 6 MiB media for smalldisk, one
# cleanup instead of two for month; every check still runs (about a minute
# and a half, mostly the wait for the plan check of "deleted"). Prints a
# Markdown summary, also left in $BENCH_DIR/summary.md, and exits 1 when a
# bar is not met.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/agent.sh

quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
scenarios=${*:-month clock deleted smalldisk fulldisk}
bench_require nginx curl openssl sha512sum python3
bench_agent
port=${BENCH_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
if [ "$quick" = 1 ]; then
  work=$(mktemp -d /var/tmp/agent-repair-quick.XXXXXX)
else
  work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-repair.XXXXXX)}
fi
mkdir -p "$work"
work=$(realpath "$work")
rm -rf "$work/www" "$work/run"
mkdir -p "$work/www" "$work/run"
chmod 755 "$work"
summary=$work/summary.md
: >"$summary"
say() { printf '%s\n' "$*" | tee -a "$summary"; }

agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill -KILL "$agent_pid" 2>/dev/null || true
  nginx_stop
  if [ "$quick" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
nginx_start "$work" "$port" 64 "$(nginx_plan_service_http "$work")" ""
export SSL_CERT_FILE=$ca

# Whether this process may mount a tmpfs in a mount namespace of its own.
small_disks=0
why_no_disks="not root"
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  probe=$(mktemp -d)
  if unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs "$0"' "$probe" 2>"$work/run/probe.err"; then
    small_disks=1
  else
    why_no_disks="no tmpfs mount in a namespace: $(cat "$work/run/probe.err")"
  fi
  rmdir "$probe"
fi

# ---- plans and media ----------------------------------------------------------
publications=0
# media <scenario> <id> <bytes>: a media file of random bytes for the scenario.
media() {
  mkdir -p "$work/www/$1/media"
  head -c "$3" /dev/urandom >"$work/www/$1/media/m$2.mp4"
}
# publish <scenario> <plan id> <created> <id>...: a plan naming the IDs, two
# to a slot in their order, and an advert list of every media of the
# scenario, each document with a modification time of its own.
publish() {
  local name=$1
  publications=$((publications + 1))
  python3 - "$work/www/$name" "https://127.0.0.1:$port/$name/media" "$@" <<'PY'
import hashlib, json, os, sys
www, base, name, plan_id, created = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
ids = [int(i) for i in sys.argv[6:]]
adverts = []
for f in sorted(os.listdir(os.path.join(www, "media"))):
    i = int(f[1:-4])
    h = hashlib.sha512()
    with open(os.path.join(www, "media", f), "rb") as m:
        for piece in iter(lambda: m.read(1 << 20), b""):
            h.update(piece)
    adverts.append({"ID": i, "campaign": 81000 + i, "hash": h.hexdigest(), "url": "%s/%s" % (base, f),
                    "media": {"name": f}})
    with open(os.path.join(www, "m%d.sum" % i), "w") as s:
        s.write(h.hexdigest() + "\n")
slots = [{"start": created + 600 * (k + 1), "entries": ids[2 * k:2 * k + 2]} for k in range((len(ids) + 1) // 2)]
with open(os.path.join(www, "adverts"), "w") as f:
    json.dump({"adverts": adverts}, f)
with open(os.path.join(www, "mediaplan"), "w") as f:
    json.dump({"ID": plan_id, "created": created, "entries": slots}, f)
PY
  touch -d "@$((1700000000 + publications))" "$work/www/$name/mediaplan" "$work/www/$name/adverts"
}
# The file name the agent files media <id> of <scenario> under.
filed_name() { echo "$(cat "$work/www/$1/m$2.sum").mp4"; }

# ---- the agent -----------------------------------------------------------------
# start_agent <scenario> [<tmpfs bytes>]: the agent with its media, plans and
# staging directories under $work/run/<scenario> (on a tmpfs of that size,
# mounted in its own namespace, when given). Sets agent_pid, log and view
# (where this script sees the three directories while the agent runs).
start_agent() {
  local name=$1 bytes=${2:-} dir=$work/run/$1
  mkdir -p "$dir/store"
  log=$dir/agent.log
  # A restart's log starts afresh; the run before it keeps its own.
  if [ -f "$log" ]; then mv "$log" "$dir/agent.before-restart.log"; fi
  cat >"$dir/agent.ini" <<INI
[global]
type = bench
loglevel = debug
datapath = $dir/data
api = 127.0.0.1:$port/$name

[media]
plans = $dir/store/plans
files = $dir/store/files
INI
  if [ -z "$bytes" ]; then
    mkdir -p "$dir/store/tmp"
    chmod 700 "$dir/store/tmp"
    TMPDIR=$dir/store/tmp "$agent" "$dir/agent.ini" >>"$log" 2>&1 &
    agent_pid=$!
    view=$dir/store
  else
    TMPDIR=$dir/store/tmp unshare -m sh -c 'mount -t tmpfs -o "size=$1,mode=1777" tmpfs "$0" &&
      mkdir "$0/files" "$0/plans" && mkdir -m 700 "$0/tmp" && shift && exec "$@"' \
      "$dir/store" "$bytes" "$agent" "$dir/agent.ini" >>"$log" 2>&1 &
    agent_pid=$!
    view=/proc/$agent_pid/root$dir/store
  fi
}
# Seconds since the epoch, to the millisecond.
now() { date +%s.%N | cut -c1-14; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# Waits until cond holds, at most seconds; polls, as a benchmark may.
wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended, see $log" >&2; return 1; }
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
lines() { grep -c -- "$1" "$log" || [ $? -eq 1 ]; }
logged() { grep -q -- "$1" "$log"; }
at_least() { [ "$(lines "$2")" -ge "$1" ]; }  # at_least <count> <pattern>
# Whether media <id>... of <scenario> are all filed whole.
all_filed() {
  local name=$1 id file
  shift
  for id in "$@"; do
    file=$view/files/$(filed_name "$name" "$id")
    [ -f "$file" ] && [ "$(sha512sum <"$file" | cut -d' ' -f1).mp4" = "$(filed_name "$name" "$id")" ] || return 1
  done
}
count_filed() {
  local name=$1 id n=0
  shift
  for id in "$@"; do all_filed "$name" "$id" && n=$((n + 1)); done
  echo "$n"
}
subplans_at_least() { [ "$(find "$view/plans" -name '*.mediaplan' 2>/dev/null | wc -l)" -ge "$1" ]; }
# Media requests of <scenario> in nginx's log after line <from>.
media_requests() { tail -n "+$(($2 + 1))" "$work/nginx/access.log" | grep -c " /$1/media/" || [ $? -eq 1 ]; }
access_lines() { wc -l <"$work/nginx/access.log"; }
# The synced plan: the pass that filed everything and the subplan files.
wait_synced() { wait_for 120 logged 'msg="Mediaplan filled"' && wait_for 120 all_filed "$@"; }

failed=0
fail() { echo "$*" >&2; failed=1; }
# Sets ids to the media IDs 1 to <count>.
set_ids() { mapfile -t ids < <(seq 1 "$1"); }

say "## Self-repair and small disks, $(date -u '+%Y-%m-%d %H:%M UTC')"
say ""
say "- machine: $(nproc) cores, $(uname -r); agent: $agent"
say "- load before: $(uptime | sed 's/.*load average/load average/')"
[ "$quick" = 1 ] && say "- quick mode: small media, one cleanup for month; the figures mean little"
say ""
say "| Scenario | Figure | Bar | Met |"
say "|---|---|---|---|"
row() { say "| $1 | $2 | $3 | $4 |"; }
yes_no() { if [ "$1" = 1 ]; then echo yes; else echo "**no**"; fi; }

for s in $scenarios; do
  case $s in
    month)
      count=6 size=$((1 << 20)) cleanups=2
      [ "$quick" = 1 ] && count=3 size=$((64 << 10)) cleanups=1
      set_ids "$count"
      for id in "${ids[@]}"; do media month "$id" "$size"; done
      publish month 1 1700000000 "${ids[@]}"
      start_agent month
      wait_synced month "${ids[@]}" || fail "month: never synced, see $log"
      touch -d '31 days ago' "$view"/files/*
      from=$(access_lines)
      before=$(lines 'msg="Media cleanup finished"')
      wait_for 200 at_least $((before + cleanups)) 'msg="Media cleanup finished"' ||
        fail "month: no cleanup, see $log"
      in_place=$(count_filed month "${ids[@]}")
      again=$(media_requests month "$from")
      stop_agent
      ok=0
      [ "$in_place" -eq "$count" ] && ok=1
      [ "$ok" = 1 ] || fail "month: $in_place of $count media in place, see $log"
      row month "$in_place of $count media in place after $cleanups cleanups of media 31 days old; $again downloaded again" \
        "every media in place" "$(yes_no $ok)" ;;
    clock)
      count=20 size=$((512 << 10))
      [ "$quick" = 1 ] && count=4 size=$((64 << 10))
      set_ids "$count"
      for id in "${ids[@]}"; do media clock "$id" "$size"; done
      publish clock 1 1700000000 "${ids[@]}"
      start_agent clock
      wait_synced clock "${ids[@]}" || fail "clock: never synced, see $log"
      stop_agent
      touch -d '31 days ago' "$view"/files/* "$view"/plans/*
      from=$(access_lines)
      start_agent clock
      # The first pass after the restart, whatever it did, and the subplan
      # files of the plan, adopted anew.
      wait_for 120 logged 'msg="Media \(already filed\|loading pass\)"' ||
        fail "clock: no pass after the restart, see $log"
      wait_for 120 logged 'msg="Mediaplan filled"' || fail "clock: no subplan files after the restart, see $log"
      in_place=$(count_filed clock "${ids[@]}")
      again=$(media_requests clock "$from")
      stop_agent
      ratio=$(awk -v a="$again" -v n="$count" 'BEGIN { printf "%.2f", a / n }')
      ok=0
      [ "$in_place" -eq "$count" ] && awk -v r="$ratio" 'BEGIN { exit !(r <= 0.05) }' && ok=1
      [ "$ok" = 1 ] || fail "clock: $again of $count downloaded again, $in_place in place, see $log"
      row clock "restart over files 31 days old: $again of $count media downloaded again ($ratio x the set), $in_place in place" \
        "at most 0.05 x, all in place" "$(yes_no $ok)" ;;
    deleted)
      count=3 size=$((256 << 10))
      set_ids "$count"
      for id in "${ids[@]}"; do media deleted "$id" "$size"; done
      publish deleted 1 1700000000 "${ids[@]}"
      start_agent deleted
      wait_synced deleted "${ids[@]}" || fail "deleted: never synced, see $log"
      plan=$(find "$view/plans" -name '*.mediaplan' | sort | head -n 1)
      rm "$view/files/$(filed_name deleted 2)" "$plan"
      t0=$(now)
      media_back="" plan_back=""
      deadline=$((SECONDS + 180))
      while { [ -z "$media_back" ] || [ -z "$plan_back" ]; } && [ "$SECONDS" -lt "$deadline" ]; do
        [ -n "$media_back" ] || ! all_filed deleted 2 || media_back=$(seconds_since "$t0")
        [ -n "$plan_back" ] || [ ! -f "$plan" ] || plan_back=$(seconds_since "$t0")
        sleep 0.1
      done
      stop_agent
      ok=0
      [ -n "$media_back" ] && [ -n "$plan_back" ] &&
        awk -v a="$media_back" -v b="$plan_back" 'BEGIN { exit !(a <= 90 && b <= 90) }' && ok=1
      [ "$ok" = 1 ] || fail "deleted: media back after ${media_back:-never} s, subplan after ${plan_back:-never} s, see $log"
      row deleted "media file back after ${media_back:-never} s, subplan file after ${plan_back:-never} s" \
        "both within 90 s" "$(yes_no $ok)" ;;
    smalldisk)
      if [ "$small_disks" = 0 ]; then
        say "| smalldisk | skipped: $why_no_disks | | |"
        continue
      fi
      disk=$((100 << 20)) size=$((30 << 20))
      [ "$quick" = 1 ] && disk=$((20 << 20)) size=$((6 << 20))
      for id in 1 2 3 4; do media smalldisk "$id" "$size"; done
      publish smalldisk 1 1700000000 1 2
      start_agent smalldisk "$disk"
      wait_synced smalldisk 1 2 || fail "smalldisk: plan 1 never synced, see $log"
      publish smalldisk 2 1700000100 3 4
      t0=$(now)
      took=never
      wait_for 180 all_filed smalldisk 3 4 && took=$(seconds_since "$t0")
      old_left=$(count_filed smalldisk 1 2)
      removed=$(lines 'msg="Media removed for room"')
      stop_agent
      ok=0
      [ "$took" != never ] && awk -v a="$took" 'BEGIN { exit !(a <= 90) }' && ok=1
      [ "$ok" = 1 ] || fail "smalldisk: the new plan's media filed after $took s, see $log"
      row smalldisk "$((disk >> 20)) MiB disk, 2 x $((size >> 20)) MiB media: the new plan's two filed $took s after the switch; the old plan's removed for room: $removed, left: $old_left" \
        "within 90 s" "$(yes_no $ok)" ;;
    fulldisk)
      if [ "$small_disks" = 0 ]; then
        say "| fulldisk | skipped: $why_no_disks | | |"
        continue
      fi
      bigs="16 96"
      [ "$quick" = 1 ] && bigs=16
      for big in $bigs; do
        name=fulldisk$big
        media "$name" 1 $((big << 20))
        for id in 2 3 4; do media "$name" "$id" $((256 << 10)); done
        publish "$name" 1 1700000000 1 2 3 4
        t0=$(now)
        start_agent "$name" $((8 << 20))
        took=never cycles=""
        if wait_for 120 all_filed "$name" 2 3 4 && wait_for 120 subplans_at_least 2; then
          took=$(seconds_since "$t0")
          cycles=$(lines 'msg="Main running"')
        fi
        wait_for 60 logged 'msg="No room for media" MID=1 ' || true
        big_staged=$(find "$view/tmp" -name '81001.1*' | wc -l)
        # statfs of the path itself: df would name the mount this script sees.
        free_kib=$(stat -f -c '%a %S' "$view/files" | awk '{ print int($1 * $2 / 1024) }')
        no_room=$(lines 'msg="No room for media" MID=1 ')
        stop_agent
        ok=0
        [ -n "$cycles" ] && [ "$cycles" -le 2 ] && [ "$big_staged" -eq 0 ] && [ "$no_room" -ge 1 ] && ok=1
        [ "$ok" = 1 ] || fail "fulldisk: $big MiB media: cycles ${cycles:-never}, staged $big_staged, see $log"
        row "fulldisk, first media $big MiB" "8 MiB disk: 3 small media and 2 subplan files filed in cycle ${cycles:-never} ($took s); files of the big one left: $big_staged; \"No room for media\" lines: $no_room; free: $free_kib KiB" \
          "within two cycles, nothing of the big one" "$(yes_no $ok)"
      done ;;
    *) echo "unknown scenario: $s" >&2; exit 2 ;;
  esac
done
say ""
say "- load after: $(uptime | sed 's/.*load average/load average/')"
say "- logs: $work/run/<scenario>/agent.log"
exit "$failed"
