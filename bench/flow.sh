#!/usr/bin/env bash
# The operation flow against the standard tools doing the same work, as whole processes on
# the same file system: copy against `cp -a`, delete against `rm -rf`, the recursive CHMOD
# against `chmod -R` plus `chown -R`, the count (the flow's progress preflight,
# countObjectsAtPath) against `find | wc -l`; and the peak resident memory of each flow run.
#
# usage: bench/flow.sh BUILD_DIR      (FLOW_BENCH_DIR: where the fixtures go, default
#                                      /var/tmp; FLOW_BENCH_REPEAT: runs per timing, default 3)
set -euo pipefail
build=$(cd "${1:?usage: flow.sh BUILD_DIR}" && pwd)
flowctl=$build/bench/flowctl
repeat=${FLOW_BENCH_REPEAT:-3}
[ -x "$flowctl" ] || { echo "flow.sh: $flowctl is not built" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "flow.sh: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${FLOW_BENCH_DIR:-/var/tmp}/flow-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
owner=$(id -u)
group=$(id -g)

now() { date +%s.%N; }

# Seconds taken by "$@"; the peak resident size of the process in KiB goes to $work/rss.
timed() {
    local start end
    sync
    start=$(now)
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    end=$(now)
    echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "building fixtures in $work"
large=$work/large   # 200 files of 5 MiB (1000 MiB)
mkdir "$large"
head -c $((5 << 20)) /dev/urandom >"$work/seed"
for i in $(seq 1 200); do cp "$work/seed" "$large/file$i"; done
small=$work/small   # 200,000 files of 20-odd bytes in 400 nested folders
mkdir "$small"
for a in $(seq 0 19); do
    for b in $(seq 0 19); do
        d=$small/a$a/b$b
        mkdir -p "$d"
        for f in $(seq 0 499); do printf 'file %s %s %s\n' "$a" "$b" "$f" >"$d/f$f"; done
    done
done
sync

rows=()
# compare NAME TREE GOAL PREPARE TOOL FLOW: runs TOOL and FLOW alternately (PREPARE before
# each run, untimed), keeps the median time of each and the flow's largest peak memory.
compare() {
    local name=$1 tree=$2 goal=$3 prepare=$4 tool=$5 flow=$6 t f rss=0 r
    local tool_times=() flow_times=()
    for _ in $(seq 1 "$repeat"); do
        eval "$prepare"
        tool_times+=("$(timed bash -c "$tool")")
        eval "$prepare"
        flow_times+=("$(timed bash -c "$flow")")
        r=$(cat "$work/rss")
        [ "$r" -gt "$rss" ] && rss=$r
    done
    t=$(printf '%s\n' "${tool_times[@]}" | median)
    f=$(printf '%s\n' "${flow_times[@]}" | median)
    rows+=("$(printf '%s|%s|%.3f|%.3f|%.2f|%s|%.1f' "$name" "$tree" "$t" "$f" \
        "$(echo "$f / $t" | bc -l)" "$goal" "$(echo "$rss / 1024" | bc -l)")")
    echo "  $name $tree: tool ${t}s flow ${f}s"
}

for tree in large small; do
    src=$work/$tree
    copy=$work/copy
    # Like with like: flowctl copies trusted, keeping extended attributes, ACLs and hard links
    # as cp -a does.
    compare copy "$tree" 0.9 "rm -rf '$copy'" "cp -a '$src' '$copy'" "'$flowctl' copy '$src' '$copy'"
    compare delete "$tree" 1.1 "rm -rf '$copy'; cp -a '$src' '$copy'" "rm -rf '$copy'" \
        "'$flowctl' delete '$copy'"
    rm -rf "$copy"
    compare chmod "$tree" 1.1 ":" \
        "chmod -R u=rwX,go=rX '$src' && chown -R $owner:$group '$src'" \
        "'$flowctl' chmod '$src' $owner $group 644 755"
    compare count "$tree" 1.1 ":" "find '$src' | wc -l" "'$flowctl' count '$src'"
done

echo
printf '| %-9s | %-5s | %9s | %9s | %5s | %4s | %13s | %-4s |\n' \
    operation tree "tool (s)" "flow (s)" ratio goal "flow peak MiB" met
printf '|%s|\n' "-----------|-------|-----------|-----------|-------|------|---------------|------"
failed=0
for row in "${rows[@]}"; do
    IFS='|' read -r name tree t f ratio goal rss <<<"$row"
    met=yes
    if [ "$(echo "$ratio > $goal" | bc -l)" = 1 ]; then met=no; failed=1; fi
    if [ "$(echo "$rss >= 64" | bc -l)" = 1 ]; then met=no; failed=1; fi
    printf '| %-9s | %-5s | %9s | %9s | %5s | %4s | %13s | %-4s |\n' \
        "$name" "$tree" "$t" "$f" "$ratio" "$goal" "$rss" "$met"
done
echo "tools: cp -a, rm -rf, chmod -R u=rwX,go=rX + chown -R, find | wc -l;" \
    "median of $repeat runs each; goal: ratio at most the given one, flow peak under 64 MiB"
exit $failed
