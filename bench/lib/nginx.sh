# shellcheck shell=bash
# Loopback nginx for the benchmark scripts, sourced by them (it runs nothing
# by itself): a throw-away CA and server certificate, one configuration with
# each script's own lines in it, and the server started and answering.
#
# nginx_start <dir> <port> <worker connections> <http lines> <server lines>
#   Makes a CA and a server certificate for localhost in <dir>/pki, unless a
#   server certificate is already there, and writes <dir>/nginx/nginx.conf:
#   one worker, in the foreground, serving <dir>/www over HTTPS and HTTP/2 on
#   127.0.0.1:<port>, the plan documents (/mediaplan, /adverts) as JSON and
#   everything else as octet-stream. <http lines> go into the http block
#   before the server, <server lines> into the server block after its
#   locations; either may be empty. Starts nginx in the background and waits
#   until it answers. Sets ca (the CA certificate's path) and nginx_pid.
#   When nginx ends before it answers, prints its error log and exits 1.
#   The caller's EXIT trap calls nginx_stop.
# nginx_stop
#   Ends the nginx that nginx_start started, if it runs.
# nginx_plan_service_http <dir>
#   Prints http lines that serve as a plan service does: the plan documents
#   compressed, connections kept open for many requests, and each request
#   logged to <dir>/nginx/access.log as "<connection> <URI> <status>
#   <protocol>", where <connection> is nginx's serial number of the TCP (and
#   so TLS) connection that carried it.
# nginx_connections
#   The number of connections in that log since it was last emptied.

nginx_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
nginx_pid=""
nginx_dir=""

nginx_start() {
  local dir=$1 port=$2 connections=$3 http_lines=$4 server_lines=$5
  mkdir -p "$dir/pki" "$dir/nginx"
  [ -s "$dir/pki/server.pem" ] || "$nginx_repo/tests/servers/make_certs.sh" "$dir/pki" localhost >&2
  ca=$dir/pki/ca.pem
  nginx_dir=$dir/nginx
  # Each block of lines ends its own line, so that none leaves a blank one.
  [ -z "$http_lines" ] || http_lines+=$'\n'
  [ -z "$server_lines" ] || server_lines+=$'\n'
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$dir/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
$user_line
pid $dir/nginx/nginx.pid;
lock_file $dir/nginx/nginx.lock;
error_log $dir/nginx/error.log warn;
events { worker_connections $connections; }
http {
  default_type application/octet-stream;
  client_body_temp_path $dir/nginx; proxy_temp_path $dir/nginx;
  fastcgi_temp_path $dir/nginx; uwsgi_temp_path $dir/nginx; scgi_temp_path $dir/nginx;
${http_lines}  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $dir/pki/server.pem;
    ssl_certificate_key $dir/pki/server.key;
    root $dir/www;
    location ~ /(mediaplan|adverts)\$ { default_type application/json; }
${server_lines}  }
}
CONF
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx_bin" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s --cacert "$ca" -o /dev/null "https://127.0.0.1:$port/" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$dir/nginx/error.log" >&2; exit 1; }
    sleep 0.1
  done
}

nginx_stop() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
}

nginx_plan_service_http() {
  cat <<CONF
  log_format conn '\$connection \$request_uri \$status \$server_protocol';
  access_log $1/nginx/access.log conn;
  keepalive_timeout 75s;
  keepalive_requests 100000;
  # Only the plan documents are compressed; media are served as they are.
  gzip on;
  gzip_types application/json;
CONF
}

nginx_connections() { awk '{ print $1 }' "$nginx_dir/access.log" | sort -u | wc -l; }
