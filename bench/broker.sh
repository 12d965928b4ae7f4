#!/usr/bin/env bash
# A broker request, on a kept connection and on a new one, beside a direct connect() to the
# same target socket: repetitions interleaved at random, medians, and their ratios against
# the goals (at most 3x on a kept connection, 4x on a new one), with the processor time the
# broker's thread spends per request and what two parts of it cost alone (the form's check,
# the audit entry). Inside the sandbox, so that the audit entry of each hand-out is sent to
# a journal socket as on a real system.
# usage: bench/broker.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: broker.sh BUILD_DIR}" && pwd)
bench=$build/bench/broker_bench
[ -x "$bench" ] || { echo "broker.sh: $bench is not built" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$here/../tools/sandbox" --optional -- "$bench" --benchmark_min_time=0.5 \
    --benchmark_repetitions="${BROKER_BENCH_REPETITIONS:-9}" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$out" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
rows, cpu, own = {}, {}, {}
for b in report["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name = b["run_name"].split("/")[0]
        rows[name] = b["real_time"] / 1000.0  # ns to us
        cpu[name] = b.get("broker_cpu_us")
        own[name] = b["cpu_time"] / 1000.0
print("load average", report["context"].get("load_avg"))
direct = rows["BM_PlainConnect"]
print(f"{'request':<26} {'median (us)':>11} {'/ connect()':>11} {'goal':>5} {'met':>4} {'broker CPU (us)':>16}")
print(f"{'direct connect()':<26} {direct:11.1f}")
for name, label, goal in (("BM_BrokerRequest", "broker, kept connection", 3.0),
                          ("BM_BrokerRequestNewConnection", "broker, new connection", 4.0)):
    ratio = rows[name] / direct
    met = "yes" if ratio <= goal else "no"
    print(f"{label:<26} {rows[name]:11.1f} {ratio:11.2f} {goal:5.1f} {met:>4} {cpu[name]:16.1f}")
print(f"of the broker's processor time: the form's check {own['BM_FormCheck']:.1f} us, "
      f"the audit entry {own['BM_AuditEntry']:.1f} us")
PY
