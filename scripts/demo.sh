#!/usr/bin/env bash
# The agent's main job against a bundled plan service on loopback: builds
# the agent, makes a CA and a server certificate, starts nginx serving a
# sample plan, an advert list and four media files (their SHA-512 computed
# here), and runs the agent in the foreground. After DEMO_CHANGE_AFTER
# seconds (default 30) a changed plan is published and the agent adopts it.
# Ctrl-C stops everything.
#
# The agent's state (its plans, media and staging directories) and the plan
# service's logs stay in one directory across runs, DEMO_STATE (default
# build/demo/state). The media are the same bytes every run, so a second
# run finds them filed ("exists") and downloads nothing. Remove that
# directory to start afresh. Everything else lives in a directory of the
# run's own under /tmp and goes when the run ends; a run that fails to
# start also removes the state directory when it made it.
#
# DEMO_PORT (default 8443) is the plan service's loopback port, checked
# before anything starts; DEMO_LOGLEVEL (default debug) the agent's log
# level.
#
# For the test suite: DEMO_AGENT names an agent binary to run instead of
# building one; DEMO_CHECK=1 runs until the changed plan's subplan files and
# its media are filed, then stops the agent and exits 0 (1 when that has not
# happened within 90 s of the change or the agent does not stop cleanly).
# Without DEMO_PORT the check takes any free port.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
check=${DEMO_CHECK:-}
state=${DEMO_STATE:-$root/build/demo/state}

say() { echo "--- demo: $*" >&2; }

# A whole number within bounds, or the demo stops here: "$1" names the
# setting, "$2" is its value.
number_in() {
  local name=$1 value=$2 low=$3 high=$4
  if ! [[ $value =~ ^[0-9]{1,6}$ ]] || ((10#$value < low || 10#$value > high)); then
    say "$name must be a number from $low to $high, not \"$value\""
    exit 2
  fi
}

change_after=${DEMO_CHANGE_AFTER:-30}
number_in DEMO_CHANGE_AFTER "$change_after" 1 3600
change_after=$((10#$change_after))
port=${DEMO_PORT:-}
if [ -n "$port" ]; then
  number_in DEMO_PORT "$port" 1 65535
  port=$((10#$port))
elif [ -n "$check" ]; then
  # Any free loopback port, so that checks can run beside other servers.
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
else
  port=8443
fi
# Something answers there already: stop before building or starting anything.
if timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
  say "port $port on 127.0.0.1 is taken; choose a free one with DEMO_PORT, e.g. DEMO_PORT=$((port % 65535 + 1)) scripts/demo.sh"
  exit 1
fi

agent=${DEMO_AGENT:-}
if [ -z "$agent" ]; then
  # Only what the agent and the demo need; the test tool chain stays out.
  scripts/install-deps.sh demo
  # A build directory of its own, so that the demo and an install build
  # never rebuild each other's files.
  cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/demo --target agent
  agent=$root/build/demo/src/cmd/client/agent
fi

made_state=false
[ -d "$state" ] || made_state=true
mkdir -p "$state/data" "$state/log"
# The agent's staging files, out of the shared /tmp.
[ -d "$state/staging" ] || mkdir -m 0700 "$state/staging"
: >"$state/log/access.log"
: >"$state/log/error.log"
run=$(mktemp -d /tmp/agent-demo.XXXXXX)
# nginx's workers run as nobody when the demo runs as root: they must reach
# the served files. The keys stay the owner's alone.
chmod 755 "$run"
mkdir -p "$run/www/media" "$run/nginx"
mkdir -m 0700 "$run/pki"
pids=()
started=false
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$run"
  if ! $started; then
    # A failed start leaves nothing behind of its own making.
    if $made_state; then rm -rf "$state"; else rm -f "$state/log/access.log" "$state/log/error.log"; fi
  fi
}
trap cleanup EXIT

# A CA made on the spot, trusted by the agent through SSL_CERT_FILE (the
# test servers' script). The keys are for their owner only; the directory
# is, from the start.
tests/servers/make_certs.sh "$run/pki" localhost
chmod 0600 "$run/pki/ca.key" "$run/pki/server.key"

# Media: four files of pseudo-random bytes, the same every run (AES-CTR of
# zeros under a fixed key), each listed with its SHA-512.
adverts=""
ids=()
hashes=()
for i in 1 2 3 4; do
  id=$((100 + i))
  head -c $((i * 256 * 1024)) /dev/zero |
    openssl enc -aes-128-ctr -K 6d656469612d706c616e2d6167656e74 -iv "0000000000000000000000000000000$i" \
    >"$run/www/media/clip$i.mp4"
  hash=$(sha512sum "$run/www/media/clip$i.mp4" | cut -d' ' -f1)
  hashes+=("$hash")
  [ -n "$adverts" ] && adverts+=","
  adverts+="{\"ID\":$id,\"campaign\":7,\"hash\":\"$hash\",\"url\":\"https://127.0.0.1:$port/media/clip$i.mp4\",\"media\":{\"name\":\"clip$i\"}}"
  ids+=("$id")
done
printf '{"adverts":[%s]}\n' "$adverts" >"$run/www/adverts"

publish_plan() {  # created time, then the media IDs of the two slots
  local created=$1 first=$2 second=$3
  printf '{"ID":1,"created":%s,"entries":[{"start":%s,"entries":[%s]},{"start":%s,"entries":[%s]}]}\n' \
    "$created" "$((created + 600))" "$first" "$((created + 1200))" "$second" >"$run/www/mediaplan.new"
  mv "$run/www/mediaplan.new" "$run/www/mediaplan"
}
now=$(date +%s)
changed=$((now + change_after))
publish_plan "$now" "${ids[0]},${ids[1]}" "${ids[2]}"
chmod -R a+rX "$run/www"

user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user nobody nogroup;"
cat >"$run/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $run/nginx/nginx.pid;
error_log $state/log/error.log;
events { worker_connections 64; }
http {
  access_log $state/log/access.log;
  client_body_temp_path $run/nginx; proxy_temp_path $run/nginx; fastcgi_temp_path $run/nginx;
  uwsgi_temp_path $run/nginx; scgi_temp_path $run/nginx;
  default_type application/octet-stream;
  gzip on; gzip_types application/json;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $run/pki/server.pem;
    ssl_certificate_key $run/pki/server.key;
    root $run/www;
    location = /mediaplan { default_type application/json; }
    location = /adverts { default_type application/json; }
  }
}
CONF
/usr/sbin/nginx -c "$run/nginx/nginx.conf" -e "$state/log/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
# Up when it answers; a port it cannot bind after all (taken since the
# check) ends it at once, and the demo with it.
up=false
for _ in $(seq 100); do
  if ! kill -0 "$nginx_pid" 2>/dev/null; then
    say "the plan service could not start on 127.0.0.1:$port:"
    grep -m1 -o 'bind() to [^ ]* failed.*' "$state/log/error.log" >&2 || cat "$state/log/error.log" >&2
    exit 1
  fi
  if curl -s -o /dev/null --max-time 1 --cacert "$run/pki/ca.pem" "https://127.0.0.1:$port/mediaplan"; then
    up=true
    break
  fi
  sleep 0.1
done
$up || { say "the plan service did not answer on 127.0.0.1:$port"; exit 1; }
# Only the agent's requests count from here on.
: >"$state/log/access.log"

cat >"$run/agent.ini" <<CONF
[global]
type = demo
loglevel = ${DEMO_LOGLEVEL:-debug}
datapath = $state/data
api = 127.0.0.1:$port

[media]
plans = $state/data/plans
files = $state/data/files
CONF

# After change_after seconds, a changed plan: new creation time, the last
# clip added. The pause runs as a child that the subshell takes along when
# stopped, so an early Ctrl-C leaves no stray sleep behind.
( trap 'kill "$pause" 2>/dev/null; exit 0' TERM
  sleep "$change_after" & pause=$!
  wait "$pause"
  publish_plan "$changed" "${ids[0]},${ids[3]}" "${ids[1]},${ids[2]}"
  say "published a changed plan" ) &
pids+=($!)

say "plan service on https://127.0.0.1:$port, agent state in $state (Ctrl-C to stop)"
say "a changed plan is published in $change_after s"
SSL_CERT_FILE="$run/pki/ca.pem" TMPDIR="$state/staging" "$agent" "$run/agent.ini" &
agent_pid=$!
pids+=("$agent_pid")
started=true
# Background jobs of a script ignore Ctrl-C, so pass it on as SIGTERM and
# wait for the agent's own orderly stop: it ends its pause, a plan request
# and a download under way within about a second.
# Said once, however often Ctrl-C is pressed meanwhile.
stopping=false
stop_agent() {
  if ! $stopping; then
    stopping=true
    say "stopping the agent (within about a second; a download under way keeps its staging file for a resume)"
    kill -TERM "$agent_pid" 2>/dev/null || true
  fi
}
trap stop_agent INT TERM
# What this run cost the plan service in media: nothing once all is filed.
media_requests() {
  local n
  n=$(grep -c '"GET /media/' "$state/log/access.log" || true)
  say "media requests this run: ${n:-0} (nginx's access log: $state/log/access.log)"
}
if [ -n "$check" ]; then
  adopted=false
  for _ in $(seq $(((change_after + 90) * 2))); do
    if compgen -G "$state/data/plans/$changed.*.mediaplan" >/dev/null &&
       [ -f "$state/data/files/${hashes[3]}.mp4" ]; then
      adopted=true
      break
    fi
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.5
  done
  stop_agent
  status=0
  wait "$agent_pid" || status=$?
  media_requests
  $adopted || { say "the changed plan was not adopted within 90 s"; exit 1; }
  [ "$status" -eq 0 ] || { say "the agent ended with status $status"; exit 1; }
  say "the changed plan was adopted; the agent stopped cleanly"
  exit 0
fi
while kill -0 "$agent_pid" 2>/dev/null; do wait "$agent_pid" || true; done
media_requests
