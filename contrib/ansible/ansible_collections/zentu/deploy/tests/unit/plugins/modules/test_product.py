# -*- coding: utf-8 -*-
# Copyright 2019-2026 Zentu. All rights reserved.
"""The modules' decisions over what deployctl answers, with deployctl's answers given by the
test: the states the real service cannot be put in on demand (an interrupted run, a version
it cannot know, a service that is gone) and deployctl's failures. The playbooks of the
project's tests (tests/integration/ansible) run them against the real service."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import unittest
from unittest import mock

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

from ansible_collections.zentu.deploy.plugins.modules import product, product_facts

V1 = "11.1.4.201903120"
V2 = "11.1.5.201904021"
BUNDLE = "/Applications/Zentu.app"


class Exit(Exception):
    def __init__(self, failed, result):
        super(Exit, self).__init__(result)
        self.failed = failed
        self.result = result


def status(installed, version=None, **extra):
    fields = {
        "installed": installed,
        "installedVersion": version,
        "productFolder": "/Library/Application Support/Zentu",
        "busy": False,
        "mainBundlePath": BUNDLE if installed else None,
        "systemDeployFilePath": "/Library/Application Support/Zentu/install.plist",
        "deployedVersion": V1,
    }
    fields.update(extra)
    return (0, json.dumps(fields) + "\n", "")


def unreachable(installed):
    error = {"error": "the deployment service is not running", "exit": 3}
    out = {"installed": installed, "systemDeployFilePath": "/Library/Application Support/Zentu/install.plist"}
    return (3, json.dumps(out) + "\n", json.dumps(error) + "\n")


def run_succeeded(message_id):
    lines = [
        {"notification": "DTDeployProcessWillRunNotification", "userInfo": {}},
        {"notification": "DTDeployProcessDidFinishNotification", "userInfo": {}},
        {"outcome": "succeeded", "seconds": 1.5, "messageId": message_id},
    ]
    return (0, "".join(json.dumps(line) + "\n" for line in lines), "")


def run_failed(message, message_id):
    outcome = {"outcome": "failed", "error": message, "messageId": message_id}
    error = {"error": message, "exit": 1, "messageId": message_id}
    return (1, json.dumps(outcome) + "\n", json.dumps(error) + "\n")


class Deployctl(object):
    """deployctl's answers, by command; a list of answers is used up in order."""

    def __init__(self, answers):
        self.answers = dict((key, list(value) if isinstance(value, list) else [value])
                            for key, value in answers.items())
        self.commands = []

    def __call__(self, module, cmd, **kwargs):
        assert cmd[:3] == ["/usr/bin/deployctl", "--json", "--no-ask-password"], cmd
        assert kwargs.get("environ_update", {}).get("LC_ALL") == "C", kwargs
        words = [word for word in cmd[3:] if not word.startswith("--")]
        self.commands.append(words)
        answers = self.answers[words[0]]
        return answers.pop(0) if len(answers) > 1 else answers[0]


def run_module(module, args, answers, check_mode=False, diff=False):
    """The module's result for args, and the deployctl commands it ran."""
    args = dict(args, _ansible_check_mode=check_mode, _ansible_diff=diff)
    deployctl = Deployctl(answers)

    def exit_json(self, **result):
        raise Exit(False, result)

    def fail_json(self, **result):
        raise Exit(True, result)

    with mock.patch.object(basic, "_ANSIBLE_ARGS", to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": args}))), \
            mock.patch.object(basic.AnsibleModule, "exit_json", exit_json), \
            mock.patch.object(basic.AnsibleModule, "fail_json", fail_json), \
            mock.patch.object(basic.AnsibleModule, "run_command",
                              lambda self, cmd, **kwargs: deployctl(self, cmd, **kwargs)), \
            mock.patch.object(basic.AnsibleModule, "get_bin_path",
                              lambda self, name, *a, **k: "/usr/bin/" + name if name == "deployctl" else None):
        try:
            module.main()
        except Exit as end:
            return end, deployctl.commands
    raise AssertionError("the module ended without a result")


class ProductTest(unittest.TestCase):
    def test_decisions(self):
        present = {"state": "present", "bundle": BUNDLE}
        absent = {"state": "absent"}
        version = (0, json.dumps({"bundlePath": BUNDLE, "version": V2}) + "\n", "")
        cases = [
            # what, args, answers, check mode, the run expected (or None), changed, reason
            ("not installed", present,
             {"status": [status(False), status(True, V2)], "bundle-version": version,
              "install": run_succeeded("4cae")},
             False, ["install", BUNDLE], True, "the product is not installed"),
            ("another version", present,
             {"status": [status(True, V1), status(True, V2)], "bundle-version": version,
              "install": run_succeeded("4cae")},
             False, ["install", BUNDLE], True,
             "the installed version %s differs from the bundle's %s" % (V1, V2)),
            ("the same version", present,
             {"status": status(True, V2, interrupted=False), "bundle-version": version},
             False, None, False, "version %s is installed" % V2),
            ("a deployctl that cannot tell an interruption", present,
             {"status": status(True, V2), "bundle-version": version},
             False, None, False, "version %s is installed" % V2),
            ("the same version, interrupted", present,
             {"status": [status(True, V2, interrupted=True), status(True, V2, interrupted=False)],
              "bundle-version": version, "install": run_succeeded("4cae")},
             False, ["install", BUNDLE], True, "the last run was interrupted"),
            ("a version nobody knows", present,
             {"status": [status(True, None), status(True, V2)], "bundle-version": version,
              "install": run_succeeded("4cae")},
             False, ["install", BUNDLE], True, "the installed version is not known"),
            ("check mode", present,
             {"status": status(False), "bundle-version": version},
             True, None, True, "the product is not installed"),
            ("installed, absent", absent,
             {"status": [status(True, V1), unreachable(False)], "uninstall": run_succeeded("aea7")},
             False, ["uninstall"], True, "the product is installed"),
            ("an interrupted run, absent", absent,
             {"status": [status(False, interrupted=True), unreachable(False)],
              "uninstall": run_succeeded("aea7")},
             False, ["uninstall"], True, "the last run was interrupted"),
            ("nothing, absent", absent, {"status": status(False)}, False, None, False,
             "the product is not installed"),
            ("no service and no record, absent", absent, {"status": unreachable(False)},
             False, None, False, "the product is not installed"),
            ("check mode, absent", absent, {"status": status(True, V1)}, True, None, True,
             "the product is installed"),
        ]
        for what, args, answers, check_mode, expected_run, changed, reason in cases:
            with self.subTest(what):
                end, commands = run_module(product, args, answers, check_mode=check_mode, diff=True)
                self.assertFalse(end.failed, end.result)
                self.assertEqual(end.result["changed"], changed)
                self.assertEqual(end.result["reason"], reason)
                runs = [c for c in commands if c[0] in ("install", "uninstall")]
                self.assertEqual(runs, [expected_run] if expected_run else [])
                if expected_run:
                    self.assertEqual(end.result["outcome"], "succeeded")
                    self.assertEqual(end.result["seconds"], 1.5)
                self.assertIn("before", end.result["diff"])

    def test_failures(self):
        present = {"state": "present", "bundle": BUNDLE}
        version = (0, json.dumps({"bundlePath": BUNDLE, "version": V2}) + "\n", "")
        refused = "install failed: someone other than root can change this object"
        cases = [
            # what, args, answers, msg found, rc, message id, changed
            ("the service refuses the bundle", present,
             {"status": status(True, V1), "bundle-version": version,
              "install": run_failed(refused, "4cae")},
             refused, 1, "4cae", False),
            ("the run fails halfway", present,
             {"status": [status(True, V1), status(True, None)], "bundle-version": version,
              "install": run_failed("install failed: No space left on device", "4cae")},
             "No space left on device", 1, "4cae", True),
            ("no service, present", present, {"status": unreachable(False)},
             "reinstall", 3, None, False),
            ("no service with a record, absent", {"state": "absent"}, {"status": unreachable(True)},
             "is not running", 3, None, False),
            ("not a bundle", present,
             {"status": status(False),
              "bundle-version": (1, "", json.dumps({"error": "nothing at /x", "exit": 1}) + "\n")},
             "nothing at /x", 1, None, False),
            ("not JSON", present, {"status": (0, "installed: yes\n", "")},
             "not JSON", 0, None, False),
        ]
        for what, args, answers, message, rc, message_id, changed in cases:
            with self.subTest(what):
                end, _ = run_module(product, args, answers)
                self.assertTrue(end.failed, end.result)
                self.assertIn(message, end.result["msg"])
                self.assertEqual(end.result["rc"], rc)
                self.assertEqual(end.result.get("message_id"), message_id)
                self.assertEqual(end.result["changed"], changed)


class ProductFactsTest(unittest.TestCase):
    def test_facts(self):
        kext = (0, json.dumps({"bundleID": "k", "registered": True, "allowed": False}) + "\n", "")
        end, _ = run_module(
            product_facts, {"kexts": ["k"]},
            {"status": status(True, V1, interrupted=True, interruptedOperation="install"),
             "kext-registered": kext, "kext-allowed": kext})
        facts = end.result["ansible_facts"]["zentu_product"]
        self.assertEqual(facts["version"], V1)
        self.assertTrue(facts["interrupted"])
        self.assertEqual(facts["interrupted_run"], {"interruptedOperation": "install"})
        self.assertEqual(facts["kexts"], {"k": {"registered": True, "allowed": False}})
        self.assertTrue(facts["service"]["reachable"])

        end, commands = run_module(product_facts, {}, {"status": unreachable(True)})
        facts = end.result["ansible_facts"]["zentu_product"]
        self.assertFalse(end.failed)
        self.assertTrue(facts["installed"])
        self.assertIsNone(facts["kexts"])
        self.assertFalse(facts["service"]["reachable"])
        self.assertIn("not running", facts["service"]["message"])
        self.assertEqual(commands, [["status"]])


if __name__ == "__main__":
    unittest.main()
