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
