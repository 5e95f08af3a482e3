#!/usr/bin/env bash
# Builds the Debian package from a configured build directory, installs it
# with dpkg on a machine without a running systemd, checks what it put in
# place, verifies the unit with systemd-analyze where that is installed, and
# runs the unit's ExecStart line as the service user until the agent's first
# cycle; then SIGTERM must end it with status 0. Everything installed is
# purged again.
#
# Usage: deb_install_test.sh <build dir>. Exit 77 (skipped) unless root.
set -euo pipefail

build=${1:?usage: $0 <build dir>}
name=media-plan-agent
unit=/lib/systemd/system/$name.service
state=/var/lib/$name
wants=/etc/systemd/system/multi-user.target.wants/$name.service

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to install a package"
for tool in cpack dpkg dpkg-deb setpriv getent; do
  command -v "$tool" >/dev/null || skip "$tool not available"
done
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed"; then
  skip "$name is installed on this machine already; not touching it"
fi

user_existed=false
getent passwd "$name" >/dev/null && user_existed=true
work=$(mktemp -d /tmp/deb-install-test.XXXXXX)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  dpkg --purge "$name" >/dev/null 2>&1 || true
  rm -f "$wants"
  if ! $user_existed && getent passwd "$name" >/dev/null; then
    userdel "$name" 2>/dev/null || true
    getent group "$name" >/dev/null && groupdel "$name" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== building the package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/pkg/"$name"_*.deb)
[ -f "${debs[0]}" ] || fail "no package in $work/pkg"
deb=${debs[0]}
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/$name ./lib/systemd/system/$name.service ./etc/$name/agent.ini \
            ./etc/$name/environment ./usr/share/doc/$name/README.md; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path"
done
[ "$(dpkg-deb -f "$deb" Depends | grep -c adduser)" -eq 1 ] || fail "package does not depend on adduser"

echo "== installing it (systemd running: $([ -d /run/systemd/system ] && echo yes || echo no))"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }

# The static system user and what it may write.
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$name") || fail "no user $name"
[ "$uid" -lt 1000 ] || fail "$name is not a system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || [ "$shell" = /bin/false ] || fail "$name has a login shell: $shell"
[ "$home" = "$state" ] || fail "home of $name is $home"
[ "$(stat -c '%U:%G %a' "$state")" = "$name:$name 750" ] || fail "$state: $(stat -c '%U:%G %a' "$state")"
[ "$(stat -c '%U %a' /etc/$name/environment)" = "root 600" ] || fail "environment file is not root-only"
[ -x /usr/bin/$name ] || fail "/usr/bin/$name missing"

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "unit does not verify"; }
  # Complaints about other units on this machine are not ours.
  if grep -F "$name" "$work/verify.log"; then fail "systemd-analyze complains about the unit"; fi
else
  echo "NOTE: systemd-analyze not installed; the unit was not verified"
fi

# Enabling works offline too; removal must take the link away again.
if command -v systemctl >/dev/null; then
  systemctl enable "$name.service" >/dev/null 2>&1 || fail "systemctl enable failed"
  [ -L "$wants" ] || fail "enabling made no link $wants"
fi

echo "== running the ExecStart line as $name"
read -r -a exec_start < <(sed -n 's/^ExecStart=//p' "$unit")
[ "${exec_start[*]}" = "/usr/bin/$name /etc/$name/agent.ini" ] || fail "ExecStart is ${exec_start[*]}"
# The shipped sample, with its first cycle made visible and the plan
# service pointed at a closed loopback port.
sed -i -e 's/^loglevel = .*/loglevel = debug/' -e 's/^api = .*/api = 127.0.0.1:9/' /etc/$name/agent.ini
log=$work/agent.log
# As systemd would start it: the service user, a bare environment, /, umask 022.
(cd / && umask 0022 && exec env -i PATH=/usr/bin:/bin \
   setpriv --reuid="$name" --regid="$name" --init-groups "${exec_start[@]}") >"$log" 2>&1 &
agent_pid=$!
timeout 60 grep -q -m1 'msg="Main running"' < <(tail -n +1 -f --pid="$agent_pid" "$log") ||
  { cat "$log"; fail "no first cycle within 60 s"; }
[ "$(ps -o user= -p "$agent_pid")" = "$name" ] || fail "the agent does not run as $name"
for dir in plans files; do
  [ "$(stat -c %U "$state/$dir")" = "$name" ] || fail "$state/$dir was not made by the agent"
done
kill -TERM "$agent_pid"
# The stop comes at the next cycle start, at most one pause later.
timeout 60 tail --pid="$agent_pid" -f /dev/null || fail "the agent did not stop within 60 s"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
[ "$status" -eq 0 ] || { cat "$log"; fail "exit status $status after SIGTERM"; }
grep -q 'msg="Starting agent" version=1.0.2 type=kiosk loglevel=debug' "$log" || { cat "$log"; fail "no start line"; }
grep -q 'msg=Stopped$' "$log" || { cat "$log"; fail "no Stopped line"; }

echo "== purging"
dpkg --purge "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
for path in /usr/bin/$name "$unit" /etc/$name "$state" "$wants"; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path left after purge"
done
echo "PASS"
