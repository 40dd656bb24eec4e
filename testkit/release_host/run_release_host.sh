#!/usr/bin/env bash
# Serves a release host tree over HTTPS on 127.0.0.1 with nginx in the
# foreground (no daemon, one process, nothing outside <workdir>).
#   run_release_host.sh <tree> <workdir> <port> [<ca-dir>] [<rate> [<rate-after>]]
# With <rate> (nginx's limit_rate, e.g. 256k) every response is paced, after its
# first <rate-after> bytes (limit_rate_after, e.g. 64k) when given.
# Without <ca-dir> a test CA is made in <workdir>/ca (ca.pem is the root to trust).
# The access log <workdir>/access.log holds one JSON object a line:
#   {"method","path","status","bytes","range","if_range","etag","connection","host"}
set -euo pipefail
tree=$(cd "$1" && pwd)
work=$(mkdir -p "$2" && cd "$2" && pwd)
port=$3
ca=${4:-$work/ca}
rate=${5:-}
rate_line=""
rate_after=${6:-}
[ -n "$rate" ] && rate_line="limit_rate $rate;"
[ -n "$rate_after" ] && rate_line="$rate_line limit_rate_after $rate_after;"
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$ca/server.pem" ] || "$here/../test_ca/make_test_ca.sh" "$ca"
mkdir -p "$work/tmp"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
$user_line
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
  types { application/json json; text/plain txt minisig; }
  default_type application/octet-stream;
  log_format zav escape=json '{"method":"\$request_method","path":"\$request_uri","status":\$status,'
                             '"bytes":\$body_bytes_sent,"range":"\$http_range","if_range":"\$http_if_range",'
                             '"etag":"\$sent_http_etag","connection":\$connection,"host":"\$http_host"}';
  access_log $work/access.log zav;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $ca/server.pem;
    ssl_certificate_key $ca/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $tree;
    location / { $rate_line }
  }
}
CONF
exec nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf"
