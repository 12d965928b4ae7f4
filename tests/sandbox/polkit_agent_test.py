#!/usr/bin/env python3
"""pkcheck with its own text agent on a pseudo-terminal, driven from Python: the password of
the identity polkit asks for grants, a wrong one refuses. Run as root inside
tools/sandbox --polkit; exits 77 where polkitd cannot run."""

import os
import select
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox_polkit as sp  # noqa: E402

SELF = "com.zentu.sandboxtest.self"
ADMIN = "com.zentu.sandboxtest.admin"
POLICY = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <action id="%s">
    <description>Do the test thing</description><message>Do the test thing</message>
    <defaults><allow_any>no</allow_any><allow_inactive>no</allow_inactive>
      <allow_active>no</allow_active></defaults>
  </action>
  <action id="%s">
    <description>Do the admin thing</description><message>Do the admin thing</message>
    <defaults><allow_any>auth_admin</allow_any><allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin</allow_active></defaults>
  </action>
</policyconfig>
""" % (SELF, ADMIN)


def main():
    sp.skip_unless_available()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "com.zentu.sandboxtest.policy")
        with open(path, "w", encoding="utf-8") as out:
            out.write(POLICY)
        sp.install_actions(path)
    sp.create_user("alice", 1500, ["sudo"], "alice pw")
    sp.create_user("bob", 1501, [], "bob pw")
    # bob may do the first action with his own password.
    sp.place_rule("50-test", sp.rule_for_user(SELF, "bob", "AUTH_SELF"))

    failures = 0
    rows = [
        # user, action, identity asked for, password typed, pkcheck's status
        ("bob", SELF, "bob", "bob pw", 0),
        ("bob", SELF, "bob", "alice pw", 1),
        ("alice", ADMIN, "alice", "alice pw", 0),
        ("alice", ADMIN, "alice", "bob pw", 1),
    ]
    for user, action, identity, password, expected in rows:
        what = "%s asks for %s typing %r" % (user, action, password)
        argv = ["bash", "-c", 'exec pkcheck --action-id "$0" --process $$ '
                "--allow-user-interaction --enable-internal-agent", action]
        with sp.PtyProcess(argv, user=user) as check:
            prompted = check.expect("Password:") and check.send_password(password)
            status = check.wait() if prompted else None
            asked = "Authenticating as: " + identity in check.output
            if not prompted or status != expected or not asked:
                failures += 1
                print("FAIL: %s: status %s, expected %d; output:\n%s"
                      % (what, status, expected, check.output))
            else:
                print("ok: " + what)
    failures += check_agent_for_another_process()
    return 1 if failures else 0


def check_agent_for_another_process():
    """pkttyagent serving bob's other process, registered before the check (--notify-fd);
    root's pkcheck about that process gets alice's password through it."""
    subject = subprocess.Popen(["sleep", "600"], preexec_fn=sp.as_user("bob"))
    notify_read, notify_write = os.pipe()
    try:
        argv = ["pkttyagent", "--process", str(subject.pid), "--notify-fd", "3"]
        with sp.PtyProcess(argv, user="bob", pass_fds=(notify_write,)) as agent:
            os.close(notify_write)
            ready, _, _ = select.select([notify_read], [], [], 15)
            registered = bool(ready) and os.read(notify_read, 1) == b""
            check = subprocess.Popen(["pkcheck", "--action-id", ADMIN, "--process",
                                      str(subject.pid), "--allow-user-interaction"])
            prompted = registered and agent.expect("Password:") and agent.send_password("alice pw")
            status = check.wait(30) if prompted else None
            check.kill()
            if status != 0 or "Authenticating as: alice" not in agent.output:
                print("FAIL: pkttyagent for another process: registered %s, status %s; output:\n%s"
                      % (registered, status, agent.output))
                return 1
            print("ok: pkttyagent for another process")
            return 0
    finally:
        os.close(notify_read)
        subject.kill()
        subject.wait()


if __name__ == "__main__":
    sys.exit(main())
