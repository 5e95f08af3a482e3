#!/usr/bin/env bash
# The agent's main job against a bundled plan service on loopback: builds
# the agent, makes a CA and a server certificate, starts nginx serving a
# sample plan, an advert list and a few media files (their SHA-512 computed
# here), and runs the agent in the foreground, staging its downloads in a
# private directory of the demo's own (TMPDIR). After 30 seconds a changed
# plan is published and the agent adopts it. Ctrl-C stops everything.
# DEMO_PORT (default 8443) is the plan service's loopback port; DEMO_LOGLEVEL
# (default debug) the agent's log level.
#
# For the test suite: DEMO_AGENT names an agent binary to run instead of
# building one; DEMO_CHECK=1 runs until the changed plan's subplan files and
# its new media are filed, then stops the agent and exits 0 (1 when that
# has not happened within 90 s or the agent does not stop cleanly).
set -euo pipefail
cd "$(dirname "$0")/.."
agent=${DEMO_AGENT:-}
if [ -z "$agent" ]; then
  scripts/install-deps.sh
  # A build directory of its own, so that the demo and an install build
  # never rebuild each other's files.
  cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/demo --target agent
  agent=$(pwd)/build/demo/src/cmd/client/agent
fi
check=${DEMO_CHECK:-}

port=${DEMO_PORT:-}
if [ -z "$port" ] && [ -n "$check" ]; then
  # Any free loopback port, so that checks can run beside other servers.
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
port=${port:-8443}
demo=$(mktemp -d /tmp/agent-demo.XXXXXX)
chmod 755 "$demo"
mkdir -p "$demo/www/media" "$demo/pki" "$demo/nginx" "$demo/data"
# The agent's staging files, out of the shared /tmp.
mkdir -m 0700 "$demo/staging"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$check" ]; then rm -rf "$demo"; else echo "demo files left in $demo"; fi
}
trap cleanup EXIT

# A CA made on the spot, trusted by the agent through SSL_CERT_FILE.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Demo plan service CA" \
  -keyout "$demo/pki/ca.key" -out "$demo/pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$demo/pki/server.key" -out "$demo/pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' > "$demo/pki/ext.cnf"
openssl x509 -req -in "$demo/pki/server.csr" -CA "$demo/pki/ca.pem" -CAkey "$demo/pki/ca.key" \
  -CAcreateserial -days 2 -extfile "$demo/pki/ext.cnf" -out "$demo/pki/server.pem" 2>/dev/null

# Media: a few files of random bytes, each listed with its SHA-512.
adverts=""
ids=()
hashes=()
for i in 1 2 3 4; do
  id=$((100 + i))
  head -c $((i * 256 * 1024)) /dev/urandom > "$demo/www/media/clip$i.mp4"
  hash=$(sha512sum "$demo/www/media/clip$i.mp4" | cut -d' ' -f1)
  hashes+=("$hash")
  [ -n "$adverts" ] && adverts+=","
  adverts+="{\"ID\":$id,\"campaign\":7,\"hash\":\"$hash\",\"url\":\"https://127.0.0.1:$port/media/clip$i.mp4\",\"media\":{\"name\":\"clip$i\"}}"
  ids+=("$id")
done
printf '{"adverts":[%s]}\n' "$adverts" > "$demo/www/adverts"

publish_plan() {  # created time, then the media IDs of the two slots
  local created=$1 first=$2 second=$3
  printf '{"ID":1,"created":%s,"entries":[{"start":%s,"entries":[%s]},{"start":%s,"entries":[%s]}]}\n' \
    "$created" "$((created + 600))" "$first" "$((created + 1200))" "$second" > "$demo/www/mediaplan.new"
  mv "$demo/www/mediaplan.new" "$demo/www/mediaplan"
}
now=$(date +%s)
publish_plan "$now" "${ids[0]},${ids[1]}" "${ids[2]}"

user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user nobody nogroup;"
cat > "$demo/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $demo/nginx/access.log;
  client_body_temp_path $demo/nginx; proxy_temp_path $demo/nginx; fastcgi_temp_path $demo/nginx;
  uwsgi_temp_path $demo/nginx; scgi_temp_path $demo/nginx;
  default_type application/octet-stream;
  gzip on; gzip_types application/json;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $demo/pki/server.pem;
    ssl_certificate_key $demo/pki/server.key;
    root $demo/www;
    location = /mediaplan { default_type application/json; }
    location = /adverts { default_type application/json; }
  }
}
CONF
chmod -R a+rX "$demo"
/usr/sbin/nginx -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
# Up when it answers; a port it cannot bind ends it at once, and the demo
# with it.
for _ in $(seq 100); do
  if ! kill -0 "$nginx_pid" 2>/dev/null; then
    echo "--- demo: the plan service could not listen on 127.0.0.1:$port:" >&2
    grep -m1 -o 'bind() to [^ ]* failed.*' "$demo/nginx/error.log" >&2 || cat "$demo/nginx/error.log" >&2
    echo "--- demo: choose a free port with DEMO_PORT, e.g. DEMO_PORT=$((port + 1)) scripts/demo.sh" >&2
    exit 1
  fi
  curl -s -o /dev/null --max-time 1 --cacert "$demo/pki/ca.pem" "https://127.0.0.1:$port/mediaplan" && break
  sleep 0.1
done

cat > "$demo/agent.ini" <<CONF
[global]
type = demo
loglevel = ${DEMO_LOGLEVEL:-debug}
datapath = $demo/data
api = 127.0.0.1:$port

[media]
plans = $demo/data/plans
files = $demo/data/files
CONF

# After 30 seconds, a changed plan: new creation time, the last clip added.
# The pause runs as a child that the subshell takes along when stopped, so
# an early Ctrl-C leaves no stray sleep behind.
( trap 'kill "$pause" 2>/dev/null; exit 0' TERM
  sleep 30 & pause=$!
  wait "$pause"
  publish_plan "$((now + 30))" "${ids[0]},${ids[3]}" "${ids[1]},${ids[2]}"
  echo "--- demo: published a changed plan" >&2 ) &
pids+=($!)

echo "--- demo: plan service on https://127.0.0.1:$port, data in $demo/data (Ctrl-C to stop)" >&2
echo "--- demo: a changed plan is published in 30 s" >&2
SSL_CERT_FILE="$demo/pki/ca.pem" TMPDIR="$demo/staging" "$agent" "$demo/agent.ini" &
agent_pid=$!
# Background jobs of a script ignore Ctrl-C, so pass it on as SIGTERM and
# wait for the agent's own orderly stop (at most one cycle and its pause).
# Said once, however often Ctrl-C is pressed meanwhile.
stopping=false
stop_agent() {
  if ! $stopping; then
    stopping=true
    echo "--- demo: stopping the agent (at its next cycle start, within about 10 s)" >&2
    kill -TERM "$agent_pid" 2>/dev/null || true
  fi
}
trap stop_agent INT TERM
if [ -n "$check" ]; then
  adopted=false
  for _ in $(seq 180); do
    if compgen -G "$demo/data/plans/$((now + 30)).*.mediaplan" >/dev/null &&
       [ -f "$demo/data/files/${hashes[3]}.mp4" ]; then
      adopted=true
      break
    fi
    sleep 0.5
  done
  stop_agent
  status=0
  wait "$agent_pid" || status=$?
  $adopted || { echo "--- demo: the changed plan was not adopted within 90 s" >&2; exit 1; }
  [ "$status" -eq 0 ] || { echo "--- demo: the agent ended with status $status" >&2; exit 1; }
  echo "--- demo: the changed plan was adopted; the agent stopped cleanly" >&2
  exit 0
fi
while kill -0 "$agent_pid" 2>/dev/null; do wait "$agent_pid" || true; done
