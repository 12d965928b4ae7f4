#!/usr/bin/env bash
# removePath as root beside isBusy against the real daemon, inside the sandbox (see
# caller_lookup_bench.cpp).
# usage: bench/caller_lookup.sh BUILD_DIR [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: caller_lookup.sh BUILD_DIR}" && pwd)
bench=$build/bench/caller_lookup_bench
[ -x "$bench" ] || { echo "caller_lookup.sh: $bench is not built" >&2; exit 1; }
exec "$here/../tools/sandbox" -- "$bench" "$build/src/service/com.zentu.pro.deploy" "${2:-5000}"
