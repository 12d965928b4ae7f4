# Shared by the maintainer scripts (each carries its own copy, made at build time).
package=com.zentu.pro.deploy
unit=com.zentu.pro.deploy.service
daemon=/Library/PrivilegedHelperTools/com.zentu.pro.deploy
appsupport="/Library/Application Support/Zentu"
launchctl=/usr/bin/zentu-launchctl

# What the daemon deployed: its installation record, its programs, or the very old
# generation's agent.
product_installed() {
    [ -e "$appsupport/install.plist" ] || [ -d "$appsupport/bin" ] ||
        [ -d "$appsupport/ZentuGUIAgent.app" ]
}

# Whether the removal under way is meant as a purge. dpkg -P notes it in the package's wanted
# state; apt (apt-get, apt, aptitude) purges in two steps, dpkg --remove and then dpkg
# --purge --pending, so that during the first step only the command line of the apt that
# runs dpkg tells it.
purge_intended() {
    [ "$(dpkg-query -W -f='${db:Status-Want}' "$package" 2>/dev/null || true)" = purge ] &&
        return 0
    pid=$$
    while [ "$pid" -gt 1 ]; do
        pid=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
        [ -n "$pid" ] || return 1
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
        case ${exe##*/} in
        apt | apt-get | aptitude | aptitude-curses)
            tr '\0' '\n' <"/proc/$pid/cmdline" |
                grep -qixE 'purge|autopurge|--purge|(-o)?APT::Get::Purge=(1|true|yes)'
            return
            ;;
        esac
    done
    return 1
}

# The pids of the running daemon, the executable dpkg may just have replaced included.
daemon_pids() {
    for process in /proc/[0-9]*; do
        exe=$(readlink "$process/exe" 2>/dev/null) || continue
        case "$exe" in
        "$daemon" | "$daemon (deleted)") echo "${process#/proc/}" ;;
        esac
    done
}

# Ends a daemon that systemd does not manage (started by the bus or by hand): SIGTERM,
# then up to 10 s for it to go. False when none ran.
stop_daemon() {
    pids=$(daemon_pids)
    [ -n "$pids" ] || return 1
    kill -TERM $pids 2>/dev/null || true
    tries=0
    while [ -n "$(daemon_pids)" ] && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    return 0
}

# Calls METHOD [TYPE:VALUE]... of the bus itself: with dbus-send where dbus's tools are
# installed, else with systemd's busctl (a system bus of dbus-broker comes without them).
bus_call() {
    if command -v dbus-send >/dev/null 2>&1; then
        dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            "org.freedesktop.DBus.$@" >/dev/null 2>&1
        return
    fi
    command -v busctl >/dev/null 2>&1 || return 1
    method=$1
    shift
    signature=
    for argument in "$@"; do
        case ${argument%%:*} in
        string) signature="${signature}s" ;;
        uint32) signature="${signature}u" ;;
        *) return 1 ;;
        esac
    done
    values=
    for argument in "$@"; do
        values="$values ${argument#*:}"
    done
    # shellcheck disable=SC2086 # the values are words: the package's name and numbers
    busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
        "$method" $signature $values >/dev/null 2>&1
}
