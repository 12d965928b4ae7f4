# shellcheck shell=bash
# It uses tools/sandbox's constants and helpers (BOX, CMDLOG, fail, support, self, ...).
# shellcheck disable=SC2154
# The booted sandbox (tools/sandbox --systemd), sourced by tools/sandbox: the distribution's
# systemd as PID 1 of fresh pid, mount, net, uts, ipc and cgroup namespaces, inside the
# sandbox's overlay root. The booted system gets a /tmp, /var/tmp and /run of its own (the
# stock tmpfiles rule "D /tmp" empties /tmp at boot: it must never see the host's), a
# read-only /sys with a private cgroup2 hierarchy on a cgroup of its own below the caller's,
# a read-only /proc/sys, no network, and boots a small target: the journal, the system bus
# and polkit. COMMAND then runs inside as a service of that system (as `systemd-run --pipe
# --wait` runs one), with the caller's environment, working directory and umask; when it
# ends the system powers off and the cgroup goes.

readonly BOOT_TARGET=zt-sandbox.target
readonly BOOT_TIMEOUT=120    # seconds until the booted system must be up
readonly POWEROFF_TIMEOUT=60 # seconds until it must have powered off
readonly CONSOLE=$BOX/console
readonly COMMAND_ENV=$BOX/command.env
readonly COMMAND_ARGV=$BOX/command.argv
readonly ENTER=$BOX/enter
# Capabilities the booted system does without: modules and the clock belong to the host.
readonly DROPPED_CAPABILITIES=-sys_module,-sys_time,-wake_alarm,-syslog
# Kernel file systems and services of sysinit.target that a container neither needs nor
# should touch (the host's binfmt table, its modules, its debug file systems).
readonly MASKED_UNITS=(
    dev-hugepages.mount
    sys-kernel-debug.mount
    sys-kernel-tracing.mount
    sys-kernel-config.mount
    sys-fs-fuse-connections.mount
    proc-sys-fs-binfmt_misc.automount
    systemd-binfmt.service
    systemd-modules-load.service
    systemd-sysctl.service
    systemd-pstore.service
)

# Why systemd cannot be booted here, or nothing when it can.
bootRefusal() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "booting systemd needs root (cgroups and mounts of its own)"
    elif [ ! -x /lib/systemd/systemd ] || ! command -v systemctl >/dev/null ||
        ! command -v systemd-run >/dev/null; then
        echo "systemd is not installed (Debian package systemd)"
    elif ! command -v nsenter >/dev/null; then
        echo "nsenter is not installed (Debian package util-linux)"
    elif [ ! -e /lib/systemd/system/dbus.service ]; then
        echo "the system bus's units are not installed (Debian package dbus)"
    elif ! unshare --mount --pid --fork --kill-child --net --uts --ipc --cgroup true 2>/dev/null; then
        echo "the kernel refuses new pid, mount, net, uts, ipc and cgroup namespaces"
    elif [ -z "$(cgroupMount)" ]; then
        echo "the host has no cgroup2 hierarchy mounted"
    fi
}

# Where the host mounted the cgroup2 hierarchy (/sys/fs/cgroup, or /sys/fs/cgroup/unified).
cgroupMount() {
    findmnt -n -l -t cgroup2 -o TARGET 2>/dev/null | head -n 1
}

# The caller's cgroup in that hierarchy, as a folder.
ownCgroup() {
    local mountPoint path
    mountPoint=$(cgroupMount)
    path=$(sed -n 's/^0:://p' /proc/self/cgroup)
    echo "$mountPoint${path%/}"
}

# Removes a cgroup folder and those below it, deepest first, once no process is left in
# them (the kernel frees the last ones shortly after the pid namespace ended).
removeCgroup() {
    local cg=$1
    [ -d "$cg" ] || return 0
    for _ in $(seq 500); do
        if find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || [ ! -d "$cg" ]; then
            return 0
        fi
        sleep 0.02
    done
    echo "sandbox: cannot remove the cgroup $cg" >&2
    return 1
}

# Cgroups that booted sandboxes killed with SIGKILL left behind: "zt-sandbox-PID" whose PID
# is gone and which no process uses any more.
sweepCgroups() {
    local parent=$1 cg pid
    for cg in "$parent"/zt-sandbox-*; do
        [ -d "$cg" ] || continue
        pid=${cg##*-}
        [ -e "/proc/$pid" ] && continue
        grep -q '^populated 0$' "$cg/cgroup.events" 2>/dev/null && removeCgroup "$cg" 2>/dev/null
    done
    return 0
}

# In the new namespaces, before the root changes: the booted system's /sys, /proc/sys, /dev
# console, /tmp and /var/tmp. Prints why on failure.
bootMounts() {
    local root=$1
    if ! mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys" 2>/dev/null; then
        echo "the kernel refuses a sysfs of the new network namespace"
        return 1
    fi
    if ! mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup" 2>/dev/null; then
        echo "the kernel refuses a cgroup2 mount in the new cgroup namespace"
        return 1
    fi
    if ! mount --bind "$root/proc/sys" "$root/proc/sys" ||
        ! mount -o remount,bind,ro "$root/proc/sys" ||
        ! { [ ! -e "$root/proc/sysrq-trigger" ] || { mount --bind "$root/proc/sysrq-trigger" "$root/proc/sysrq-trigger" &&
            mount -o remount,bind,ro "$root/proc/sysrq-trigger"; }; }; then
        echo "cannot make /proc/sys read-only"
        return 1
    fi
    # The host's kernel log stays the host's.
    umount "$root/dev/kmsg" 2>/dev/null || true
    rm -f "$root/dev/kmsg"
    if ! mount -t tmpfs -o mode=1777,nosuid,nodev zt-sandbox-tmp "$root/tmp" ||
        ! mount -t tmpfs -o mode=1777,nosuid,nodev zt-sandbox-var-tmp "$root/var/tmp"; then
        echo "cannot mount a fresh /tmp and /var/tmp"
        return 1
    fi
}

# Once the root's /run is mounted: the console (a file the caller can show when the boot
# fails), the units and settings of the booted system, and what COMMAND runs through.
prepareBoot() {
    local root=$1 commandEnv=$2 dir name unit
    : >"$root$CONSOLE"
    mount --bind "$root$CONSOLE" "$root/dev/console" || return 1
    install -m 600 "$commandEnv" "$root$COMMAND_ENV"
    install -m 755 "$support/enter" "$root$ENTER"

    # A machine of its own: fresh machine id, an empty fstab (nothing of the host's disks is
    # mounted or checked), a journal in memory, and /tmp made but never emptied.
    tr -d '-' </proc/sys/kernel/random/uuid >"$root/etc/machine-id"
    : >"$root/etc/fstab"
    mkdir -p "$root/etc/systemd/journald.conf.d" "$root/etc/tmpfiles.d" \
        "$root/etc/systemd/system" "$root/etc/systemd/system-generators"
    printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/zt-sandbox.conf"
    {
        echo "# The booted sandbox's /tmp and /var/tmp are fresh: made, never emptied."
        echo "d /tmp 1777 root root -"
        echo "d /var/tmp 1777 root root -"
    } >"$root/etc/tmpfiles.d/tmp.conf"
    cat >"$root/etc/systemd/system/$BOOT_TARGET" <<'EOF'
[Unit]
Description=The test sandbox's booted system
Requires=basic.target
Wants=dbus.socket dbus.service polkit.service
After=basic.target dbus.service polkit.service
AllowIsolate=yes
EOF
    for unit in "${MASKED_UNITS[@]}"; do
        ln -sfn /dev/null "$root/etc/systemd/system/$unit"
    done
    # No timers (apt's daily runs would take dpkg's lock) and none of the host's generators
    # (its fstab, its init scripts, its gettys); what a package installs later still runs.
    for unit in /etc/systemd/system/timers.target.wants/*.timer \
        /lib/systemd/system/timers.target.wants/*.timer; do
        [ -e "$unit" ] || [ -L "$unit" ] || continue
        ln -sfn /dev/null "$root/etc/systemd/system/${unit##*/}"
    done
    for dir in /lib/systemd/system-generators /usr/lib/systemd/system-generators \
        /etc/systemd/system-generators /usr/local/lib/systemd/system-generators; do
        for name in "$dir"/*; do
            [ -e "$name" ] || continue
            ln -sfn /dev/null "$root/etc/systemd/system-generators/${name##*/}"
        done
    done
}

# After the root changed: reports readiness and becomes the booted system's PID 1. Mounts
# are shared, as systemd makes them on a machine of its own (in a container it leaves that
# to the manager), so that a service's private mount namespace sees what is mounted later.
bootSystem() {
    mount --make-rshared / || fail "cannot share the root's mounts"
    echo ready >&"$_ZT_SANDBOX_READY" || fail "cannot report readiness"
    exec {_ZT_SANDBOX_READY}>&-
    cd /
    exec setpriv --bounding-set "$DROPPED_CAPABILITIES" \
        env -i container=zt-sandbox /lib/systemd/systemd --unit="$BOOT_TARGET" \
        </dev/null >"$CONSOLE" 2>&1
}

# The caller's environment as COMMAND gets it: NUL-separated assignments, the sandbox's
# own variables set and the outer bus address dropped.
commandEnvironment() {
    env -0 -u DBUS_SYSTEM_BUS_ADDRESS -u _ZT_SANDBOX_SHARED -u _ZT_SANDBOX_BIN \
        -u _ZT_SANDBOX_SHELL -u _ZT_SANDBOX_CWD -u _ZT_SANDBOX_READY -u _ZT_SANDBOX_POLICY \
        -u _ZT_SANDBOX_POLKIT -u _ZT_SANDBOX_SYSTEMD -u _ZT_SANDBOX_BARE |
        grep -z -v '^SANDBOX' || true
    printf '%s\0' SANDBOX=1 SANDBOX_SYSTEMD=1 "SANDBOX_ROOT=$BOX"
    if [ -n "$_ZT_SANDBOX_BARE" ]; then
        printf '%s\0' SANDBOX_BARE=1
    else
        printf '%s\0' "SANDBOX_CMDLOG=$CMDLOG" "SANDBOX_TOOLLOG=$TOOLLOG" "SANDBOX_STUBS=$STUBS"
    fi
}

# Runs a command in the booted system's namespaces, as root of its root, on its buses.
inBooted() {
    local init=$1
    shift
    env -u DBUS_SYSTEM_BUS_ADDRESS -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR \
        nsenter -t "$init" -m -u -i -n -p -C -r -w "$@"
}

# Waits for the booted system's manager to answer and the boot to end; lists the failed
# units when it ends degraded. Fails when it does not come up in time.
waitForBoot() {
    local init=$1 deadline state
    deadline=$((SECONDS + BOOT_TIMEOUT))
    while [ "$SECONDS" -lt "$deadline" ]; do
        [ -e "/proc/$init" ] || return 1
        # Before the manager listens, systemctl cannot connect: it says nothing then.
        state=$(inBooted "$init" timeout "$BOOT_TIMEOUT" systemctl is-system-running --wait \
            2>/dev/null) || true
        case $state in
        running) return 0 ;;
        degraded)
            echo "sandbox: the booted system is degraded; failed units:" >&2
            inBooted "$init" systemctl --failed --no-legend --no-pager >&2 || true
            return 0
            ;;
        esac
        sleep 0.02
    done
    return 1
}

# What COMMAND's unit keeps of the caller's limits.
limitValue() {
    case $1 in unlimited) echo infinity ;; *) echo "$1" ;; esac
}

# Runs COMMAND in the booted system as a service of its own, its standard streams the
# caller's; returns its status (128+N when killed by signal N). Its arguments go through a
# file: the service manager would expand "$" in a unit's command line.
runBooted() {
    local init=$1 umaskValue=$2 cwd=$3
    shift 3
    printf '%s\0' "$umaskValue" "$cwd" "$@" >"/proc/$init/root$COMMAND_ARGV"
    inBooted "$init" systemd-run --quiet --pipe --wait --collect --service-type=exec \
        --unit=zt-sandbox-command.service --description="COMMAND of the test sandbox" \
        -p IgnoreSIGPIPE=no \
        -p LimitNOFILE="$(limitValue "$(ulimit -Sn)"):$(limitValue "$(ulimit -Hn)")" \
        -- "$ENTER"
}

# Powers the booted system off and waits for its namespaces to end; kills it when it takes
# too long.
powerOff() {
    local init=$1 unsharePid=$2
    # SIGRTMIN+4 asks systemd for poweroff.target.
    kill -s RTMIN+4 "$init" 2>/dev/null || true
    for _ in $(seq $((POWEROFF_TIMEOUT * 50))); do
        kill -0 "$unsharePid" 2>/dev/null || break
        sleep 0.02
    done
    if kill -0 "$unsharePid" 2>/dev/null; then
        echo "sandbox: the booted system did not power off in ${POWEROFF_TIMEOUT}s; killed" >&2
        kill -KILL "$init" 2>/dev/null || true
    fi
    wait "$unsharePid" 2>/dev/null || true
}

# The outer side of --systemd: a cgroup for the booted system, the namespaces, the boot,
# COMMAND, the poweroff, and nothing left behind.
bootAndRun() {
    local shared=$1 shell=$2 bin=$3 policy=$4 bare=$5 options
    shift 5
    options=$(namespaceOptions)
    local reason parent cg fifo opener readyOut readyIn unsharePid init line status=0
    parent=$(ownCgroup)
    sweepCgroups "$parent"
    cg=$parent/zt-sandbox-$$
    if ! reason=$(mkdir "$cg" 2>&1); then
        echo "sandbox: cannot boot systemd here: no cgroup of its own: ${reason#mkdir: }" >&2
        exit 77
    fi
    # The inner part reports on a pipe (the boot goes on after it reported), made through a
    # FIFO that is gone at once. Only the namespaces' processes hold its write end, so a
    # read ends with their line or with their end.
    fifo=$(mktemp -d /tmp/zt-sandbox-ready.XXXXXX)
    mkfifo -m 600 "$fifo/pipe"
    exec {opener}<>"$fifo/pipe"
    # shellcheck disable=SC2094
    exec {readyIn}<"$fifo/pipe" {readyOut}>"$fifo/pipe" {opener}>&-
    rm -rf "$fifo"
    # The namespaces' first process joins the new cgroup first, so that it becomes the root
    # of the booted system's cgroup namespace.
    # shellcheck disable=SC2086
    (
        echo "$BASHPID" >"$cg/cgroup.procs" || exit "$SETUP_FAILURE"
        _ZT_SANDBOX_SHARED=$shared _ZT_SANDBOX_BIN=$bin _ZT_SANDBOX_SHELL=$shell \
            _ZT_SANDBOX_CWD=$PWD _ZT_SANDBOX_READY=$readyOut _ZT_SANDBOX_POLICY=$policy \
            _ZT_SANDBOX_SYSTEMD=1 _ZT_SANDBOX_BARE=$bare _ZT_SANDBOX_POLKIT='' \
            exec setpriv --pdeathsig KILL unshare $options --net --uts --ipc --cgroup \
            "$self" --inner {readyIn}<&-
    ) &
    unsharePid=$!
    exec {readyOut}>&-
    # A caller's signal ends the booted system at once.
    trap 'kill -KILL "${init:-0}" 2>/dev/null; wait "$unsharePid"; removeCgroup "$cg"; exit 130' INT
    trap 'kill -KILL "${init:-0}" 2>/dev/null; wait "$unsharePid"; removeCgroup "$cg"; exit 143' TERM
    read -r -u "$readyIn" line || line=
    exec {readyIn}<&-
    case $line in
    ready) ;;
    refused\ *)
        wait "$unsharePid" 2>/dev/null || true
        removeCgroup "$cg"
        echo "sandbox: cannot boot systemd here: ${line#refused }" >&2
        exit 77
        ;;
    *)
        wait "$unsharePid" 2>/dev/null || true
        removeCgroup "$cg"
        exit "$SETUP_FAILURE"
        ;;
    esac
    init=$(cat "/proc/$unsharePid/task/$unsharePid/children" 2>/dev/null) || init=
    init=${init%% *}
    if [ -z "$init" ] || ! waitForBoot "$init"; then
        echo "sandbox: the booted system did not come up in ${BOOT_TIMEOUT}s; its console:" >&2
        cat "/proc/$init/root$CONSOLE" >&2 2>/dev/null || true
        powerOff "$init" "$unsharePid"
        removeCgroup "$cg"
        exit "$SETUP_FAILURE"
    fi
    runBooted "$init" "$(umask)" "$PWD" "$@" || status=$?
    powerOff "$init" "$unsharePid"
    trap - INT TERM
    removeCgroup "$cg" || status=$SETUP_FAILURE
    exit "$status"
}
