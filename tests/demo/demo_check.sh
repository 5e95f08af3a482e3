#!/usr/bin/env bash
# The demo as a user meets it, with the agent of this build:
#  - a DEMO_PORT that is no port, or a taken one, stops it at once and
#    leaves nothing behind;
#  - its check mode, run twice on one state directory: the first run
#    downloads the media and adopts the changed plan; the second finds the
#    media filed and makes no media request (nginx's access log holds
#    none), yet adopts its changed plan too.
# Usage: demo_check.sh <state dir>; DEMO_AGENT names the agent.
set -euo pipefail
state=${1:?usage: $0 <state dir>}
demo=$(cd "$(dirname "$0")/../.." && pwd)/scripts/demo.sh
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$state" "$state.refused"

echo "== refused ports"
for bad in abc 0 65536 -1 8443x; do
  status=0
  DEMO_STATE=$state.refused DEMO_PORT=$bad "$demo" 2>"$state.err" || status=$?
  [ "$status" -eq 2 ] || fail "DEMO_PORT=$bad: status $status: $(cat "$state.err")"
  grep -q "DEMO_PORT must be a number from 1 to 65535" "$state.err" || fail "DEMO_PORT=$bad: $(cat "$state.err")"
done
# A port something listens on.
coproc listener {
  exec python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); sys.stdin.read()'
}
read -r taken <&"${listener[0]}"
status=0
DEMO_STATE=$state.refused DEMO_PORT=$taken "$demo" 2>"$state.err" || status=$?
# shellcheck disable=SC2154 # set by coproc
kill "$listener_PID" 2>/dev/null || true
[ "$status" -eq 1 ] || fail "taken port $taken: status $status: $(cat "$state.err")"
grep -q "port $taken on 127.0.0.1 is taken" "$state.err" || fail "taken port: $(cat "$state.err")"
[ ! -e "$state.refused" ] || fail "a refused start left $state.refused"
rm -f "$state.err"

media_requests() { grep -c '"GET /media/' "$state/log/access.log" || true; }
for run in first second; do
  echo "== $run run"
  DEMO_STATE=$state "$demo" || fail "the $run run failed"
  n=$(media_requests)
  if [ $run = first ]; then
    [ "$n" -ge 4 ] || fail "the first run made $n media requests, not the 4 media"
  else
    [ "$n" -eq 0 ] || fail "the second run made $n media requests; its media were filed"
  fi
  [ -z "$(ls -A "$state/staging")" ] || fail "staging files left: $(ls -A "$state/staging")"
done
echo "PASS"
