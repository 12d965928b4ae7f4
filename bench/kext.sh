#!/usr/bin/env bash
# The kext policy queries on 100,000 rows, inside the sandbox so that the SQLite layer's log
# lines reach a listening system log (see kext_bench.cpp). Goal: under 50 ms per query.
# usage: bench/kext.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: kext.sh BUILD_DIR}" && pwd)
bench=$build/bench/kext_bench
[ -x "$bench" ] || { echo "kext.sh: $bench is not built" >&2; exit 1; }
exec "$here/../tools/sandbox" -- "$bench" --benchmark_min_time=1
