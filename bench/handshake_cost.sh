#!/usr/bin/env bash
# What a reused connection saves a plan service against a new TLS handshake
# per poll, and what an idle connection costs it instead. curl sends the
# unchanged-plan poll (a conditional GET of /mediaplan, answered 304) to a
# loopback nginx in five ways:
#   h2-reused    HTTP/2, one connection for every poll: what the agent does
#   h2-new       HTTP/2, a new connection and a full TLS handshake per poll
#                (a new curl process each time)
#   h1-reused    HTTP/1.1, one connection for every poll
#   h1-resumed   HTTP/1.1, a new connection per poll ("Connection: close"),
#                the TLS session resumed from nginx's session ticket
#   h1-new       the same with a full handshake (--no-sessionid)
# Each runs three times: TLS 1.3 with an ECDSA P-256 server key, TLS 1.3
# with an RSA 2048 key (the handshake's signature is much of its cost), and
# TLS 1.2 alone with the ECDSA key (nginx 1.22's default protocols stop at
# TLS 1.2). nginx keeps a shared session cache, so that TLS 1.2 sessions can
# be resumed too; TLS 1.3 resumes from nginx's session tickets.
# Per poll it reports:
#   TLS bytes    bytes of TLS records both ways (handshakes, alerts and
#                record overhead included), counted by a relay
#                (bench/lib/relay.py) between curl and nginx; TCP and IP
#                headers are not counted
#   HTTP bytes   nginx's $request_length + $bytes_sent
#   nginx CPU    CPU time of nginx's single process
#                (/proc/<pid>/schedstat) over the polls, divided by them
# Before that, with the ECDSA key and TLS 1.3, bench/lib/idle_h2.py holds idle HTTP/2
# connections, each after one request as a polling device's is, and nginx's
# resident memory (VmRSS) is read with none, half and all of them open.
#   bench/handshake_cost.sh [--quick]
# --quick (the test suite's mode): 10 polls per way, 20 idle connections;
# checks that every way ran as described (every answer a 304, the number of
# connections, resumed sessions where they should be, more bytes for a new
# connection than for a reused one), not a figure.
# Environment: HANDSHAKE_POLLS (polls per way, default 500),
# HANDSHAKE_IDLE (idle connections, default 2000), BENCH_DIR (work
# directory, kept; default a new one under /var/tmp).
# Prints a Markdown summary, also left in $BENCH_DIR/summary.md, and exits 1
# when the harness failed.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/agent.sh

quick=false
for arg in "$@"; do
  case $arg in
    --quick) quick=true ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done
bench_require nginx curl python3 openssl ss
if $quick; then polls=10; idle=20; else polls=${HANDSHAKE_POLLS:-500}; idle=${HANDSHAKE_IDLE:-2000}; fi
work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-handshake.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
# Certificates live two days: each run makes its own.
rm -rf "$work/ec" "$work/rsa" "$work/ec-tls12"
summary=$work/summary.md
: >"$summary"
say() { printf '%s\n' "$*" | tee -a "$summary"; }
failed=0
harness() {  # harness <what> <condition as a shell test>...
  local what=$1
  shift
  if ! "$@"; then
    say "- harness check failed: $what"
    failed=1
  fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
relay_pid=""
idle_pid=""
cleanup() {
  [ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null || true
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  nginx_stop
}
trap cleanup EXIT

nginx_cpu_ns() { awk '{ print $1 }' "/proc/$nginx_pid/schedstat"; }
nginx_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$nginx_pid/status"; }
established() { ss -tnH state established "( sport = :$port )" | wc -l; }
# Waits (at most 10 s) until nginx holds no connection: a closing
# connection's last work is counted in the CPU read after it.
wait_closed() {
  local deadline=$((SECONDS + 10))
  while [ "$(established)" -gt 0 ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
  [ "$(established)" -eq 0 ]
}
relay_total() { awk '{ print $1 + $2 }' "$work/relay.count"; }

# A plan of 48 slots of 3 media, as a plan service serves it.
mkdir -p "$work/www"
entries=""
for slot in $(seq 0 47); do entries+="${entries:+,}{\"start\":$((1700000060 + slot * 1800)),\"entries\":[1,2,3]}"; done
printf '{"ID":4,"created":1700000000,"entries":[%s]}\n' "$entries" >"$work/www/mediaplan"

# start_service <dir> <key> <protocols>: nginx with an ECDSA (ec) or RSA
# (rsa) server key in <dir>, speaking <protocols> (nginx's ssl_protocols),
# the relay in front of it. Sets port, relay_port, url, etag and modified.
start_service() {
  local dir=$1 key=$2 protocols=$3
  mkdir -p "$dir/pki"
  ln -sfn "$work/www" "$dir/www"
  if [ "$key" = rsa ] && [ ! -s "$dir/pki/server.pem" ]; then
    # Signed by the ECDSA run's CA, so curl trusts both with one file.
    openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/pki/server.key" \
      -out "$dir/pki/server.csr" -subj "/CN=localhost" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$dir/pki/server.ext"
    openssl x509 -req -in "$dir/pki/server.csr" -CA "$work/ec/pki/ca.pem" -CAkey "$work/ec/pki/ca.key" \
      -CAcreateserial -CAserial "$dir/pki/ca.srl" -out "$dir/pki/server.pem" -days 2 \
      -extfile "$dir/pki/server.ext" 2>/dev/null
    cp "$work/ec/pki/ca.pem" "$dir/pki/ca.pem"
  fi
  port=$(free_port)
  nginx_start "$dir" "$port" $((idle * 2 + 512)) "  log_format poll '\$connection \$status \$ssl_protocol \$ssl_session_reused \$server_protocol \$request_length \$bytes_sent';
  access_log $dir/nginx/poll.log poll;
  keepalive_timeout 300s;
  keepalive_requests 100000;
  gzip on;
  gzip_types application/json;
  ssl_protocols $protocols;
  ssl_session_cache shared:plan:1m;" ""
  python3 bench/lib/relay.py "$port" "$work/relay.count" >"$dir/relay.out" &
  relay_pid=$!
  for _ in $(seq 100); do grep -q '^PORT' "$dir/relay.out" 2>/dev/null && break; sleep 0.1; done
  relay_port=$(sed -n 's/^PORT //p' "$dir/relay.out")
  [ -n "$relay_port" ] || { echo "the relay did not start" >&2; exit 1; }
  url=https://127.0.0.1:$relay_port/mediaplan
  local head
  head=$(curl -sS --cacert "$ca" --compressed -o /dev/null -D - "https://127.0.0.1:$port/mediaplan" | tr -d '\r')
  etag=$(sed -n 's/^[Ee][Tt][Aa][Gg]: //p' <<<"$head")
  modified=$(sed -n 's/^[Ll]ast-[Mm]odified: //p' <<<"$head")
  [ -n "$etag" ] && [ -n "$modified" ] || { echo "nginx sent no validators" >&2; exit 1; }
  # One URL per poll, each written to nowhere, for the one-process ways.
  local i
  for i in $(seq "$polls"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done >"$dir/polls.cfg"
  wait_closed
}

stop_service() {
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
  nginx_stop
  wait "$nginx_pid" 2>/dev/null || true
}

poll_curl() {  # the agent's request: its headers and the plan's validators
  curl -sS --cacert "$ca" --compressed -H "User-Agent: ostrel-planner/1.0.2" \
    -H "Content-Type: application/json" -H "If-None-Match: $etag" -H "If-Modified-Since: $modified" "$@"
}

# run_way <setup> <way> <protocol>: the polls of one way against the
# service of <setup> (its directory under $work), each of which must run on
# <protocol> ($ssl_protocol); appends a row to rows.tsv.
run_way() {
  local key=$1 way=$2 tls=$3 dir=$work/$1 cpu0 cpu1 bytes0 bytes1
  : >"$dir/nginx/poll.log"
  cpu0=$(nginx_cpu_ns)
  bytes0=$(relay_total)
  case $way in
    h2-reused) poll_curl --http2 -K "$dir/polls.cfg" ;;
    h2-new) for _ in $(seq "$polls"); do poll_curl --http2 -o /dev/null "$url"; done ;;
    h1-reused) poll_curl --http1.1 -K "$dir/polls.cfg" ;;
    h1-resumed) poll_curl --http1.1 -H "Connection: close" -K "$dir/polls.cfg" ;;
    h1-new) poll_curl --http1.1 -H "Connection: close" --no-sessionid -K "$dir/polls.cfg" ;;
  esac
  wait_closed || { say "- $key $way: nginx kept connections open"; failed=1; }
  cpu1=$(nginx_cpu_ns)
  bytes1=$(relay_total)
  # requests, 304 answers, connections, resumed sessions, HTTP versions,
  # requests on other TLS versions, HTTP bytes
  local stats
  stats=$(awk -v tls="$tls" '{ n++; if ($2 == 304) nm++; c[$1] = 1; if ($4 == "r") r++; p[$5] = 1
      if ($3 != tls) other++; h += $6 + $7 }
    END { printf "%d %d %d %d %d %d %d", n, nm, length(c), r, length(p), other, h }' "$dir/nginx/poll.log")
  local n nm conns resumed protos other http
  read -r n nm conns resumed protos other http <<<"$stats"
  printf '%s\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n' "$key" "$way" "$n" "$nm" "$conns" "$resumed" \
    "$http" "$((bytes1 - bytes0))" "$((cpu1 - cpu0))" >>"$work/rows.tsv"
  local want_conns=$polls want_resumed=0
  case $way in *reused) want_conns=1 ;; esac
  [ "$way" = h1-resumed ] && want_resumed=$((polls - 1))
  harness "$key $way: $polls requests (got $n)" [ "$n" -eq "$polls" ]
  harness "$key $way: every answer a 304 (got $nm of $n)" [ "$nm" -eq "$n" ]
  harness "$key $way: $want_conns connections (got $conns)" [ "$conns" -eq "$want_conns" ]
  harness "$key $way: at least $want_resumed resumed sessions (got $resumed)" [ "$resumed" -ge "$want_resumed" ]
  if [ "$way" = h1-new ]; then harness "$key $way: no resumed session (got $resumed)" [ "$resumed" -eq 0 ]; fi
  harness "$key $way: one HTTP version" [ "$protos" -eq 1 ]
  harness "$key $way: every request on $tls ($other not)" [ "$other" -eq 0 ]
}

say "# Connection reuse against a handshake per poll ($(date -u +%Y-%m-%d), $(nproc) cores$($quick && echo ', quick'))"
say ""
say "- load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
say "- $polls polls per way; $idle idle connections; nginx $(nginx -v 2>&1 | sed 's/.*\///'), $(curl --version | head -1 | cut -d' ' -f1-2), $(openssl version | cut -d' ' -f1-2)"
: >"$work/rows.tsv"

# Idle connections first, on a fresh nginx, so that its memory is not
# already grown by earlier connections.
mkdir -p "$work/ec"
start_service "$work/ec" ec "TLSv1.2 TLSv1.3"
poll_curl --http2 -o /dev/null "https://127.0.0.1:$port/mediaplan"
wait_closed
rss0=$(nginx_rss_kib)
rss=()
for n in $((idle / 2)) "$idle"; do
  exec {idle_in}> >(exec python3 bench/lib/idle_h2.py "$port" "$ca" "$n" /mediaplan >"$work/idle.out")
  idle_pid=$!
  deadline=$((SECONDS + 60 + n / 10))
  until grep -q '^READY' "$work/idle.out" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] && kill -0 "$idle_pid" 2>/dev/null ||
      { echo "idle connections: not all opened, see $work/ec/nginx/error.log" >&2; exit 1; }
    sleep 0.1
  done
  open=$(established)
  harness "$n idle connections held open (nginx holds $open)" [ "$open" -eq "$n" ]
  rss+=("$(nginx_rss_kib)")
  exec {idle_in}>&-
  wait "$idle_pid" 2>/dev/null || true
  idle_pid=""
  rm -f "$work/idle.out"
  wait_closed
done
per_conn=$(python3 -c "import sys; print(f'{(int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]):.1f}')" \
  "$rss0" "${rss[1]}" "$idle")
say "- nginx VmRSS with 0 / $((idle / 2)) / $idle idle HTTP/2 connections: $rss0 / ${rss[0]} / ${rss[1]} KiB, $per_conn KiB per connection"
tcp_slab=$(awk '$1 == "TCP" { print $4 }' /proc/slabinfo 2>/dev/null || true)
[ -z "$tcp_slab" ] || say "- the kernel's own part, not in that figure: a TCP socket is a ${tcp_slab}-byte object (/proc/slabinfo), plus its file and buffers while data waits"
harness "nginx's memory read" [ "${rss[1]}" -gt 0 ]

ways=(h2-reused h2-new h1-reused h1-resumed h1-new)
for way in "${ways[@]}"; do run_way ec "$way" TLSv1.3; done
stop_service
mkdir -p "$work/rsa"
start_service "$work/rsa" rsa "TLSv1.2 TLSv1.3"
for way in "${ways[@]}"; do run_way rsa "$way" TLSv1.3; done
stop_service
mkdir -p "$work/ec-tls12"
ln -sfn "$work/ec/pki" "$work/ec-tls12/pki"
start_service "$work/ec-tls12" ec TLSv1.2
for way in "${ways[@]}"; do run_way ec-tls12 "$way" TLSv1.2; done
stop_service

say ""
say "| Way | Setup | Connections | Resumed | TLS bytes per poll | HTTP bytes per poll | nginx CPU per poll |"
say "|---|---|---:|---:|---:|---:|---:|"
while IFS=$'\t' read -r key way n nm conns resumed http tls cpu; do
  [ "$n" -gt 0 ] || continue
  say "| $way | $key | $conns | $resumed | $((tls / n)) | $((http / n)) | $(python3 -c "print(f'{$cpu / $n / 1000:.0f}')") us |"
done <"$work/rows.tsv"
say ""
# What a new connection per poll costs against a reused one, both ways
# counted per poll.
ratio() {  # ratio <setup> <way> <reused way>
  awk -v k="$1" -v w="$2" -v r="$3" '$1 == k && $3 > 0 { b[$2] = $8 / $3; c[$2] = $9 / $3 }
    END { if (b[r] > 0 && c[r] > 0) printf "%.1f times the bytes, %.1f times nginx CPU", b[w] / b[r], c[w] / c[r] }' "$work/rows.tsv"
}
for key in ec rsa ec-tls12; do
  say "- $key: a new HTTP/2 connection per poll: $(ratio "$key" h2-new h2-reused); a resumed HTTP/1.1 one: $(ratio "$key" h1-resumed h1-reused)"
done
# A new connection must cost more bytes than a reused one: the handshake
# carries the certificate. If not, the ways did not run as described.
for key in ec rsa ec-tls12; do
  reused=$(awk -v k="$key" '$1 == k && $2 == "h2-reused" { print int($8 / $3) }' "$work/rows.tsv")
  fresh=$(awk -v k="$key" '$1 == k && $2 == "h2-new" { print int($8 / $3) }' "$work/rows.tsv")
  harness "$key: a new connection costs more bytes than a reused one ($fresh against $reused)" \
    [ "${fresh:-0}" -gt "${reused:-0}" ]
done
say "- load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $failed
