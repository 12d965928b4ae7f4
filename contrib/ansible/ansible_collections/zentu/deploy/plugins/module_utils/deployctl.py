# -*- coding: utf-8 -*-
# Copyright 2019-2026 Zentu. All rights reserved.
"""The one way the collection's modules reach the deployment service: deployctl with --json.

Every call runs ``deployctl --json --no-ask-password`` in the C locale and reads only its
JSON: one value on standard output for a query, one object a line for a run (each
notification, then ``{"outcome": ...}``), and every error as ``{"error": TEXT, "exit":
STATUS}`` on standard error (``man deployctl`` documents these fields as stable). Nothing
here reads the words deployctl writes for people.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# deployctl's exit statuses (man deployctl, EXIT STATUS).
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_UNREACHABLE = 3
EXIT_NOT_PERMITTED = 4

# The product's kernel extensions, whose states the facts report by default.
PRODUCT_KEXTS = ("com.zentu.kext.ZentuMonitor", "com.zentu.kext.ZentuNetMonitor")

# What an administrator can do when the service is not there.
UNREACHABLE_HINT = (
    "The service removes itself after an uninstall; installing the package again "
    "(apt-get install --reinstall com.zentu.pro.deploy) brings it back."
)


class DeployctlError(Exception):
    """A deployctl command that failed, with what it said."""

    def __init__(self, msg, rc=None, cmd=None, stdout="", stderr="", message_id=None):
        super(DeployctlError, self).__init__(msg)
        self.msg = msg
        self.rc = rc
        self.cmd = cmd
        self.stdout = stdout
        self.stderr = stderr
        self.message_id = message_id

    def result(self):
        """The fields of fail_json that say what failed."""
        result = dict(msg=self.msg, rc=self.rc, cmd=self.cmd, stdout=self.stdout, stderr=self.stderr)
        if self.message_id:
            result["message_id"] = self.message_id
        return result


class Status(object):
    """What ``deployctl --json status`` said, or, with the service out of reach, what the
    installation record's presence says (reachable is then False and error says why)."""

    def __init__(self, fields, reachable=True, error=None):
        self.fields = fields
        self.reachable = reachable
        self.error = error

    @property
    def installed(self):
        return bool(self.fields.get("installed"))

    @property
    def version(self):
        return self.fields.get("installedVersion")

    @property
    def bundle(self):
        return self.fields.get("mainBundlePath")

    @property
    def busy(self):
        return bool(self.fields.get("busy"))

    @property
    def interrupted(self):
        # Absent in deployctl versions that cannot tell: nothing interrupted.
        return bool(self.fields.get("interrupted", False))

    def interruption(self):
        """What deployctl says about an interrupted run, beside the flag itself."""
        return dict(
            (key, value)
            for key, value in self.fields.items()
            if key.startswith("interrupted") and key != "interrupted"
        )

    def state(self):
        """The product's state as the modules compare and show it."""
        return dict(
            installed=self.installed,
            version=self.version if self.installed else None,
            bundle=self.bundle if self.installed else None,
            interrupted=self.interrupted,
        )


def describe_state(state):
    """A state as lines, for --diff."""
    lines = ["installed: %s" % ("yes" if state["installed"] else "no")]
    if state["installed"]:
        lines.append("version: %s" % (state["version"] or "unknown"))
        lines.append("bundle: %s" % (state["bundle"] or "unknown"))
    if state["interrupted"]:
        lines.append("interrupted: yes")
    return "\n".join(lines) + "\n"


class Deployctl(object):
    """deployctl on the managed host."""

    def __init__(self, module, path=None):
        self.module = module
        self.path = path or module.get_bin_path("deployctl", required=True)

    def _run(self, args):
        cmd = [self.path, "--json", "--no-ask-password"] + list(args)
        rc, out, err = self.module.run_command(
            cmd, environ_update={"LC_ALL": "C", "LANGUAGE": "C"}
        )
        return cmd, rc, out, err

    @staticmethod
    def _lines(text):
        return [line for line in text.splitlines() if line.strip()]

    def _values(self, cmd, rc, out, err):
        values = []
        for line in self._lines(out):
            try:
                values.append(json.loads(line))
            except ValueError:
                raise DeployctlError(
                    "deployctl printed a line that is not JSON: %r" % line,
                    rc=rc, cmd=cmd, stdout=out, stderr=err,
                )
        return values

    def _error(self, cmd, rc, out, err, values=()):
        """The failure deployctl reported on standard error."""
        error = None
        for line in reversed(self._lines(err)):
            try:
                candidate = json.loads(line)
            except ValueError:
                continue
            if isinstance(candidate, dict) and "error" in candidate:
                error = candidate
                break
        message_id = None
        for value in values:
            if isinstance(value, dict) and value.get("messageId"):
                message_id = value["messageId"]
        if error is None:
            return DeployctlError(
                "deployctl failed with status %s and said nothing in JSON" % rc,
                rc=rc, cmd=cmd, stdout=out, stderr=err, message_id=message_id,
            )
        return DeployctlError(
            error["error"],
            rc=error.get("exit", rc),
            cmd=cmd,
            stdout=out,
            stderr=err,
            message_id=error.get("messageId") or message_id,
        )

    def query(self, *args):
        """The one JSON value a query prints."""
        cmd, rc, out, err = self._run(args)
        if rc != 0:
            raise self._error(cmd, rc, out, err)
        values = self._values(cmd, rc, out, err)
        if len(values) != 1:
            raise DeployctlError(
                "deployctl printed %d JSON values where one was expected" % len(values),
                rc=rc, cmd=cmd, stdout=out, stderr=err,
            )
        return values[0]

    def status(self):
        """The product's status. With the service out of reach deployctl still says whether
        the installation record is there (and exits 3): that comes back unreachable; any other
        failure raises."""
        cmd, rc, out, err = self._run(["status"])
        if rc == 0:
            values = self._values(cmd, rc, out, err)
            if len(values) != 1 or not isinstance(values[0], dict):
                raise DeployctlError(
                    "deployctl status printed no status object", rc=rc, cmd=cmd, stdout=out, stderr=err
                )
            return Status(values[0])
        error = self._error(cmd, rc, out, err)
        if error.rc == EXIT_UNREACHABLE:
            values = self._values(cmd, rc, out, err)
            if values and isinstance(values[0], dict) and "installed" in values[0]:
                return Status(values[0], reachable=False, error=error)
        raise error

    def bundle_version(self, bundle):
        """The version an install from bundle would record."""
        return self.query("bundle-version", bundle)["version"]

    def kext(self, bundle_id):
        """Whether the kernel extension is registered and allowed."""
        registered = self.query("kext-registered", bundle_id)["registered"]
        allowed = self.query("kext-allowed", bundle_id)["allowed"]
        return dict(registered=bool(registered), allowed=bool(allowed))

    def run(self, *args):
        """Runs an install or uninstall to its end; its outcome object
        (``{"outcome": "succeeded", "seconds": S, "messageId": ID}``). Progress is read and
        dropped; a failed run raises with deployctl's message, its exit status and the
        MESSAGE_ID of the run's audit entries."""
        cmd, rc, out, err = self._run(["--no-progress"] + list(args))
        values = self._values(cmd, rc, out, err)
        outcomes = [v for v in values if isinstance(v, dict) and "outcome" in v]
        if rc != 0:
            raise self._error(cmd, rc, out, err, outcomes)
        if not outcomes or outcomes[-1]["outcome"] != "succeeded":
            raise DeployctlError(
                "deployctl %s ended without a succeeded outcome" % args[0],
                rc=rc, cmd=cmd, stdout=out, stderr=err,
            )
        return outcomes[-1]
