#!/usr/bin/env bash
# Resident memory of one daemon over 1,000 installs, inside the sandbox: VmRSS after the first
# install and after every 100th, driven by deployctl. Flat after warm-up is the goal.
# usage: bench/memory.sh BUILD_DIR   (MEMORY_BENCH_INSTALLS: how many, default 1000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: memory.sh BUILD_DIR}" && pwd)
daemon=$build/src/service/com.zentu.pro.deploy
deployctl=$build/src/client/deployctl
fixture=$build/bench/make-fixture-bundle
for program in "$daemon" "$deployctl" "$fixture"; do
    [ -x "$program" ] || { echo "memory.sh: $program is not built" >&2; exit 1; }
done
if [ -z "${SANDBOX:-}" ]; then
    exec "$here/../tools/sandbox" --bus-policy "$here/../packaging/com.zentu.pro.deploy.conf" \
        -- "$0" "$build"
fi
installs=${MEMORY_BENCH_INSTALLS:-1000}
bundle=/Applications/Zentu.app
"$fixture" "$bundle" 300
"$daemon" 2>/run/memory-bench.log &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    "$deployctl" status >/dev/null 2>&1 && break
    sleep 0.1
done
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
printf 'installs  VmRSS (KiB)\n%8d  %s\n' 0 "$(rss)"
for ((i = 1; i <= installs; i++)); do
    "$deployctl" install "$bundle" >/dev/null 2>&1 || { echo "memory.sh: install $i failed" >&2; exit 1; }
    if ((i == 1 || i % 100 == 0)); then
        printf '%8d  %s\n' "$i" "$(rss)"
    fi
done
