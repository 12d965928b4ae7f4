#!/usr/bin/env bash
# A whole install flow of the deploy map against the same work done by a shell script with the
# standard tools (see install_bench_main.cpp).
# usage: bench/install_bench.sh BUILD_DIR   (INSTALL_BENCH_DIR: scratch folder, default /var/tmp)
set -euo pipefail
build=$(cd "${1:?usage: install_bench.sh BUILD_DIR}" && pwd)
bench=$build/bench/install_bench
[ -x "$bench" ] || { echo "install_bench.sh: $bench is not built" >&2; exit 1; }
exec "$bench" --dir "${INSTALL_BENCH_DIR:-/var/tmp}"
