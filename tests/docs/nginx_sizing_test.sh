#!/usr/bin/env bash
# The nginx settings docs/operating.md gives for a plan service of 50 000
# devices ("Sizing a plan service"), held to a real nginx, so that what
# operators copy loads and does what the text says: the block loads without
# a warning, and nginx run with it (on loopback, with a throw-away
# certificate) serves the plan as gzipped JSON, answers the agent's
# conditional poll with 304, and keeps the connection for the next poll.
#   nginx_sizing_test.sh <path of docs/operating.md>
set -euo pipefail
doc=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# nginx's workers may run as another user: they must reach the files.
chmod 755 "$tmp"

# The indented block that follows "The nginx settings for it", unindented.
awk '/^The nginx settings for it/ { found = 1; next }
     found && /^    / { sub(/^    /, ""); print; started = 1; next }
     found && started && /^$/ { print; next }
     found && started { exit }' "$doc" >"$tmp/doc.conf"
for directive in worker_connections worker_rlimit_nofile keepalive_timeout keepalive_requests \
  open_file_cache etag "listen 443 "; do
  grep -q "$directive" "$tmp/doc.conf" || fail "the settings block has no $directive"
done

mkdir -p "$tmp/pki" "$tmp/www"
"$repo/tests/servers/make_certs.sh" "$tmp/pki" localhost
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The document's paths and port, moved into the scratch directory; the
# process settings a foreground run needs, in front.
{
  printf 'daemon off;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\n' "$tmp" "$tmp"
  sed -e "s#/etc/nginx/plan/cert.pem#$tmp/pki/server.pem#" \
    -e "s#/etc/nginx/plan/key.pem#$tmp/pki/server.key#" \
    -e "s#/srv/plan#$tmp/www#" \
    -e "s#/var/log/nginx/#$tmp/#" \
    -e "s#listen 443 #listen 127.0.0.1:$port #" \
    -e "s#^http {#http {\n    client_body_temp_path $tmp; proxy_temp_path $tmp; fastcgi_temp_path $tmp;\n    uwsgi_temp_path $tmp; scgi_temp_path $tmp;#" \
    "$tmp/doc.conf"
} >"$tmp/nginx.conf"
grep -q "$tmp/pki/server.pem" "$tmp/nginx.conf" || fail "the certificate path of the block was not found"

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -t -c "$tmp/nginx.conf" -e "$tmp/error.log" 2>"$tmp/check.out" ||
  { cat "$tmp/check.out" >&2; fail "nginx -t refused the settings"; }
if grep -E '\[(warn|emerg|alert|crit)\]' "$tmp/check.out" >&2; then fail "nginx -t warned"; fi

# A plan long enough for gzip, served by the settings as they stand.
entries=""
for slot in $(seq 0 47); do entries+="${entries:+,}{\"start\":$((1700000060 + slot * 1800)),\"entries\":[1,2,3]}"; done
printf '{"ID":4,"created":1700000000,"entries":[%s]}\n' "$entries" >"$tmp/www/mediaplan"
chmod 644 "$tmp/www/mediaplan"
"$nginx_bin" -c "$tmp/nginx.conf" -e "$tmp/error.log" 2>>"$tmp/error.log" &
nginx_pid=$!
url=https://127.0.0.1:$port/mediaplan
curl_poll() { curl -sS --cacert "$tmp/pki/ca.pem" --compressed -H "User-Agent: ostrel-planner/1.0.2" "$@"; }
for _ in $(seq 100); do
  curl_poll -o /dev/null "$url" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$tmp/error.log" >&2; fail "nginx ended"; }
  sleep 0.1
done

curl_poll -D "$tmp/head" -o "$tmp/body" "$url"
tr -d '\r' <"$tmp/head" >"$tmp/head.txt"
grep -q '^HTTP/2 200' "$tmp/head.txt" || fail "the plan was not served over HTTP/2 with 200: $(head -1 "$tmp/head.txt")"
grep -qi '^content-type: application/json' "$tmp/head.txt" || fail "the plan is not served as JSON"
grep -qi '^content-encoding: gzip' "$tmp/head.txt" || fail "the plan is not gzipped"
cmp -s "$tmp/body" "$tmp/www/mediaplan" || fail "the plan's body differs from the file"
etag=$(sed -n 's/^[Ee][Tt][Aa][Gg]: //p' "$tmp/head.txt")
modified=$(sed -n 's/^[Ll]ast-[Mm]odified: //p' "$tmp/head.txt")
[ -n "$etag" ] || fail "no ETag"
[ -n "$modified" ] || fail "no Last-Modified"

# Two polls as the agent sends them, from one process: both 304, the second
# on the first one's connection.
polls=$(curl_poll -H "If-None-Match: $etag" -H "If-Modified-Since: $modified" \
  -w '%{http_code} %{num_connects}\n' -o /dev/null -o /dev/null "$url" "$url")
[ "$polls" = $'304 1\n304 0' ] || fail "two conditional polls gave '$polls', not 304 on one connection"
echo "the documented settings load, serve the plan and answer an unchanged poll with 304"
