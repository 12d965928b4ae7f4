#!/usr/bin/env bash
# The property-list judge's cost in front of libplist on a 2 KiB Info.plist, XML and binary.
# Goal: judge / (parse - judge) under 0.10 for both encodings.
# usage: bench/plist.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: plist.sh BUILD_DIR}" && pwd)
bench=$build/bench/plist_judge_bench
[ -x "$bench" ] || { echo "plist.sh: $bench is not built" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null >"$out"
python3 - "$out" <<'PY'
import csv, sys
rows = {}
for row in csv.reader(open(sys.argv[1])):
    if len(row) > 3 and row[0].endswith("_median"):
        rows[row[0].split("_median")[0]] = float(row[3])  # cpu_time, ns
print("| encoding | parse (us) | judge (us) | libplist alone (us) | judge / (parse - judge) | goal | met |")
print("|---|---|---|---|---|---|---|")
status = 0
for arg, name in (("0", "xml"), ("1", "binary")):
    parse, judge, lib = (rows[f"BM_{b}/{arg}"] / 1000 for b in ("Parse", "Judge", "Libplist"))
    ratio = judge / (parse - judge)
    met = ratio < 0.10
    status |= not met
    print(f"| {name} | {parse:.2f} | {judge:.2f} | {lib:.2f} | {ratio:.3f} | 0.10 | {'yes' if met else 'no'} |")
sys.exit(status)
PY
