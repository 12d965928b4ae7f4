#!/usr/bin/env bash
# Broker requests per second and latency on one connection, against a plain connect().
# usage: bench/broker.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: broker.sh BUILD_DIR}" && pwd)
bench=$build/bench/broker_bench
[ -x "$bench" ] || { echo "broker.sh: $bench is not built" >&2; exit 1; }
exec "$bench" --benchmark_min_time=1
