#!/usr/bin/env bash
# The operation flow against the standard tools doing the same work and against the one-thread
# floor (tree-floor: the flow's own system calls on one thread and nothing else), as whole
# processes on the same file system, each row's runs taking turns (interleaved, medians):
# copy against `cp -a`, delete against `rm -rf`, the recursive CHMOD against `chmod -R` plus
# `chown -R`, the count (the flow's progress preflight, countObjectsAtPath) against
# `find | wc -l`. The flow runs with the workers it takes by itself and again on one thread
# (--workers 1); the peak resident memory of each flow run is kept.
#
# Trees: "large" (200 files of 5 MiB, 1,000 MiB), "app" (an application bundle of 5,200
# files), "100k" (100,000 small files in 200 folders), "small" (200,000 small files in 400
# nested folders), "huge" (1,000,000 empty files in 1,000 nested folders).
#
# usage: bench/flow.sh BUILD_DIR      (FLOW_BENCH_DIR: where the fixtures go, default
#                                      /var/tmp; FLOW_BENCH_REPEAT: runs of each, default 3;
#                                      FLOW_BENCH_TREES: which trees, default
#                                      "large app 100k small huge"; FLOW_BENCH_OPS: which
#                                      operations, default "copy delete chmod count")
set -euo pipefail
build=$(cd "${1:?usage: flow.sh BUILD_DIR}" && pwd)
flowctl=$build/bench/flowctl
floor=$build/bench/tree-floor
repeat=${FLOW_BENCH_REPEAT:-3}
for program in "$flowctl" "$floor"; do
    [ -x "$program" ] || { echo "flow.sh: $program is not built" >&2; exit 1; }
done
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

# An application bundle of 5,200 files: executables, frameworks with their version links,
# localized resources, images and plug-ins, sizes from a few bytes to some MiB.
make_app() {
    local app=$1 i j k
    head -c $((8 << 20)) /dev/urandom >"$work/appseed"
    piece() { head -c "$2" "$work/appseed" >"$1"; }
    mkdir -p "$app/Contents/MacOS" "$app/Contents/Frameworks" "$app/Contents/PlugIns"
    printf '<plist version="1.0"><dict/></plist>\n' >"$app/Contents/Info.plist"
    for i in 1 2 3 4 5; do piece "$app/Contents/MacOS/tool$i" $((i << 20)); done
    for i in $(seq 1 10); do
        local fw=$app/Contents/Frameworks/Kit$i.framework
        mkdir -p "$fw/Versions/A/Headers" "$fw/Versions/A/Resources"
        piece "$fw/Versions/A/Kit$i" $((2 << 20))
        for j in $(seq 1 40); do piece "$fw/Versions/A/Headers/h$j.h" $((j * 300)); done
        for j in $(seq 1 20); do piece "$fw/Versions/A/Resources/r$j" $((j * 900)); done
        ln -s A "$fw/Versions/Current"
        ln -s Versions/Current/Kit$i "$fw/Kit$i"
        ln -s Versions/Current/Headers "$fw/Headers"
        ln -s Versions/Current/Resources "$fw/Resources"
    done
    for i in $(seq 1 50); do
        local lproj=$app/Contents/Resources/lang$i.lproj
        mkdir -p "$lproj"
        for j in $(seq 1 60); do piece "$lproj/s$j.strings" $((j * 50)); done
    done
    for i in $(seq 1 17); do
        mkdir -p "$app/Contents/Resources/images/set$i"
        for j in $(seq 1 50); do piece "$app/Contents/Resources/images/set$i/i$j.png" $((j * 1300)); done
    done
    for i in $(seq 1 8); do
        local plugin=$app/Contents/PlugIns/P$i.bundle/Contents
        mkdir -p "$plugin/MacOS" "$plugin/Resources"
        piece "$plugin/MacOS/P$i" $((512 << 10))
        for j in $(seq 1 25); do piece "$plugin/Resources/res$j" $((j * 700)); done
        for k in 1 2 3 4; do
            mkdir -p "$plugin/Resources/nested$k"
            for j in $(seq 1 10); do piece "$plugin/Resources/nested$k/n$j" 400; done
        done
    done
}

trees=${FLOW_BENCH_TREES:-large app 100k small huge}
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
    app)
        make_app "$work/app/Zentu.app"
        ;;
    100k) # 100,000 files of 20-odd bytes in 10 folders of 20
        for a in $(seq 0 9); do
            for b in $(seq 0 19); do
                d=$work/100k/a$a/b$b
                mkdir -p "$d"
                for f in $(seq 0 499); do printf 'file %s %s %s\n' "$a" "$b" "$f" >"$d/f$f"; done
            done
        done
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

# The flow's worker runs at low priority (nice 10, I/O best-effort 7), its helpers at its
# priority, and so do the tools and the floor here: on a busy machine work at two priorities
# would measure the scheduler. The flow's main thread keeps the priority it has in the daemon.
tool_priority="nice -n 10 ionice -c 2 -n 7"

rows=()
# compare NAME TREE GOAL_PEER GOAL_FLOOR GOAL_ONE TIMES PREPARE TOOL FLOOR FLOW FLOW1 [PREFIX]:
# runs the tool, the floor, the flow and the flow on one thread in turns, each run starting
# the turn in its turn (PREPARE before each run, untimed; TIMES runs in a row per timing where
# no PREPARE is needed), and keeps the median time of each and the flows' largest peak memory.
# A goal of - is none.
compare() {
    local name=$1 tree=$2 goalPeer=$3 goalFloor=$4 goalOne=$5 times=$6 prepare=$7
    local -a lines=("$8" "$9" "${10}" "${11}")
    local -a prefixes=("$tool_priority" "$tool_priority" "${12:-}" "${12:-}")
    local -a samples=("" "" "" "")
    local rss=0 r i k turn
    for i in $(seq 1 "$repeat"); do
        for turn in 0 1 2 3; do
            k=$(((turn + i) % 4))
            eval "$prepare"
            samples[k]+="$(printf '%.3f' "$(timed "$times" "${lines[k]}" "${prefixes[k]}")") "
            if [ "$k" -ge 2 ]; then
                r=$(cat "$work/rss")
                [ "$r" -gt "$rss" ] && rss=$r
            fi
        done
    done
    local -a med
    for k in 0 1 2 3; do
        med[k]=$(printf '%s\n' ${samples[k]} | median)
    done
    rows+=("$(printf '%s|%s|%.3f|%.3f|%.3f|%.3f|%s|%s|%s|%.1f' "$name" "$tree" "${med[0]}" \
        "${med[1]}" "${med[2]}" "${med[3]}" "$goalPeer" "$goalFloor" "$goalOne" \
        "$(echo "$rss / 1024" | bc -l)")")
    printf '  %s %s: tool %s| floor %s| flow %s| flow, one thread %s(s)\n' "$name" "$tree" \
        "${samples[0]}" "${samples[1]}" "${samples[2]}" "${samples[3]}"
}

for tree in $trees; do
    src=$work/$tree
    copy=$work/copy
    # The 200-file tree's mode changes and counts take milliseconds: timed in loops of 20.
    quick=1
    [ "$tree" = large ] && quick=20
    # The goals of the 100,000-file tree and the application.
    copyGoal=-
    changeGoal=-
    oneGoal=-
    case $tree in
    100k) copyGoal=0.5 changeGoal=0.6 oneGoal=1.1 ;;
    app) copyGoal=0.6 ;;
    esac
    # Like with like: flowctl copies trusted, keeping extended attributes, ACLs and hard links
    # as cp -a does.
    if wanted copy; then
        compare copy "$tree" "$copyGoal" - - 1 "rm -rf '$copy'" "cp -a '$src' '$copy'" \
            "'$floor' copy '$src' '$copy'" "'$flowctl' copy '$src' '$copy'" \
            "'$flowctl' --workers 1 copy '$src' '$copy'"
    fi
    if wanted delete; then
        compare delete "$tree" - "$changeGoal" - 1 "rm -rf '$copy'; cp -a '$src' '$copy'; sync" \
            "rm -rf '$copy'" "'$floor' delete '$copy'" "'$flowctl' delete '$copy'" \
            "'$flowctl' --workers 1 delete '$copy'"
    fi
    rm -rf "$copy"
    if wanted chmod; then
        compare chmod "$tree" - "$changeGoal" "$oneGoal" $quick ":" \
            "chmod -R u=rwX,go=rX '$src' && chown -R $owner:$group '$src'" \
            "'$floor' chmod '$src' $owner $group 644 755" \
            "'$flowctl' chmod '$src' $owner $group 644 755" \
            "'$flowctl' --workers 1 chmod '$src' $owner $group 644 755"
    fi
    # flowctl counts on its main thread, without a worker: at the worker's priority too. The
    # count is always one thread's.
    if wanted count; then
        compare count "$tree" - - - $quick ":" "find '$src' | wc -l" "'$floor' count '$src'" \
            "'$flowctl' count '$src'" "'$flowctl' count '$src'" "$tool_priority"
    fi
done

ratio() { echo "$1 / $2" | bc -l; }
met() { # met VALUE GOAL: "yes", "no", or "" without a goal
    [ "$2" = - ] && return 0
    [ "$(echo "$1 <= $2" | bc -l)" = 1 ] && echo yes || echo no
}
echo
echo "flow: the flow with the workers it takes (min(processors, 8)); one thread: --workers 1;" \
    "peer: the standard tool; floor: tree-floor. Ratios below 1: the flow is faster."
printf '| %-6s | %-5s | %8s | %8s | %8s | %9s | %10s | %10s | %10s | %11s | %7s | %s |\n' \
    operation tree "peer (s)" "floor (s)" "flow (s)" "one th. (s)" "flow/peer" "flow/floor" \
    "one/floor" "goals met" "peak MiB" ""
printf '|%s|\n' "--------|-------|----------|-----------|----------|-------------|------------|------------|------------|-------------|----------|--"
failed=0
for row in "${rows[@]}"; do
    IFS='|' read -r name tree peer fl flow one goalPeer goalFloor goalOne rss <<<"$row"
    byPeer=$(ratio "$flow" "$peer")
    byFloor=$(ratio "$flow" "$fl")
    oneByFloor=$(ratio "$one" "$fl")
    verdicts=""
    for v in "$(met "$byPeer" "$goalPeer")" "$(met "$byFloor" "$goalFloor")" \
        "$(met "$oneByFloor" "$goalOne")"; do
        [ -n "$v" ] && verdicts+="$v "
        [ "$v" = no ] && failed=1
    done
    memory=yes
    if [ "$(echo "$rss >= 16" | bc -l)" = 1 ]; then memory=no; failed=1; fi
    goals=""
    [ "$goalPeer" != - ] && goals+="peer<=$goalPeer "
    [ "$goalFloor" != - ] && goals+="floor<=$goalFloor "
    [ "$goalOne" != - ] && goals+="one<=$goalOne "
    printf '| %-6s | %-5s | %8.3f | %9.3f | %8.3f | %11.3f | %10.2f | %10.2f | %10.2f | %11s | %8s | %s%s |\n' \
        "$name" "$tree" "$peer" "$fl" "$flow" "$one" "$byPeer" "$byFloor" "$oneByFloor" \
        "${verdicts:-}" "$rss" "$goals" "$([ "$memory" = no ] && echo "memory over 16 MiB")"
done
echo "median of $repeat runs each, in turns; load average $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$(nproc) processors; goals: the ratio named at most the given one, every flow peak under 16 MiB"
exit $failed
