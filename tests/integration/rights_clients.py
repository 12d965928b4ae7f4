#!/usr/bin/python3
# Clients of the daemon's rights written with python3-dbus, run as an unprivileged user by
# RightsTest.cpp. Each mode prints one line per answer.
import fcntl
import os
import secrets
import struct
import sys

import dbus

SERVICE = "com.zentu.pro.deploy"
DIRECTORY = "/run/com.zentu.authorizations"


def hold(form):
    fd = os.open(os.path.join(DIRECTORY, form.hex()),
                 os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
    return fd


def recycle():
    """Has the authority grant the right to a form, then makes a new file under the form's
    name: the grant was for the old file. Prints whether the form passes before and after
    (makeAutorunList answers nil to a form that does not)."""
    bus = dbus.SystemBus()
    tool = dbus.Interface(bus.get_object(SERVICE, "/com/zentu/pro/deploy"),
                          "com.zentu.pro.deploy.IDeployTool")
    authority = dbus.Interface(bus.get_object(SERVICE, "/com/zentu/pro/deploy/Authority"),
                               "com.zentu.pro.deploy.Authority")
    form = secrets.token_bytes(32)
    old = hold(form)
    authority.extendRights(dbus.ByteArray(form), "com.zentu.adminRights", dbus.UInt32(0))
    print("granted", len(tool.makeAutorunList(dbus.ByteArray(form))) > 0)
    os.unlink(os.path.join(DIRECTORY, form.hex()))
    os.close(old)
    new = hold(form)
    print("recycled", len(tool.makeAutorunList(dbus.ByteArray(form))) > 0)
    os.close(new)
    sys.stdout.flush()


def forge():
    """Holds an authorization whose file lists the right, written by the client itself, and
    tries it: install with it, then asking the authority to extend it."""
    form = secrets.token_bytes(32)
    fd = os.open(os.path.join(DIRECTORY, form.hex()),
                 os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    os.write(fd, b"com.zentu.adminRights\n")
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
    bus = dbus.SystemBus()
    tool = dbus.Interface(bus.get_object(SERVICE, "/com/zentu/pro/deploy"),
                          "com.zentu.pro.deploy.IDeployTool")
    started = tool.install(dbus.ByteArray(form), False, "/Applications/Zentu.app",
                           os.getpid())
    print("install", bool(started))
    authority = dbus.Interface(bus.get_object(SERVICE, "/com/zentu/pro/deploy/Authority"),
                               "com.zentu.pro.deploy.Authority")
    try:
        authority.extendRights(dbus.ByteArray(form), "com.zentu.adminRights", dbus.UInt32(0))
        print("extendRights granted")
    except dbus.DBusException as e:
        print("extendRights", e.get_dbus_name(), e.get_dbus_message())
    sys.stdout.flush()


def inherit():
    """Has the authority grant a right to a form, then leaves as a killed process would, its
    file left behind; a later process of the same user locks that file and tries the form.
    Prints whether the form passes for the first holder and for the later one."""
    form = secrets.token_bytes(32)
    ready_r, ready_w = os.pipe()
    first = os.fork()
    if first == 0:
        bus = dbus.SystemBus()
        tool = dbus.Interface(bus.get_object(SERVICE, "/com/zentu/pro/deploy"),
                              "com.zentu.pro.deploy.IDeployTool")
        authority = dbus.Interface(bus.get_object(SERVICE, "/com/zentu/pro/deploy/Authority"),
                                   "com.zentu.pro.deploy.Authority")
        hold(form)
        authority.extendRights(dbus.ByteArray(form), "com.zentu.adminRights", dbus.UInt32(0))
        print("granted", len(tool.makeAutorunList(dbus.ByteArray(form))) > 0)
        sys.stdout.flush()
        os._exit(0)  # no unlink, no unlock: the lock goes with the process
    os.waitpid(first, 0)
    fd = os.open(os.path.join(DIRECTORY, form.hex()), os.O_RDWR | os.O_NOFOLLOW)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
    bus = dbus.SystemBus()
    tool = dbus.Interface(bus.get_object(SERVICE, "/com/zentu/pro/deploy"),
                          "com.zentu.pro.deploy.IDeployTool")
    print("inherited", len(tool.makeAutorunList(dbus.ByteArray(form))) > 0)
    os.close(fd)
    sys.stdout.flush()


def fill():
    """Fills the forms folder as far as it goes: one file as large as it can be made, then
    as many empty files as it takes; prints how much it wrote and made, and what stopped it."""
    big = os.open(os.path.join(DIRECTORY, "big"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    written = 0
    try:
        chunk = b"x" * 65536
        while written < 64 * 1024 * 1024:
            written += os.write(big, chunk)
    except OSError as e:
        stopped = e.strerror
    else:
        stopped = "nothing"
    os.close(big)
    made = 0
    try:
        while made < 1000000:
            os.close(os.open(os.path.join(DIRECTORY, "f%d" % made),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            made += 1
    except OSError as e:
        stopped += " / " + e.strerror
    print("wrote", written, "made", made, "stopped", stopped)
    sys.stdout.flush()


if __name__ == "__main__":
    {"forge": forge, "recycle": recycle, "inherit": inherit, "fill": fill}[sys.argv[1]]()
