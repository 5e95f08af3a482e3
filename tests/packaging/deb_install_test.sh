#!/usr/bin/env bash
# The Debian package's life cycle on a machine without a running systemd:
# builds the package, runs lintian on it, installs it, checks what it put
# in place (user, modes, manual page, unit settings, systemd-analyze
# verify), runs the unit's ExecStartPre and ExecStart lines as the service
# user against a loopback plan service (nginx) until a media file and a
# subplan file are filed, reads both as another unprivileged user, stops the
# agent with SIGTERM, upgrades to a newer build of the package (an edited
# configuration is kept), removes it (the configuration and the state stay)
# and purges it (both go; the system user stays).
#
# Usage: deb_install_test.sh <build dir> [lint|no-lint]. lint (the default)
# runs lintian, for a build made with the hardening flags. Exit 77
# (skipped) unless root.
set -euo pipefail

build=${1:?usage: $0 <build dir> [lint|no-lint]}
lint=${2:-lint}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
name=media-plan-agent
unit=/lib/systemd/system/$name.service
state=/var/lib/$name
wants=/etc/systemd/system/multi-user.target.wants/$name.service
other_user=nobody

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to install a package"
for tool in cpack dpkg dpkg-deb setpriv getent openssl /usr/sbin/nginx python3 sha512sum; do
  command -v "$tool" >/dev/null || skip "$tool not available"
done
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed"; then
  skip "$name is installed on this machine already; not touching it"
fi

user_existed=false
getent passwd "$name" >/dev/null && user_existed=true
work=$(mktemp -d /tmp/deb-install-test.XXXXXX)
# The service user reads the test CA from here.
chmod 0755 "$work"
agent_pid=""
nginx_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -KILL "$nginx_pid" 2>/dev/null || true
  dpkg --purge "$name" >/dev/null 2>&1 || true
  rm -f "$wants"
  if ! $user_existed && getent passwd "$name" >/dev/null; then
    userdel "$name" 2>/dev/null || true
    getent group "$name" >/dev/null && groupdel "$name" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== building the package, and a newer build of it to upgrade to"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/pkg/"$name"_*.deb)
[ -f "${debs[0]}" ] || fail "no package in $work/pkg"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg-next" -D CPACK_PACKAGE_VERSION="$version+next" \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack of the newer build failed"; }
next_debs=("$work"/pkg-next/"$name"_*.deb)
next_deb=${next_debs[0]}
[ "$(dpkg-deb -f "$next_deb" Version)" = "$version+next" ] || fail "the newer build is $(dpkg-deb -f "$next_deb" Version)"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/$name ./lib/systemd/system/$name.service ./etc/$name/agent.ini \
            ./etc/$name/environment ./usr/share/doc/$name/README.md ./usr/share/doc/$name/copyright \
            ./usr/share/doc/$name/docs/operating.md ./usr/share/doc/$name/docs/bounds.md \
            ./usr/share/doc/$name/changelog.gz ./usr/share/man/man8/$name.8.gz \
            ./usr/lib/sysusers.d/$name.conf ./usr/lib/tmpfiles.d/$name.conf \
            ./usr/share/lintian/overrides/$name; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path"
done
[ "$(dpkg-deb -f "$deb" Depends | grep -c adduser)" -eq 1 ] || fail "package does not depend on adduser"

if [ "$lint" = no-lint ]; then
  echo "NOTE: not a hardened build; lintian not run"
elif command -v lintian >/dev/null; then
  echo "== lintian"
  # Every tag down to the info and pedantic ones (--info alone only explains
  # them); overrides carry their reasons.
  lintian --pedantic --display-info --info --fail-on error,warning,info,pedantic "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian reports on the package"; }
  if grep -E '^[EWIP]:' "$work/lintian.log"; then fail "lintian reports on the package"; fi
else
  echo "NOTE: lintian not installed; the package was not checked"
fi

echo "== installing it (systemd running: $([ -d /run/systemd/system ] && echo yes || echo no))"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }

# The static system user and what it may write.
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$name") || fail "no user $name"
[ "$uid" -lt 1000 ] || fail "$name is not a system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || [ "$shell" = /bin/false ] || fail "$name has a login shell: $shell"
[ "$home" = "$state" ] || fail "home of $name is $home"
# Open to the player, staging private, a place for the metrics file.
for want in "$state $name:$name 755" "$state/tmp $name:$name 700" "$state/metrics $name:$name 755"; do
  read -r dir owner_mode <<<"$want"
  [ "$(stat -c '%U:%G %a' "$dir")" = "$owner_mode" ] || fail "$dir: $(stat -c '%U:%G %a' "$dir"), not $owner_mode"
done
[ "$(stat -c '%U %a' /etc/$name/environment)" = "root 600" ] || fail "environment file is not root-only"
[ -x /usr/bin/$name ] || fail "/usr/bin/$name missing"
# The sysusers.d line agrees with the user the package made.
grep -q "^u $name - \"[^\"]*\" $state /usr/sbin/nologin\$" /usr/lib/sysusers.d/$name.conf ||
  fail "sysusers.d entry does not match the user"

echo "== the manual page"
[ "$(man -w $name)" = /usr/share/man/man8/$name.8.gz ] || fail "man -w $name gives $(man -w $name)"
MANPAGER=cat MANWIDTH=80 man $name >"$work/man.txt" 2>"$work/man.err" || fail "man $name failed"
for text in "SYNOPSIS" "EXIT STATUS" "ENVIRONMENT" "TMPDIR" "SSL_CERT_FILE" "maxrate" "window" "BOUNDS" \
            "plan service document body"; do
  grep -q "$text" "$work/man.txt" || fail "the manual page lacks $text"
done
# Bounds are told as values for an administrator, not as names in the code.
# (No grep -q at the end of a pipe: its early exit would fail the pipe.)
bounds=$(sed -n '/^BOUNDS/,/^SEE ALSO/p' "$work/man.txt")
grep -q "64 MiB" <<<"$bounds" || fail "the manual page's BOUNDS lack their values"
if sed -n '/^BOUNDS/,/^SEE ALSO/p' "$work/man.txt" | grep -E '::|kMax'; then
  fail "the manual page's BOUNDS name code"
fi
[ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "man wrote warnings"; }

echo "== the unit"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "unit does not verify"; }
  # Complaints about other units on this machine are not ours.
  if grep -F "$name" "$work/verify.log"; then fail "systemd-analyze complains about the unit"; fi
else
  echo "NOTE: systemd-analyze not installed; the unit was not verified"
fi
# Write access to the state directory only: a read-only system, a private
# /tmp, no further writable path, staging in the state directory.
for line in "ProtectSystem=strict" "PrivateTmp=yes" "StateDirectory=$name" "StateDirectoryMode=0755" \
            "UMask=0022" "User=$name" "Environment=TMPDIR=$state/tmp" \
            "ExecStartPre=/usr/bin/install -d -m 0700 $state/tmp"; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
if grep -E '^(ReadWritePaths|PrivateTmp=no|ProtectSystem=(no|yes|full)$)' "$unit"; then
  fail "the unit opens more than its state directory"
fi

# Enabling works offline too; purging must take the link away again.
if command -v systemctl >/dev/null; then
  systemctl enable "$name.service" >/dev/null 2>&1 || fail "systemctl enable failed"
  [ -L "$wants" ] || fail "enabling made no link $wants"
fi

echo "== a loopback plan service"
mkdir -p "$work/pki" "$work/www/media" "$work/nginx"
sh "$source_dir/tests/servers/make_certs.sh" "$work/pki" localhost
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|@PORT@|$port|g" -e "s|@ROOT@|$work/www|g" -e "s|@WORK@|$work/nginx|g" \
    -e "s|@CERT@|$work/pki/server.pem|g" -e "s|@KEY@|$work/pki/server.key|g" \
    "$source_dir/tests/servers/nginx.conf.in" >"$work/nginx/nginx.conf"
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
campaign=$((100000 + RANDOM))  # its staging name is /tmp/<campaign>.5 while staged there
head -c 65536 /dev/urandom >"$work/www/media/clip.bin"
hash=$(sha512sum "$work/www/media/clip.bin" | cut -d' ' -f1)
printf '{"adverts":[{"ID":5,"campaign":%s,"hash":"%s","url":"https://127.0.0.1:%s/media/clip.bin"}]}\n' "$campaign" \
  "$hash" "$port" >"$work/www/adverts"
printf '{"ID":1,"created":1700000000,"entries":[{"start":1700000600,"entries":[5]}]}\n' >"$work/www/mediaplan"
timeout 30 sh -c "until curl -sfk https://127.0.0.1:$port/mediaplan >/dev/null; do sleep 0.1; done" ||
  { cat "$work/nginx/error.log"; fail "nginx did not come up"; }

echo "== running the ExecStartPre and ExecStart lines as $name"
rm -rf "${state:?}/tmp"  # ExecStartPre makes it again
read -r -a exec_pre < <(sed -n 's/^ExecStartPre=//p' "$unit")
read -r -a exec_start < <(sed -n 's/^ExecStart=//p' "$unit")
[ "${exec_start[*]}" = "/usr/bin/$name /etc/$name/agent.ini" ] || fail "ExecStart is ${exec_start[*]}"
# The shipped sample, with its cycles made visible and the plan service
# pointed at the loopback one.
sed -i -e 's/^loglevel = .*/loglevel = debug/' -e "s/^api = .*/api = 127.0.0.1:$port/" /etc/$name/agent.ini
log=$work/agent.log
# As systemd would start it: the service user, a bare environment with the
# unit's own variable, /, umask 022. Replaces the calling (sub)shell.
as_service() {
  cd / && umask 0022 && exec env -i PATH=/usr/bin:/bin TMPDIR="$state/tmp" SSL_CERT_FILE="$work/pki/ca.pem" \
    setpriv --reuid="$name" --regid="$name" --init-groups "$@"
}
(as_service "${exec_pre[@]}") || fail "ExecStartPre failed"
[ "$(stat -c '%U %a' "$state/tmp")" = "$name 700" ] || fail "ExecStartPre made $state/tmp $(stat -c '%U %a' "$state/tmp")"
: >"$log"  # there before tail looks for it
as_service "${exec_start[@]}" >"$log" 2>&1 &
agent_pid=$!
timeout 180 grep -q -m1 'msg="Subplan moved"' < <(tail -n +1 -f --pid="$agent_pid" "$log") ||
  { cat "$log"; fail "no subplan filed within 180 s"; }
# The loading pass may end after the subplan files are written.
timeout 180 grep -q -m1 'msg="Media loading pass" loaded=1' < <(tail -n +1 -f --pid="$agent_pid" "$log") ||
  { cat "$log"; fail "no media filed within 180 s"; }
[ "$(ps -o user= -p "$agent_pid")" = "$name" ] || fail "the agent does not run as $name"

echo "== reading the filed files as $other_user"
media=$state/files/$hash.bin
subplan=$state/plans/1700000000.1700000600.mediaplan
as_other() { setpriv --reuid="$other_user" --regid=nogroup --clear-groups "$@"; }
as_other cmp "$media" "$work/www/media/clip.bin" || fail "$other_user cannot read $media as filed"
[ "$(as_other cat "$subplan")" = "5 $campaign https://127.0.0.1:$port/media/clip.bin $hash" ] ||
  fail "$other_user reads $subplan as: $(as_other cat "$subplan" 2>&1)"
if as_other ls "$state/tmp" >/dev/null 2>&1; then fail "$other_user can list the staging directory"; fi
# The staging files went into the private directory and left it with
# their publication; nothing of the agent's is in the shared /tmp.
[ -z "$(ls -A "$state/tmp")" ] || fail "staging files left: $(ls -A "$state/tmp")"
# Other processes' files come and go in /tmp meanwhile; find's complaints
# about them are not this test's business.
leftovers=$(find /tmp -xdev -user "$name" 2>/dev/null | head || true)
[ -z "$leftovers" ] || fail "files of $name in /tmp: $leftovers"

kill -TERM "$agent_pid"
# The stop ends the pause or the request under way at once; the bound is generous.
timeout 60 tail --pid="$agent_pid" -f /dev/null || fail "the agent did not stop within 60 s"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
[ "$status" -eq 0 ] || { cat "$log"; fail "exit status $status after SIGTERM"; }
grep -q "msg=\"Starting agent\" version=$version type=kiosk loglevel=debug" "$log" || { cat "$log"; fail "no start line"; }
grep -q 'msg=Stopped$' "$log" || { cat "$log"; fail "no Stopped line"; }

echo "== upgrading to $version+next"
echo "HTTPS_PROXY=http://proxy.example.net:3128" >>/etc/$name/environment
cp /etc/$name/agent.ini "$work/agent.ini.edited"
cp /etc/$name/environment "$work/environment.edited"
dpkg -i "$next_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the upgrade failed"; }
[ "$(dpkg-query -W -f='${Version}' "$name")" = "$version+next" ] || fail "the upgrade did not take"
cmp -s /etc/$name/agent.ini "$work/agent.ini.edited" || fail "the upgrade changed the edited agent.ini"
cmp -s /etc/$name/environment "$work/environment.edited" || fail "the upgrade changed the edited environment"
[ "$(stat -c '%U %a' /etc/$name/environment)" = "root 600" ] || fail "the upgrade opened the environment file"
[ "$(getent passwd "$name" | cut -d: -f3)" = "$uid" ] || fail "the upgrade changed the user"
cmp -s "$media" "$work/www/media/clip.bin" || fail "the upgrade lost the filed media"
if command -v systemctl >/dev/null; then
  [ -L "$wants" ] || fail "the upgrade lost the enablement"
fi

echo "== removing"
dpkg --remove "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --remove failed"; }
[ ! -e /usr/bin/$name ] || fail "/usr/bin/$name left after removal"
[ -f /etc/$name/agent.ini ] || fail "removal took the configuration"
[ -f "$media" ] || fail "removal took the media"

echo "== purging"
dpkg --purge "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
for path in /usr/bin/$name "$unit" /etc/$name "$state" "$wants" /etc/systemd/system/$name.service; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path left after purge"
done
getent passwd "$name" >/dev/null || fail "purge removed the system user"
echo "PASS"
