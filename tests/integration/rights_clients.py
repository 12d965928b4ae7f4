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


if __name__ == "__main__":
    {"forge": forge, "recycle": recycle}[sys.argv[1]]()
