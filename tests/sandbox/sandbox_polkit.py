"""The sandbox's polkitd and a pseudo-terminal harness, for Python tests run as root inside
tools/sandbox --polkit (the same helpers as SandboxPolkit.h and PtyProcess.h).

    import sandbox_polkit as sp
    sp.skip_unless_available()                 # exits 77 with the reason otherwise
    sp.place_rule("50-test", sp.rule_for_user("com.example.act", "alice", "YES"))
    with sp.PtyProcess(["pkttyagent", "--process", str(pid)], user="bob") as agent:
        agent.expect("Password:")
        agent.send_password("secret")
"""

import errno
import fcntl
import json
import os
import pty
import pwd
import re
import select
import signal
import subprocess
import sys
import termios
import time

RULES_FOLDER = "/etc/polkit-1/rules.d"
ACTIONS_FOLDER = "/usr/share/polkit-1/actions"
SKIP = 77

_PLAIN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*\Z")


def available():
    return os.environ.get("SANDBOX_POLKIT") == "1"


def unavailable_reason():
    if os.environ.get("SANDBOX") != "1":
        return "needs tools/sandbox --polkit (mount and pid namespaces refused here)"
    reason = os.environ.get("SANDBOX_POLKIT_UNAVAILABLE")
    if not reason:
        return "the sandbox was started without --polkit"
    return "polkitd cannot run here: " + reason


def skip_unless_available():
    if not available():
        print("SKIP: " + unavailable_reason())
        sys.exit(SKIP)


def polkitctl(*arguments):
    """Runs the sandbox's control script (start, stop, restart, sync, ...); raises on failure."""
    subprocess.run([os.environ["SANDBOX_POLKITCTL"], *arguments], check=True)


def _write_whole(path, text):
    # A temporary name polkitd does not read, renamed into place.
    with open(path + ".new", "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path + ".new", 0o644)
    os.rename(path + ".new", path)


def _rules_path(name):
    if not _PLAIN.match(name) or name.startswith("00-"):
        raise ValueError("not a rules file name: " + name)
    return os.path.join(RULES_FOLDER, name + ".rules")


def rule(action_id, result, condition):
    """A rule answering polkit.Result.RESULT for the action when the JavaScript condition
    on `subject` holds."""
    return ("polkit.addRule(function(action, subject) {\n"
            "    if (action.id == %s && (%s)) {\n"
            "        return polkit.Result.%s;\n"
            "    }\n});\n" % (json.dumps(action_id), condition, result))


def rule_for_user(action_id, user, result):
    return rule(action_id, result, "subject.user == " + json.dumps(user))


def rule_for_group(action_id, group, result):
    return rule(action_id, result, "subject.isInGroup(%s)" % json.dumps(group))


def place_rule(name, javascript):
    """Places /etc/polkit-1/rules.d/NAME.rules and returns once polkitd runs it."""
    _write_whole(_rules_path(name), javascript)
    polkitctl("sync")


def remove_rule(name):
    try:
        os.unlink(_rules_path(name))
    except FileNotFoundError:
        pass
    polkitctl("sync")


def install_actions(path):
    """Installs the .policy file at path and returns once polkitd knows its actions."""
    name = os.path.basename(path)
    if not _PLAIN.match(name) or not name.endswith(".policy"):
        raise ValueError("not an actions file name: " + name)
    with open(path, encoding="utf-8") as source:
        text = source.read()
    _write_whole(os.path.join(ACTIONS_FOLDER, name), text)
    for action_id in re.findall(r'<action\s+id\s*=\s*"([^"]+)"', text):
        polkitctl("wait-action", action_id)


def create_user(name, uid, groups=(), password=""):
    """Makes the user (a group of its own, a home in /home) with exactly these groups."""
    subprocess.run(["useradd", "-u", str(uid), "-U", "-m", "-s", "/bin/sh"] +
                   (["-G", ",".join(groups)] if groups else []) + [name], check=True)
    if password:
        subprocess.run(["chpasswd"], input="%s:%s\n" % (name, password), text=True,
                       check=True)


def as_user(name):
    """A preexec_fn for subprocess (and PtyProcess) that drops to the user."""
    entry = pwd.getpwnam(name)
    groups = os.getgrouplist(name, entry.pw_gid)

    def drop():
        os.setgroups(groups)
        os.setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid)
        os.setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid)
    return drop


class PtyProcess:
    """argv on a pseudo-terminal of its own (its controlling terminal), as `user` when
    given. Each of pass_fds is passed on as descriptor 3, 4, ... Killed with its process
    group when closed."""

    def __init__(self, argv, user=None, pass_fds=()):
        drop = as_user(user) if user else None
        self.output = ""
        self._searched = 0
        self._eof = False
        self.pid, self._master = pty.fork()
        if self.pid == 0:
            try:
                # Out of the way of 3, 4, ... first, so that no move overwrites another.
                high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 100) for fd in pass_fds]
                for target, fd in enumerate(high, start=3):
                    os.dup2(fd, target)
                if drop:
                    drop()
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if self.pid:
            for target in (-self.pid, self.pid):
                try:
                    os.kill(target, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            os.waitpid(self.pid, 0)
            self.pid = 0
            os.close(self._master)

    def _read_some(self, deadline):
        if self._eof:
            return False
        ready, _, _ = select.select([self._master], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return False
        try:
            data = os.read(self._master, 4096)
        except OSError as error:
            if error.errno != errno.EIO:
                raise
            data = b""
        if not data:
            self._eof = True
            return False
        self.output += data.decode("utf-8", "replace")
        return True

    def expect(self, text, timeout=30.0):
        """Waits until the output since the last text found holds `text`."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.output.find(text, self._searched)
            if found >= 0:
                self._searched = found + len(text)
                return True
            if not self._read_some(deadline) and (self._eof or time.monotonic() >= deadline):
                return False

    def send_line(self, line):
        os.write(self._master, line.encode() + b"\r")

    def send_password(self, secret, timeout=30.0):
        """Types the secret once the program turned echo off (a prompt flushes earlier input)."""
        deadline = time.monotonic() + timeout
        while termios.tcgetattr(self._master)[3] & termios.ECHO:
            if time.monotonic() >= deadline:
                return False
            self._read_some(min(deadline, time.monotonic() + 0.01))
        self.send_line(secret)
        return True

    def wait(self, timeout=30.0):
        """The exit status (128+N for signal N), or None while it still runs."""
        deadline = time.monotonic() + timeout
        while True:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                while self._read_some(time.monotonic()):
                    pass
                self.pid = 0
                os.close(self._master)
                code = os.waitstatus_to_exitcode(status)
                return code if code >= 0 else 128 - code
            if time.monotonic() >= deadline:
                return None
            if self._eof:
                time.sleep(0.01)
            else:
                self._read_some(min(deadline, time.monotonic() + 0.02))
