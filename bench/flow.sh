#!/usr/bin/env bash
# The operation flow against the standard tools doing the same work, as whole processes on
# the same file system: copy against `cp -a`, delete against `rm -rf`, the recursive CHMOD
# against `chmod -R` plus `chown -R`, the count (the flow's progress preflight,
# countObjectsAtPath) against `find | wc -l`; and the peak resident memory of each flow run.
# Trees: "large" (200 files of 5 MiB), "small" (200,000 small files in 400 nested folders),
# "huge" (1,000,000 empty files in 1,000 nested folders).
#
# usage: bench/flow.sh BUILD_DIR      (FLOW_BENCH_DIR: where the fixtures go, default
#                                      /var/tmp; FLOW_BENCH_REPEAT: timings of each, default 5;
#                                      FLOW_BENCH_TREES: which trees, default "large small huge";
#                                      FLOW_BENCH_OPS: which operations, default
#                                      "copy delete chmod count")
set -euo pipefail
build=$(cd "${1:?usage: flow.sh BUILD_DIR}" && pwd)
flowctl=$build/bench/flowctl
repeat=${FLOW_BENCH_REPEAT:-5}
[ -x "$flowctl" ] || { echo "flow.sh: $flowctl is not built" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "flow.sh: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }
command -v ionice >/dev/null || { echo "flow.sh: ionice is missing (Debian package util-linux)" >&2; exit 1; }

work=$(mktemp -d "${FLOW_BENCH_DIR:-/var/tmp}/flow-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
owner=$(id -u)
group=$(id -g)

now() { date +%s.%N; }

# Seconds taken by one run of the command line $2, run $1 times in a row and timed as a
# whole (runs of a few milliseconds are mostly process start-up and noise: a loop of them
# measures them), with the command prefix $3; the peak resident size of a run in KiB goes to
# $work/rss.
timed() {
    local times=$1 line=$2 prefix=${3:-} start end
    sync
    start=$(now)
    /usr/bin/time -f %M -o "$work/rss" $prefix \
        bash -c "for _ in \$(seq $times); do $line; done" >/dev/null
    end=$(now)
    echo "($end - $start) / $times" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

trees=${FLOW_BENCH_TREES:-large small huge}
ops=" ${FLOW_BENCH_OPS:-copy delete chmod count} "
wanted() { [[ $ops == *" $1 "* ]]; }
echo "building fixtures in $work"
for tree in $trees; do
    case $tree in
    large) # 200 files of 5 MiB (1000 MiB)
        mkdir "$work/large"
        head -c $((5 << 20)) /dev/urandom >"$work/seed"
        for i in $(seq 1 200); do cp "$work/seed" "$work/large/file$i"; done
        ;;
    small) # 200,000 files of 20-odd bytes in 400 nested folders
        for a in $(seq 0 19); do
            for b in $(seq 0 19); do
                d=$work/small/a$a/b$b
                mkdir -p "$d"
                for f in $(seq 0 499); do printf 'file %s %s %s\n' "$a" "$b" "$f" >"$d/f$f"; done
            done
        done
        ;;
    huge) # 1,000,000 empty files in 1,000 nested folders
        for a in $(seq 0 99); do
            for b in $(seq 0 9); do
                d=$work/huge/a$a/b$b
                mkdir -p "$d"
                (cd "$d" && seq -f 'f%g' 0 999 | xargs touch)
            done
        done
        ;;
    *)
        echo "flow.sh: unknown tree $tree" >&2
        exit 2
        ;;
    esac
done
sync

# The flow's worker runs at low priority (nice 10, I/O best-effort 7) and so do the tools
# here: on a busy machine work at two priorities would measure the scheduler. The flow's main
# thread keeps the priority it has in the daemon.
tool_priority="nice -n 10 ionice -c 2 -n 7"

rows=()
# compare NAME TREE GOAL TIMES PREPARE TOOL FLOW [FLOW_PREFIX]: runs TOOL and FLOW
# alternately, each first every other time (PREPARE before each run, untimed; TIMES runs in
# a row per timing where no PREPARE is needed), keeps the median time of each and the
# flow's largest peak memory.
compare() {
    local name=$1 tree=$2 goal=$3 times=$4 prepare=$5 tool=$6 flow=$7 prefix=${8:-} t f rss=0 r i
    local tool_times=() flow_times=()
    for i in $(seq 1 "$repeat"); do
        if [ $((i % 2)) = 1 ]; then
            eval "$prepare"
            tool_times+=("$(timed "$times" "$tool" "$tool_priority")")
        fi
        eval "$prepare"
        flow_times+=("$(timed "$times" "$flow" "$prefix")")
        r=$(cat "$work/rss")
        [ "$r" -gt "$rss" ] && rss=$r
        if [ $((i % 2)) = 0 ]; then
            eval "$prepare"
            tool_times+=("$(timed "$times" "$tool" "$tool_priority")")
        fi
    done
    t=$(printf '%s\n' "${tool_times[@]}" | median)
    f=$(printf '%s\n' "${flow_times[@]}" | median)
    rows+=("$(printf '%s|%s|%.3f|%.3f|%.2f|%s|%.1f' "$name" "$tree" "$t" "$f" \
        "$(echo "$f / $t" | bc -l)" "$goal" "$(echo "$rss / 1024" | bc -l)")")
    printf '  %s %s: tool %s, flow %s (s)\n' "$name" "$tree" \
        "$(printf '%.3f ' "${tool_times[@]}")" "$(printf '%.3f ' "${flow_times[@]}")"
}

for tree in $trees; do
    src=$work/$tree
    copy=$work/copy
    # The 200-file tree's mode changes and counts take milliseconds: timed in loops of 20.
    quick=1
    [ "$tree" = large ] && quick=20
    # Like with like: flowctl copies trusted, keeping extended attributes, ACLs and hard links
    # as cp -a does.
    if wanted copy; then
        compare copy "$tree" 0.9 1 "rm -rf '$copy'" "cp -a '$src' '$copy'" \
            "'$flowctl' copy '$src' '$copy'"
    fi
    if wanted delete; then
        compare delete "$tree" 1.0 1 "rm -rf '$copy'; cp -a '$src' '$copy'" "rm -rf '$copy'" \
            "'$flowctl' delete '$copy'"
    fi
    rm -rf "$copy"
    if wanted chmod; then
        compare chmod "$tree" 1.0 $quick ":" \
            "chmod -R u=rwX,go=rX '$src' && chown -R $owner:$group '$src'" \
            "'$flowctl' chmod '$src' $owner $group 644 755"
    fi
    # flowctl counts on its main thread, without a worker: at the worker's priority too.
    if wanted count; then
        compare count "$tree" 1.0 $quick ":" "find '$src' | wc -l" "'$flowctl' count '$src'" \
            "$tool_priority"
    fi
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
    if [ "$(echo "$rss >= 16" | bc -l)" = 1 ]; then met=no; failed=1; fi
    printf '| %-9s | %-5s | %9s | %9s | %5s | %4s | %13s | %-4s |\n' \
        "$name" "$tree" "$t" "$f" "$ratio" "$goal" "$rss" "$met"
done
echo "tools: cp -a, rm -rf, chmod -R u=rwX,go=rX + chown -R, find | wc -l, at the flow" \
    "worker's priority; median of $repeat runs each; goal: ratio at most the given one, flow peak under 16 MiB"
exit $failed
