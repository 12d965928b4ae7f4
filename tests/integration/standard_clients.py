#!/usr/bin/python3
"""Clients of the deploy tool written with the standard tools (python3-dbus on a GLib main
loop, plain sockets), as a user of the system would write them. Driven by
StandardClientTest.cpp: commands come on standard input, one per line; results go to
standard output, one per line, as words separated by tabs.

  observe PATH          register an observer at PATH, print "registered", then on "install
                        FORM_HEX BUNDLE PID" make a plain blocking install call and print
                        "install RESULT SECONDS"; every notification is printed as
                        "note NAME PID PROGRESS" and every isBusy answer while waiting as
                        "busy VALUE SECONDS"; after did-finish "done"
  silent PATH SECONDS   register an observer at PATH, print "registered", then neither read
                        nor answer for SECONDS; print "awake", serve until "report", print
                        every notification that arrived, then "end"
  flood CONNECTIONS PER_CONNECTION LONG_CALLS
                        register observers until refused and make LONG_CALLS registrations
                        with 65,000-byte paths; print "accepted N", "refused ERROR N" lines,
                        then "end"
  hold-broker SOCKET COUNT
                        open COUNT connections to the broker, print "opened COUNT"; on "look"
                        print "closed N" (how many the broker has closed); exit at end of input
  bind PATH             listen at PATH, print "bound"; on "look" print "accepted N"
"""
import os
import socket
import sys
import time

SERVICE = "com.zentu.pro.deploy"
OBJECT = "/com/zentu/pro/deploy"
TOOL = "com.zentu.pro.deploy.IDeployTool"
OBSERVER = "com.zentu.pro.deploy.IDeployToolObserver"


def say(*words):
    print("\t".join(str(w) for w in words), flush=True)


def command():
    line = sys.stdin.readline()
    return line.split() if line else None


def note_words(name, info):
    pid = info.get("DTDeployProcessPIDKey", "-")
    progress = info.get("DTDeployProcessProgressKey", "-")
    return ("note", name, int(pid) if pid != "-" else pid,
            repr(float(progress)) if progress != "-" else progress)


def observer_class():
    import dbus.service

    class Observer(dbus.service.Object):
        def __init__(self, bus, path, heard):
            super().__init__(bus, path)
            self.heard = heard

        @dbus.service.method(OBSERVER, in_signature="sa{sv}", out_signature="")
        def deployTool(self, name, info):
            self.heard(str(name), info)

    return Observer


def setup_bus():
    import dbus
    import dbus.mainloop.glib
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    tool = dbus.Interface(bus.get_object(SERVICE, OBJECT), TOOL)
    return dbus, bus, tool


def observe(path):
    from gi.repository import GLib
    dbus, bus, tool = setup_bus()
    loop = GLib.MainLoop()
    finished = []

    def heard(name, info):
        say(*note_words(name, info))
        if name == "DTDeployProcessDidFinishNotification":
            finished.append(True)
            say("done")
            loop.quit()

    observer = observer_class()(bus, path, heard)
    tool.addObserver(dbus.ObjectPath(path))
    say("registered")
    words = command()
    if not words or words[0] != "install":
        return
    form, bundle, pid = bytes.fromhex(words[1]), words[2], int(words[3])
    start = time.monotonic()
    started = tool.install(dbus.ByteArray(form), False, bundle, dbus.Int32(pid))
    say("install", bool(started), "%.6f" % (time.monotonic() - start))

    def poll():
        if finished:
            return False
        before = time.monotonic()
        busy = tool.isBusy()
        say("busy", bool(busy), "%.6f" % (time.monotonic() - before))
        return True

    GLib.timeout_add(5, poll)
    loop.run()
    del observer


def silent(path, seconds):
    from gi.repository import GLib
    dbus, bus, tool = setup_bus()
    notes = []
    observer = observer_class()(bus, path, lambda name, info: notes.append(note_words(name, info)))
    tool.addObserver(dbus.ObjectPath(path))
    say("registered")
    time.sleep(seconds)  # the main loop does not run: nothing is read, nothing answered
    say("awake")
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        loop.quit()
        return False

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()
    for words in notes:
        say(*words)
    say("end")
    del observer


def flood(connections, per_connection, long_calls):
    import dbus
    address = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    accepted = 0
    refused = {}
    kept = []

    def attempt(tool, path):
        nonlocal accepted
        try:
            tool.addObserver(dbus.ObjectPath(path))
            accepted += 1
        except dbus.exceptions.DBusException as e:
            refused[e.get_dbus_name()] = refused.get(e.get_dbus_name(), 0) + 1

    for c in range(connections):
        bus = dbus.bus.BusConnection(address)
        kept.append(bus)
        tool = dbus.Interface(bus.get_object(SERVICE, OBJECT), TOOL)
        for i in range(per_connection):
            attempt(tool, "/observer/%d" % i)
    long_path = "/" + "x" * 65000
    for _ in range(long_calls):
        attempt(tool, long_path)
    say("accepted", accepted)
    for name, count in sorted(refused.items()):
        say("refused", name, count)
    say("end")
    command()  # keep the connections until told


def hold_broker(path, count):
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        held.append(s)
    say("opened", len(held))
    while True:
        words = command()
        if words is None:
            return
        if words[0] == "look":
            closed = 0
            for s in held:
                try:
                    if s.recv(1, socket.MSG_DONTWAIT) == b"":
                        closed += 1
                except BlockingIOError:
                    pass
            say("closed", closed)


def bind(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(8)
    s.setblocking(False)
    say("bound")
    words = command()
    accepted = 0
    while True:
        try:
            s.accept()[0].close()
            accepted += 1
        except BlockingIOError:
            break
    say("accepted", accepted)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "observe":
        observe(args[0])
    elif mode == "silent":
        silent(args[0], float(args[1]))
    elif mode == "flood":
        flood(int(args[0]), int(args[1]), int(args[2]))
    elif mode == "hold-broker":
        hold_broker(args[0], int(args[1]))
    elif mode == "bind":
        bind(args[0])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
