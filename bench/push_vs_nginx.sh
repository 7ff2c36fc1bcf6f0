#!/usr/bin/env bash
# Load benchmark of POST /push: kestreld against nginx answering `return 200`
# on the same machine, in the same run, with the same wrk load.
#   bench/push_vs_nginx.sh [build-dir] [seconds]
#   BASELINE=path/to/other/kestreld bench/push_vs_nginx.sh ...   also runs that
#       binary (an earlier build) in the same run, for a before/after ratio
#   ROUNDS=N bench/push_vs_nginx.sh ...   N rounds per connection count, the
#       order of the targets reversed every other round; the summary gives
#       the medians (on a shared machine single runs move by 10-20 %)
# kestreld runs with the mock producer and a buffer in a temporary directory
# (removed at the end), so every accepted event is appended to the page files.
# Besides requests/s and latency, each row gives the server's CPU time per
# request (user + system, from /proc/PID/stat, over the wrk run; for nginx
# the master and its workers).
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

# start_kestreld NAME BINARY: a kestreld on fresh ports with its own buffer;
# sets port_NAME and pid_NAME.
start_kestreld() {
  local name=$1 binary=$2 port mport
  port=$(free_port); mport=$(free_port)
  cat > "$tmp/$name.yaml" <<YAML
general: {bind_address: 127.0.0.1, bind_port: $port, log_level: error}
buffer: {filepath: $tmp/$name-buffer, schema_file: $PWD/examples/event.avsc, subscriber_concurrency: 64, items_soft_limit: 100000000}
kafka: {driver: mock, topic: bench}
failover: {directory: $tmp/$name-failover, batch_size: 100, concurrency: 1}
metrics: {host: 127.0.0.1, port: $mport}
YAML
  "$binary" -cfg "$tmp/$name.yaml" > "$tmp/$name.out" 2>&1 &
  pids+=($!)
  printf -v "port_$name" %s "$port"
  printf -v "pid_$name" %s "$!"
}
start_kestreld kestreld "$bin"
targets=(kestreld)
if [ -n "${BASELINE:-}" ]; then
  [ -x "$BASELINE" ] || { echo "no $BASELINE" >&2; exit 2; }
  start_kestreld baseline "$BASELINE"
  targets+=(baseline)
fi
nport=$(free_port)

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
pid_nginx=$!
port_nginx=$nport
for t in "${targets[@]}"; do p=port_$t; wait_port "${!p}"; done
wait_port "$nport"

tck=$(getconf CLK_TCK)
# CPU ticks (user + system) of a process and its children processes' threads:
# fields 14 and 15 of /proc/PID/stat, for the PID and its direct children.
ticks() {
  local sum=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$sum"
}
field() { echo "$1" | sed -n "s/.*$2=\([0-9]*\).*/\1/p"; }
results=$tmp/results
# measure NAME CONNS: one wrk run against NAME; prints its row and records it.
measure() {
  local name=$1 c=$2 p=port_$1 q=pid_$1 before after out reqs cpu
  before=$(ticks "${!q}")
  out=$(wrk -t2 -c"$c" -d"${secs}s" -s bench/push.lua "http://127.0.0.1:${!p}/push" | grep '^RESULT')
  after=$(ticks "${!q}")
  reqs=$(field "$out" requests)
  cpu=$(/usr/bin/python3 -c "print(f'{($after - $before) * 1e6 / $tck / max($reqs, 1):.1f}')")
  echo "$name $c $(field "$out" rps) $cpu" >> "$results"
  printf '%-9s %-6s %10s %8s %8s %11s %s/%s\n' "$name" "$c" "$(field "$out" rps)" "$(field "$out" p50_us)" \
    "$(field "$out" p99_us)" "$cpu" "$(field "$out" errors)" "$(field "$out" non2xx)"
}
rounds=${ROUNDS:-1}
printf '%-9s %-6s %10s %8s %8s %11s %s\n' target conns req/s p50_us p99_us cpu_us/req "errors/non2xx"
for c in 64 256; do
  for r in $(seq "$rounds"); do
    order=("${targets[@]}" nginx)
    if [ $((r % 2)) -eq 0 ]; then order=(nginx); for ((i = ${#targets[@]} - 1; i >= 0; i--)); do order+=("${targets[i]}"); done; fi
    for t in "${order[@]}"; do measure "$t" "$c"; done
  done
done
/usr/bin/python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
med = {}
for name, c, rps, cpu in rows:
    med.setdefault((name, c), ([], []))
    med[(name, c)][0].append(float(rps)); med[(name, c)][1].append(float(cpu))
print("medians:")
for (name, c), (rps, cpu) in med.items():
    print(f"  {name:9} -c{c:4}  {statistics.median(rps):9.0f} req/s  {statistics.median(cpu):6.1f} us CPU/req  ({len(rps)} runs)")
for c in sorted({c for _, c in med}, key=int):
    n = statistics.median(med[("nginx", c)][0])
    k = med[("kestreld", c)]
    print(f"ratio kestreld/nginx at -c{c}: {statistics.median(k[0]) / n:.2f}")
    if ("baseline", c) in med:
        b = med[("baseline", c)]
        print(f"ratio kestreld/baseline at -c{c}: req/s {statistics.median(k[0]) / statistics.median(b[0]):.3f}, "
              f"CPU per request {statistics.median(k[1]) / statistics.median(b[1]):.3f}")
PY
for t in "${targets[@]}"; do
  p=port_$t
  echo "$t buffer after the run: $(curl -s "http://127.0.0.1:${!p}/buffer" || true)"
done
