# shellcheck shell=bash
# The common start of the benchmark scripts, sourced by them from the
# project root.
#
# bench_require <tool>...
#   Exits 1 naming the first tool found neither on PATH nor in /usr/sbin.
# bench_agent
#   Sets agent to the real path of $AGENT, or, when AGENT is unset, builds
#   build/release's agent and uses that. Build output goes to stderr.
# stop_agent
#   Stops the agent whose pid is in agent_pid, if any, with SIGTERM, waits
#   for it and empties agent_pid.
# start_scripted_agent <run name> [keep]
#   Starts $agent against the scripted server (port, work) on a fresh data
#   and staging directory unless keep is given, logging to <work>/<run>.log;
#   sets agent_pid.
# start_scripted_server <work>
#   Starts tests/servers/scripted_server.py on a fresh state directory
#   <work>/state (its byte counts start at 0), with certificates made once in
#   <work>/pki; sets server_pid, port and docs (the directory of the
#   documents it serves). Exits 1 when it does not come up. The caller's
#   EXIT trap stops it.

bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing tool: $tool" >&2; exit 1; }
  done
}

bench_agent() {
  if [ -z "${AGENT:-}" ]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
    cmake --build build/release --target agent >&2
    AGENT=$PWD/build/release/src/cmd/client/agent
  fi
  agent=$(realpath "$AGENT")
}

stop_agent() {
  [ -n "$agent_pid" ] || return 0
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
}

start_scripted_server() {
  local work=$1
  # A state left by an earlier run in the same directory would make every
  # byte count start where that one ended.
  rm -rf "$work/state"
  mkdir -p "$work/pki" "$work/state"
  [ -s "$work/pki/server.pem" ] || tests/servers/make_certs.sh "$work/pki" localhost >&2
  python3 tests/servers/scripted_server.py --cert "$work/pki/server.pem" --key "$work/pki/server.key" \
    --state-dir "$work/state" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 300); do
    grep -q '^READY' "$work/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
    sleep 0.1
  done
  port=$(sed -n 's/^READY https=\([0-9]*\).*/\1/p' "$work/server.out")
  [ -n "$port" ] || { echo "the scripted server did not come up" >&2; exit 1; }
  docs=$work/state/docs
}

start_scripted_agent() {
  local run=$1
  if [ "${2:-}" != keep ]; then
    rm -rf "$work/data" "$work/tmp"
    mkdir -p "$work/data" "$work/tmp"
    chmod 700 "$work/tmp"
  fi
  cat >"$work/agent.ini" <<INI
[global]
loglevel = debug
datapath = $work/data
api = 127.0.0.1:$port/d
[media]
plans = $work/data/plans
files = $work/data/files
INI
  SSL_CERT_FILE=$work/pki/ca.pem TMPDIR=$work/tmp TZ=UTC "$agent" "$work/agent.ini" >>"$work/$run.log" 2>&1 &
  agent_pid=$!
}
