#!/usr/bin/env bash
# Self-test of tools/sandbox: starts sandboxes and checks what is seen inside and what is
# left on the host afterwards. Exits 77 where the kernel refuses the namespaces.
# Usage: selftest.sh PATH-TO-SANDBOX
# The scripts run inside are single-quoted on purpose: they expand inside.
# shellcheck disable=SC2016
set -uo pipefail

sandbox=$(realpath "${1:?usage: selftest.sh PATH-TO-SANDBOX}")
if ! reason=$("$sandbox" --probe 2>&1); then
    echo "SKIP: no sandbox here: $reason"
    exit 77
fi

# What the host has at /dev/log, if anything.
hostDevLog() {
    stat -c '%F %i' /dev/log 2>/dev/null || echo none
}

hostDevLogBefore=$(hostDevLog)
work=$(mktemp -d /tmp/zt-sandbox-selftest.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
token=${work##*.}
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
        echo "  expected:" && od -c "$2" | sed 's/^/    /'
        echo "  actual:" && od -c "$3" 2>&1 | sed 's/^/    /'
    fi
}
# expectStatus NAME EXPECTED ACTUAL
expectStatus() {
    if [ "$2" = "$3" ]; then pass "$1"; else failed "$1 (status $3, expected $2)"; fi
}

# Each check runs a bash script inside a sandbox (bash, not sh, so that only the lines the
# check itself passes to sh are logged), with its results folder as $1 and this run's token
# as $2. `runner` is empty, or the command that drops to an unprivileged user.
runner=()
inSandbox() {
    local out=$1 script=$2
    (cd "$out" && "${runner[@]}" "$sandbox" -- bash -c "$script" bash "$out" "$token")
}

checkFoldersAndIsolation() {
    local out=$1 label=$2
    inSandbox "$out" '
        cd "$1"
        for d in /Library "/Library/Application Support" /Library/LaunchAgents \
            /Library/LaunchDaemons /Library/PrivilegedHelperTools /Applications /Users \
            /System/Library /private/var/db /Volumes /run /var/run; do
            [ -d "$d" ] || echo "missing $d"
        done > missing
        ls -A /var/run > run-contents
        pwd > pwd
        echo shared > shared
        echo x > "/Library/Application Support/zt-marker-$2"
        echo x > "/etc/zt-marker-$2"
        mkdir "/zt-marker-$2"
        touch "/usr/bin/zt-marker-$2"
    ' || failed "$label: folders script"
    : >"$out/expected-missing"
    expectFile "$label: all the macOS folders exist" "$out/expected-missing" "$out/missing"
    printf 'dbus\nlock\nsandbox\nsystemd\n' >"$out/expected-run"
    expectFile "$label: /run and /var/run are a fresh /run" "$out/expected-run" \
        "$out/run-contents"
    echo "$out" >"$out/expected-pwd"
    expectFile "$label: the working directory is kept" "$out/expected-pwd" "$out/pwd"
    if [ "$(cat "$out/shared" 2>/dev/null)" = shared ]; then
        pass "$label: /tmp is shared with the host"
    else
        failed "$label: /tmp is shared with the host"
    fi
}

checkHostUntouched() {
    local label=$1 path left=
    if [ "$(hostDevLog)" != "$hostDevLogBefore" ]; then
        left+=" /dev/log"
    fi
    for path in "/Library" "/Library/Application Support/zt-marker-$token" \
        "/etc/zt-marker-$token" "/zt-marker-$token" "/usr/bin/zt-marker-$token" /run/sandbox \
        "/dev/zt-marker-$token" "/dev/shm/zt-marker-$token" \
        /usr/bin/launchctl /usr/sbin/kextstat /usr/libexec/ApplicationFirewall; do
        [ -e "$path" ] && left+=" $path"
    done
    if [ -z "$left" ]; then
        pass "$label: the host is untouched"
    else
        failed "$label: the host is untouched (found$left)"
    fi
}

checkPrivateDev() {
    local out=$1 label=$2
    inSandbox "$out" '
        cd "$1"
        for node in null zero full random urandom tty fuse loop-control ptmx; do
            [ -c "/dev/$node" ] || echo "missing /dev/$node"
        done > missing-nodes
        { : > /dev/null && head -c 3 /dev/zero | od -An -tx1 && head -c 8 /dev/urandom | wc -c
        } > node-output 2>&1
        { [ -d /dev/pts ] && [ -c /dev/pts/ptmx ] && mountpoint -q /dev/shm && echo ok; } > mounts
        [ -S /dev/log ] && echo socket > log-kind
        touch "/dev/zt-marker-$2" "/dev/shm/zt-marker-$2"
        logger -t zt-selftest "one entry: with a colon"
        logger -t zt-selftest -p user.debug "$(printf "two\nlines")"
        # The listener writes each entry soon after logger sent it.
        for _ in $(seq 200); do
            [ "$(tr -cd "\0" < "$SANDBOX_SYSLOG" | wc -c)" -ge 2 ] && break
            sleep 0.05
        done
        cp "$SANDBOX_SYSLOG" syslog
    ' || failed "$label: private /dev script"
    : >"$out/expected-missing-nodes"
    expectFile "$label: /dev has the host's devices" "$out/expected-missing-nodes" \
        "$out/missing-nodes"
    printf ' 00 00 00\n8\n' >"$out/expected-node-output"
    expectFile "$label: the devices work" "$out/expected-node-output" "$out/node-output"
    echo ok >"$out/expected-mounts"
    expectFile "$label: /dev/pts is there and /dev/shm is a mount of its own" \
        "$out/expected-mounts" "$out/mounts"
    echo socket >"$out/expected-log-kind"
    expectFile "$label: /dev/log is a socket" "$out/expected-log-kind" "$out/log-kind"
    # Each record is "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE\0\n"; compared as "PRI MESSAGE\0".
    sed -z -e 's/^\n//' \
        -e 's/^<\([0-9]*\)>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} zt-selftest: /\1 /' \
        "$out/syslog" >"$out/syslog-messages"
    printf '%s\0' "13 one entry: with a colon" "15 two
lines" >"$out/expected-syslog"
    expectFile "$label: the system log records each entry exactly" "$out/expected-syslog" \
        "$out/syslog-messages"
}

checkCommandLog() {
    local out=$1 label=$2
    inSandbox "$out" '
        cd "$1"
        {
            sh -c "echo one"
            sh -c "printf \"%s|\" \"two words\" '\''single'\''
echo \"next line\""
            sh -ec ":"
            printf "echo unlogged\n" > script && sh script
            echo "echo piped" | sh
            sh -c "sh -c \"echo nested\""
            /bin/sh -c ""
        } > output
        cp "$SANDBOX_CMDLOG" cmdlog
    ' || failed "$label: command log script"
    printf '%s\0\n' "echo one" \
        "printf \"%s|\" \"two words\" 'single'
echo \"next line\"" \
        ":" 'sh -c "echo nested"' "echo nested" "" >"$out/expected-cmdlog"
    expectFile "$label: sh -c lines are logged exactly and in order" "$out/expected-cmdlog" \
        "$out/cmdlog"
    printf 'one\ntwo words|single|next line\nunlogged\npiped\nnested\n' >"$out/expected-output"
    expectFile "$label: the real shell runs the lines" "$out/expected-output" "$out/output"
}

checkStubs() {
    local out=$1 label=$2
    inSandbox "$out" '
        cd "$1"
        {
            /bin/launchctl load -w "/Library/LaunchDaemons/com.zentu x.plist"
            echo "launchctl $?"
            /usr/libexec/ApplicationFirewall/socketfilterfw --add "/Applications/A b.app" ""
            echo "socketfilterfw $?"
            /sbin/kextunload -b com.zentu.kext
            echo "kextunload $?"
            mdfind "kMDItemCFBundleIdentifier == com.zentu.Zentu" -onlyin /Applications
            echo "mdfind $?"
            printf "Index Refs Name\n  1 0 com.zentu.kext\n" > "$SANDBOX_STUBS/kextstat.out"
            echo 3 > "$SANDBOX_STUBS/kextstat.status"
            /usr/sbin/kextstat -l
            echo "kextstat $?"
            sh -c "/usr/sbin/kextstat -l | /usr/bin/awk '\''{ print \$3 }'\''"
            echo nonsense > "$SANDBOX_STUBS/kextunload.status"
            /sbin/kextunload 2>/dev/null
            echo "bad status file $?"
        } > output
        cp "$SANDBOX_TOOLLOG" toollog
    ' || failed "$label: stubs script"
    printf '%s' \
        "launchctl 0" $'\n' "socketfilterfw 0" $'\n' "kextunload 0" $'\n' "mdfind 0" $'\n' \
        $'Index Refs Name\n  1 0 com.zentu.kext\n' "kextstat 3" $'\n' \
        $'Name\ncom.zentu.kext\n' "bad status file 125" $'\n' >"$out/expected-output"
    expectFile "$label: stubs exit 0 or give the canned output and status" \
        "$out/expected-output" "$out/output"
    {
        printf '%s\0' /bin/launchctl load -w "/Library/LaunchDaemons/com.zentu x.plist" && echo
        printf '%s\0' /usr/libexec/ApplicationFirewall/socketfilterfw --add \
            "/Applications/A b.app" "" && echo
        printf '%s\0' /sbin/kextunload -b com.zentu.kext && echo
        printf '%s\0' /usr/bin/mdfind "kMDItemCFBundleIdentifier == com.zentu.Zentu" \
            -onlyin /Applications && echo
        printf '%s\0' /usr/sbin/kextstat -l && echo
        printf '%s\0' /usr/sbin/kextstat -l && echo
        printf '%s\0' /sbin/kextunload && echo
    } >"$out/expected-toollog"
    expectFile "$label: stubs log their argv exactly" "$out/expected-toollog" "$out/toollog"
}

checkBus() {
    local out=$1 label=$2
    inSandbox "$out" '
        cd "$1"
        echo "$DBUS_SYSTEM_BUS_ADDRESS" > address
        dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.RequestName string:com.zentu.pro.deploy uint32:0 > reply
    ' || failed "$label: bus script"
    echo "unix:path=/run/dbus/system_bus_socket" >"$out/expected-address"
    expectFile "$label: DBUS_SYSTEM_BUS_ADDRESS is exported" "$out/expected-address" \
        "$out/address"
    # Reply 1: the caller became the primary owner, which the permissive policy allows.
    if grep -q 'uint32 1' "$out/reply" 2>/dev/null; then
        pass "$label: a live bus lets anyone own a name"
    else
        failed "$label: a live bus lets anyone own a name"
    fi
}

checkEverythingEnds() {
    local out=$1 label=$2
    # The lock stays held for as long as any process holding the open file lives.
    inSandbox "$out" '
        exec 9> "$1/lock"
        flock 9
        setsid sleep 100000 < /dev/null > /dev/null 2>&1 &
        (sh -c "sleep 100000" < /dev/null > /dev/null 2>&1 &)
    ' || failed "$label: background script"
    if flock -n "$out/lock" true; then
        pass "$label: processes started inside end with the sandbox"
    else
        failed "$label: processes started inside end with the sandbox"
    fi
}

checkExitStatus() {
    local out=$1 label=$2 expected command status
    while read -r expected command; do
        (cd "$out" && "${runner[@]}" "$sandbox" -- sh -c "$command")
        status=$?
        expectStatus "$label: exit status of '$command' passes through" "$expected" "$status"
    done <<'EOF'
0 true
1 false
42 exit 42
143 kill -TERM $$
127 no-such-command-anywhere 2>/dev/null
EOF
}

checkDoneWhenCommand() {
    local out=$1 line
    line='ls -d "/Library/Application Support" /Users /Applications && /bin/launchctl load /x'
    line+=' && cat "$SANDBOX_CMDLOG" "$SANDBOX_TOOLLOG"'
    (cd "$out" && "$sandbox" -- sh -c "$line") >"$out/done-when"
    {
        # ls -d lists its arguments sorted.
        printf '%s\n' /Applications "/Library/Application Support" /Users
        printf '%s\0\n' "$line"
        printf '%s\0' /bin/launchctl load /x && echo
    } >"$out/expected-done-when"
    expectFile "the ls, launchctl and cat example prints folders and both logs" \
        "$out/expected-done-when" "$out/done-when"
}

checkWithoutNamespaces() {
    local out=$1 status
    # An unshare that always fails stands in for a kernel that refuses namespaces.
    mkdir -p "$out/fakebin"
    printf '#!/bin/sh\nexit 1\n' >"$out/fakebin/unshare"
    chmod 755 "$out/fakebin/unshare"
    PATH=$out/fakebin:$PATH "$sandbox" --probe >/dev/null 2>&1
    expectStatus "--probe exits 77 without namespaces" 77 $?
    PATH=$out/fakebin:$PATH "$sandbox" -- true 2>/dev/null
    expectStatus "without namespaces the sandbox refuses to run" 125 $?
    status=$(PATH=$out/fakebin:$PATH "$sandbox" --optional -- sh -c 'echo "${SANDBOX-unset}"' \
        2>/dev/null)
    expectStatus "--optional runs the command outside the sandbox" unset "$status"
}

# With --polkit, root's sandbox runs polkitd, owning its name, and root passes its checks;
# a sandbox in a user namespace says why it cannot and runs the command all the same.
checkPolkit() {
    local out=$1 label=$2
    (cd "$out" && "${runner[@]}" "$sandbox" --polkit -- bash -c '
        cd "$1"
        if [ "${SANDBOX_POLKIT-}" = 1 ]; then
            "$SANDBOX_POLKITCTL" running &&
                pkcheck --action-id com.zentu.sandbox.rules-loaded --process $$ &&
                echo running > polkit
        else
            echo "unavailable: ${SANDBOX_POLKIT_UNAVAILABLE-}" > polkit
        fi' bash "$out") || failed "$label: polkit script"
    if [ ${#runner[@]} -eq 0 ] && [ "$(id -u)" -eq 0 ]; then
        echo running >"$out/expected-polkit"
    else
        echo "unavailable: this user namespace does not map polkitd's uid $(id -u polkitd)" \
            "(run the sandbox as root)" >"$out/expected-polkit"
    fi
    expectFile "$label: --polkit" "$out/expected-polkit" "$out/polkit"
}

runAll() {
    local out=$1 label=$2
    mkdir -p "$out"
    chmod 777 "$out"
    checkFoldersAndIsolation "$out" "$label"
    checkHostUntouched "$label"
    checkPrivateDev "$out" "$label"
    checkHostUntouched "$label, after the private /dev"
    checkCommandLog "$out" "$label"
    checkStubs "$out" "$label"
    checkBus "$out" "$label"
    checkEverythingEnds "$out" "$label"
    checkExitStatus "$out" "$label"
    if [ -x /usr/lib/polkit-1/polkitd ]; then
        checkPolkit "$out" "$label"
    fi
}

runAll "$work/as-$(id -u)" "as $(id -un)"
checkDoneWhenCommand "$work/as-$(id -u)"
checkHostUntouched "after the example"
checkWithoutNamespaces "$work/as-$(id -u)"

# Unprivileged use through a user namespace, where this kernel allows it.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    runner=(setpriv --reuid 65534 --regid 65534 --clear-groups)
    mkdir -p "$work/unprivileged" && chmod 777 "$work/unprivileged"
    if (cd "$work/unprivileged" && "${runner[@]}" "$sandbox" --probe >/dev/null 2>&1); then
        runAll "$work/unprivileged" "unprivileged"
    else
        echo "note: no unprivileged sandbox here (user namespaces refused); not tested"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
