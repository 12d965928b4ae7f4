#!/usr/bin/env bash
# Self-test of tools/sandbox --systemd: boots the distribution's systemd, checks what the
# command sees inside (a running system with its journal, bus, polkit and systemctl, the
# caller's environment, fresh /tmp, /var/tmp and /run) and what is left on the host
# afterwards (nothing: the host's /tmp, /var/tmp and /run as they were, no cgroup, no
# mount, no process). Exits 77 where the kernel refuses to boot it.
# Usage: booted_selftest.sh PATH-TO-SANDBOX
# The scripts run inside are single-quoted on purpose: they expand inside.
# shellcheck disable=SC2016
set -uo pipefail

sandbox=$(realpath "${1:?usage: booted_selftest.sh PATH-TO-SANDBOX}")
if ! reason=$("$sandbox" --systemd --probe 2>&1); then
    echo "SKIP: no booted sandbox here: $reason"
    exit 77
fi

# Below the working directory (a build tree, shared with the booted system), never in /tmp.
work=$(mktemp -d "$PWD/zt-booted-selftest.XXXXXX")
token=${work##*.}
# Marks in the host's own temporary folders and /run: the booted system must not see them,
# and they must be there, unchanged, afterwards.
hostMarks=("/tmp/zt-booted-mark-$token" "/var/tmp/zt-booted-mark-$token" "/run/zt-booted-mark-$token")
cleanup() {
    rm -rf "$work"
    rm -f "${hostMarks[@]}"
}
trap cleanup EXIT
chmod 755 "$work"
for mark in "${hostMarks[@]}"; do
    echo "$token" >"$mark"
done
failures=0

pass() { echo "ok: $1"; }
failed() {
    echo "FAIL: $1"
    failures=$((failures + 1))
}
# expectFile NAME EXPECTED-FILE ACTUAL-FILE
expectFile() {
    if cmp -s "$2" "$3"; then
        pass "$1"
    else
        failed "$1"
        echo "  expected:" && sed 's/^/    /' "$2"
        echo "  actual:" && sed 's/^/    /' "$3" 2>&1
    fi
}
expectStatus() {
    if [ "$2" = "$3" ]; then pass "$1"; else failed "$1 (status $3, expected $2)"; fi
}

# What the booted system would leave on the host if it saw the host's folders.
hostTraces() {
    local path
    for path in /run/systemd/system /run/systemd/journal /run/systemd/private \
        /run/dbus/system_bus_socket /run/sandbox /run/polkit-1 /run/zt-sandbox.target; do
        [ -e "$path" ] && echo "$path"
    done
    find /tmp /var/tmp -maxdepth 1 -name 'systemd-private-*' 2>/dev/null | sort
    grep -c zt-sandbox /proc/self/mountinfo || true
}
tracesBefore=$(hostTraces)
cgroupParent=$(findmnt -n -l -t cgroup2 -o TARGET | head -n 1)$(sed -n 's/^0:://p' /proc/self/cgroup)
cgroupParent=${cgroupParent%/}

# Runs a bash script inside a booted sandbox with its results folder as $1 and the token as
# $2; prints the pid the sandbox ran under first (its cgroup is named after it).
inBooted() {
    local out=$1 script=$2
    shift 2
    (cd "$out" && exec "$sandbox" --systemd "$@" -- bash -c "$script" bash "$out" "$token")
}

checkBootedSystem() {
    local out=$work/booted start end status
    mkdir -p "$out"
    start=$(date +%s%N)
    (
        cd "$out" && umask 027 &&
            ZT_SELFTEST_VALUE=$'two words, a $dollar and\na newline' \
                DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
                exec "$sandbox" --systemd -- bash -c '
            cd "$1"
            {
                systemctl is-system-running
                readlink /proc/1/exe
                systemctl is-active systemd-journald.service dbus.service polkit.service
                [ "$(systemctl show -P ActiveState zt-sandbox-command.service)" = active ] &&
                    echo "a service of its own"
                findmnt -n -o PROPAGATION /
            } > system
            logger -t zt-booted-selftest "entry $2"
            # The journal has it once journald read the socket: journalctl --sync waits for that.
            journalctl --sync
            journalctl -t zt-booted-selftest -o cat > journal
            busctl --system call org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus NameHasOwner s org.freedesktop.PolicyKit1 > bus
            pkcheck --action-id org.freedesktop.policykit.exec --process $$ && echo allowed > polkit
            systemd-run --quiet --wait --pipe sh -c "echo transient" > transient
            {
                echo "$SANDBOX $SANDBOX_SYSTEMD ${DBUS_SYSTEM_BUS_ADDRESS-unset}"
                printf "%s\n" "$ZT_SELFTEST_VALUE"
                umask
                pwd
            } > environment
            for mark in /tmp /var/tmp /run; do
                [ -e "$mark/zt-booted-mark-$2" ] && echo "sees the host'"'"'s $mark"
            done > seen
            ls -A /tmp > tmp-contents
            ip -o link | cut -d: -f2 > links
            for d in "/Library/Application Support" /Library/LaunchDaemons /Applications \
                /Users /System/Library /Volumes; do
                [ -d "$d" ] || echo "missing $d"
            done > folders
            sh -c "echo logged" > /dev/null
            cp "$SANDBOX_CMDLOG" cmdlog
        ' bash "$out" "$token"
    ) >"$out/output" 2>&1
    status=$?
    end=$(date +%s%N)
    expectStatus "a booted sandbox runs the command" 0 "$status"
    [ "$status" = 0 ] || sed 's/^/    /' "$out/output"
    printf 'running\n/usr/lib/systemd/systemd\nactive\nactive\nactive\na service of its own\nshared\n' \
        >"$out/expected-system"
    expectFile "systemd is PID 1, running, with journald, the bus and polkit; / is shared" \
        "$out/expected-system" "$out/system"
    echo "entry $token" >"$out/expected-journal"
    expectFile "the journal records a log entry" "$out/expected-journal" "$out/journal"
    echo "b true" >"$out/expected-bus"
    expectFile "polkit owns its name on the real system bus" "$out/expected-bus" "$out/bus"
    echo allowed >"$out/expected-polkit"
    expectFile "polkit answers" "$out/expected-polkit" "$out/polkit"
    echo transient >"$out/expected-transient"
    expectFile "systemd-run starts a transient service" "$out/expected-transient" \
        "$out/transient"
    {
        echo "1 1 unset"
        printf '%s\n' $'two words, a $dollar and\na newline'
        echo 0027
        echo "$out"
    } >"$out/expected-environment"
    expectFile "the command has the caller's environment, umask and folder" \
        "$out/expected-environment" "$out/environment"
    : >"$out/expected-seen"
    expectFile "the host's /tmp, /var/tmp and /run are not seen" "$out/expected-seen" "$out/seen"
    printf '%s\n' .ICE-unix .X11-unix .XIM-unix .font-unix >"$out/expected-tmp"
    expectFile "/tmp is fresh (made by tmpfiles)" "$out/expected-tmp" "$out/tmp-contents"
    echo " lo" >"$out/expected-links"
    expectFile "no network but the loopback" "$out/expected-links" "$out/links"
    : >"$out/expected-folders"
    expectFile "the macOS folders exist" "$out/expected-folders" "$out/folders"
    printf '%s\0\n' "echo transient" "echo logged" >"$out/expected-cmdlog"
    expectFile "the logging shell logs" "$out/expected-cmdlog" "$out/cmdlog"
    echo "note: boot, command and poweroff took $(((end - start) / 1000000)) ms"
}

checkBare() {
    local out=$work/bare
    mkdir -p "$out"
    inBooted "$out" '
        cd "$1"
        for d in /Library /Applications /Users /System /Volumes /private; do
            [ -e "$d" ] && echo "$d"
        done > present
        echo "${SANDBOX_BARE-} ${SANDBOX_CMDLOG-none}" > variables
        [ "$(readlink -f /bin/sh)" = "$(readlink -f /usr/bin/dash)" ] && echo real > shell
    ' --bare || failed "--bare script"
    : >"$out/expected-present"
    expectFile "--bare: none of the macOS folders" "$out/expected-present" "$out/present"
    echo "1 none" >"$out/expected-variables"
    expectFile "--bare: SANDBOX_BARE is set, no command log" "$out/expected-variables" \
        "$out/variables"
    echo real >"$out/expected-shell"
    expectFile "--bare: /bin/sh is Debian's" "$out/expected-shell" "$out/shell"
}

checkExitStatus() {
    local expected command status
    while read -r expected command; do
        (cd "$work" && "$sandbox" --systemd -- sh -c "$command")
        status=$?
        expectStatus "booted: exit status of '$command' passes through" "$expected" "$status"
    done <<'EOF'
0 true
42 exit 42
143 kill -TERM $$
127 no-such-command-anywhere 2>/dev/null
EOF
    status=$(echo piped | "$sandbox" --systemd -- cat)
    expectStatus "booted: standard input and output are the caller's" piped "$status"
}

# Nothing of the booted system is left on the host: its cgroup (named after the pid the
# sandbox ran under), its mounts, its traces in /tmp, /var/tmp and /run; the host's marks
# are still there.
checkHostUntouched() {
    local pid left='' mark
    pid=$(
        cd "$work" && bash -c 'echo $$ >&2; exec "$0" --systemd -- true' "$sandbox" 2>&1 >/dev/null
    )
    [ -e "$cgroupParent/zt-sandbox-$pid" ] && left+=" its cgroup"
    [ "$(hostTraces)" = "$tracesBefore" ] || left+=" traces: $(hostTraces | tr '\n' ' ')"
    for mark in "${hostMarks[@]}"; do
        [ "$(cat "$mark" 2>/dev/null)" = "$token" ] || left+=" $mark changed"
    done
    if [ -z "$left" ]; then
        pass "the host is untouched"
    else
        failed "the host is untouched (found$left)"
    fi
}

checkRefusals() {
    local out=$work/fakebin status output
    mkdir -p "$out"
    # An unshare that always fails stands in for a kernel that refuses the namespaces.
    printf '#!/bin/sh\nexit 1\n' >"$out/unshare"
    chmod 755 "$out/unshare"
    output=$(PATH=$out:$PATH "$sandbox" --systemd --probe 2>&1)
    expectStatus "--systemd --probe exits 77 where the kernel refuses" 77 $?
    case $output in
    *"the kernel refuses new pid, mount, net, uts, ipc and cgroup namespaces"*)
        pass "--systemd --probe says why" ;;
    *) failed "--systemd --probe says why (said: $output)" ;;
    esac
    PATH=$out:$PATH "$sandbox" --systemd -- true 2>/dev/null
    expectStatus "--systemd exits 77 where the kernel refuses" 77 $?
    if command -v setpriv >/dev/null; then
        output=$(cd "$work" && setpriv --reuid 65534 --regid 65534 --clear-groups \
            "$sandbox" --systemd -- true 2>&1)
        status=$?
        expectStatus "--systemd as an unprivileged user exits 77" 77 "$status"
        case $output in
        *"booting systemd needs root"*) pass "and says why" ;;
        *) failed "and says why (said: $output)" ;;
        esac
    fi
    (cd "$work" && "$sandbox" --systemd --bind /tmp -- true 2>/dev/null)
    expectStatus "--systemd refuses to share the host's /tmp" 125 $?
}

checkBootedSystem
checkBare
checkExitStatus
checkHostUntouched
checkRefusals

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
