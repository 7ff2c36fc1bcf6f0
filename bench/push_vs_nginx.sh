#!/usr/bin/env bash
# The earlier command line of the push benchmark, kept for the figures in
# bench/RESULTS.md that quote it; bench/push_vs_nginx.py does the work (and
# has more options: the Kafka peer path, memory, a soak run).
#   bench/push_vs_nginx.sh [build-dir] [seconds]     ROUNDS=N BASELINE=path
set -euo pipefail
cd "$(dirname "$0")/.."
args=(--build "${1:-build-release}" --secs "${2:-10}" --rounds "${ROUNDS:-1}" --targets mock,nginx)
[ -n "${BASELINE:-}" ] && args+=(--baseline "$BASELINE")
exec /usr/bin/python3 bench/push_vs_nginx.py "${args[@]}"
