#!/usr/bin/env bash
# The daemon's isBusy round trip beside a raw Peer.Ping, idle and while it installs with 100
# observers; one progress notification relayed to 1, 10 and 100 observers, with 0, 1 and 10
# silent ones present; inside the sandbox (see observer_fanout_bench.cpp).
# usage: bench/observer_fanout.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: observer_fanout.sh BUILD_DIR}" && pwd)
bench=$build/bench/observer_fanout_bench
fixture=$build/bench/make-fixture-bundle
for program in "$bench" "$fixture"; do
    [ -x "$program" ] || { echo "observer_fanout.sh: $program is not built" >&2; exit 1; }
done
exec "$here/../tools/sandbox" -- sh -c '
    "$1" /Applications/Zentu.app 20000 &&
    exec "$2" "$3" /Applications/Zentu.app' sh "$fixture" "$bench" "$build/src/service/com.zentu.pro.deploy"
