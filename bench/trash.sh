#!/usr/bin/env bash
# The Trash observer in the real daemon, inside the sandbox: rename-to-notification latency and
# the cost of watching a large home Trash (see trash_bench_main.cpp).
# usage: bench/trash.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: trash.sh BUILD_DIR}" && pwd)
bench=$build/bench/trash_bench
[ -x "$bench" ] || { echo "trash.sh: $bench is not built" >&2; exit 1; }
exec "$here/../tools/sandbox" -- "$bench" "$build/src/service/com.zentu.pro.deploy"
