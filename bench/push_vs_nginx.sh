#!/usr/bin/env bash
# Load benchmark of POST /push: kestreld against nginx answering `return 200`
# on the same machine, in the same run, with the same wrk load.
#   bench/push_vs_nginx.sh [build-dir] [seconds]
# kestreld runs with the mock producer and a buffer in a temporary directory
# (removed at the end), so every accepted event is appended to the page files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
secs=${2:-10}
bin=$build/cmd/kestreld/kestreld
[ -x "$bin" ] || { echo "no $bin; build it first (scripts/run builds build-release)" >&2; exit 2; }

tmp=$(mktemp -d /tmp/kestrel-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 not up" >&2; exit 1; }

kport=$(free_port); mport=$(free_port); nport=$(free_port)
cat > "$tmp/kestrel.yaml" <<YAML
general: {bind_address: 127.0.0.1, bind_port: $kport, log_level: error}
buffer: {filepath: $tmp/buffer, schema_file: $PWD/examples/event.avsc, subscriber_concurrency: 64, items_soft_limit: 100000000}
kafka: {driver: mock, topic: bench}
failover: {directory: $tmp/failover, batch_size: 100, concurrency: 1}
metrics: {host: 127.0.0.1, port: $mport}
YAML
"$bin" -cfg "$tmp/kestrel.yaml" > "$tmp/kestreld.out" 2>&1 &
pids+=($!)

mkdir -p "$tmp/nginx"
cat > "$tmp/nginx.conf" <<NGINX
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx; fastcgi_temp_path $tmp/nginx; uwsgi_temp_path $tmp/nginx; scgi_temp_path $tmp/nginx;
  server { listen 127.0.0.1:$nport; location / { return 200 '{"context":"message was sent successfully"}\n'; } }
}
NGINX
/usr/sbin/nginx -c "$tmp/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$kport"; wait_port "$nport"

run() { wrk -t2 -c"$2" -d"${secs}s" -s bench/push.lua "http://127.0.0.1:$1/push" | grep '^RESULT'; }
printf '%-8s %-6s %10s %8s %8s %s\n' target conns req/s p50_us p99_us "errors/non2xx"
for c in 64 256; do
  k=$(run "$kport" "$c"); n=$(run "$nport" "$c")
  field() { echo "$1" | sed -n "s/.*$2=\([0-9]*\).*/\1/p"; }
  printf '%-8s %-6s %10s %8s %8s %s/%s\n' kestreld "$c" "$(field "$k" rps)" "$(field "$k" p50_us)" "$(field "$k" p99_us)" "$(field "$k" errors)" "$(field "$k" non2xx)"
  printf '%-8s %-6s %10s %8s %8s %s/%s\n' nginx "$c" "$(field "$n" rps)" "$(field "$n" p50_us)" "$(field "$n" p99_us)" "$(field "$n" errors)" "$(field "$n" non2xx)"
  echo "ratio kestreld/nginx at -c$c: $(/usr/bin/python3 -c "print(f'{$(field "$k" rps)/$(field "$n" rps):.2f}')")"
done
size=$(curl -s "http://127.0.0.1:$kport/buffer" || true)
echo "kestreld buffer after the run: $size"
