#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2019-2026 Zentu. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: product
short_description: The Zentu product installed from its bundle, or not installed
version_added: "1.0.0"
description:
  - Installs, upgrades or uninstalls the Zentu product on the managed host through its
    deployment service C(com.zentu.pro.deploy), by running C(deployctl --json) there.
  - With I(state=present) the product is installed from I(bundle) when it is not installed,
    when the installed version differs from the bundle's, or when the last install or
    uninstall was interrupted; otherwise nothing is done. The bundle's version is its
    C(Info.plist)'s C(CFBundleShortVersionString) and C(CFBundleVersion), read by
    C(deployctl bundle-version) as the service reads it.
  - With I(state=absent) the product is uninstalled when it is installed (or a run was
    interrupted). The service then removes itself, as it always does after an uninstall.
  - C(changed) is true exactly when the product's state changed. Progress is not shown;
    the run's outcome and the seconds it took are returned.
options:
  state:
    description:
      - C(present) installs the product from I(bundle) unless that version is installed
        already; C(absent) uninstalls it.
    type: str
    choices: [present, absent]
    default: present
  bundle:
    description:
      - The product's application bundle to install from, for example
        C(/Applications/Zentu.app). It must be a bundle nobody but root (or the
        administrator installing) can change, or the service refuses it.
      - Required with I(state=present).
    type: path
  es_mode:
    description:
      - Install in ES mode (C(deployctl install --es-mode)). Changing it alone does not
        reinstall a version that is installed already.
    type: bool
    default: false
  deployctl:
    description:
      - The path of C(deployctl) on the managed host; by default the one on C(PATH)
        (C(/usr/bin/deployctl) from the C(com.zentu.pro.deploy) package).
    type: path
attributes:
  check_mode:
    support: full
    description: Says whether the product would be installed or uninstalled; changes nothing.
  diff_mode:
    support: full
    description: The installed state and version before and after.
requirements:
  - The C(com.zentu.pro.deploy) package (its service and C(deployctl)) on the managed host.
notes:
  - Runs as root (C(become)) in practice; another user needs polkit's administrator right
    without a password prompt, since C(deployctl) is run with C(--no-ask-password).
  - After an uninstall the service removes its own executable. A later I(state=absent) is
    ok without it; I(state=present) then fails until the package is installed again
    (C(apt-get install --reinstall com.zentu.pro.deploy)).
  - A failure returns deployctl's message as C(msg), its exit status as C(rc) and the
    C(MESSAGE_ID) of the service's audit entries for the run as C(message_id)
    (C(journalctl MESSAGE_ID=...) lists them).
seealso:
  - module: zentu.deploy.product_facts
author:
  - Zentu
"""

EXAMPLES = r"""
- name: The product from the bundle on the machine
  zentu.deploy.product:
    state: present
    bundle: /Applications/Zentu.app
  become: true

- name: No product
  zentu.deploy.product:
    state: absent
  become: true

- name: What an upgrade would do, without doing it
  zentu.deploy.product:
    bundle: /Applications/Zentu.app
  check_mode: true
  diff: true
  register: upgrade

- name: Say why
  ansible.builtin.debug:
    msg: "{{ upgrade.reason }}"
"""

RETURN = r"""
installed:
  description: Whether the product is installed now (in check mode, would be).
  returned: always
  type: bool
  sample: true
version:
  description: >-
    The installed version now (in check mode, would be); null when not installed or not
    known.
  returned: always
  type: str
  sample: 11.1.4.201903120
previous_version:
  description: The version installed before the task; null when none was.
  returned: always
  type: str
  sample: 11.1.3.201812040
bundle_version:
  description: The bundle's version.
  returned: with I(state=present)
  type: str
  sample: 11.1.4.201903120
reason:
  description: Why the task did what it did, or nothing.
  returned: always
  type: str
  sample: the installed version 11.1.3.201812040 differs from the bundle's 11.1.4.201903120
outcome:
  description: The run's outcome as deployctl reports it.
  returned: when a run took place
  type: str
  sample: succeeded
seconds:
  description: How long the run took.
  returned: when a run took place
  type: float
  sample: 4.1
message_id:
  description: >-
    The C(MESSAGE_ID) of the service's audit entries for the run
    (C(journalctl MESSAGE_ID=...)).
  returned: when a run took place or failed
  type: str
  sample: 4cae69993e084a7c82b3f4ee55e62a2d
rc:
  description: deployctl's exit status.
  returned: on failure
  type: int
  sample: 1
"""

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.zentu.deploy.plugins.module_utils.deployctl import (
    UNREACHABLE_HINT,
    Deployctl,
    DeployctlError,
    describe_state,
)


def wanted_change(state, status, bundle_version):
    """What the task must do: (the command, or None, and why)."""
    current = status.state()
    if state == "absent":
        if current["interrupted"]:
            return "uninstall", "the last run was interrupted"
        if current["installed"]:
            return "uninstall", "the product is installed"
        return None, "the product is not installed"
    if current["interrupted"]:
        return "install", "the last run was interrupted"
    if not current["installed"]:
        return "install", "the product is not installed"
    if current["version"] is None:
        return "install", "the installed version is not known"
    if current["version"] != bundle_version:
        return "install", "the installed version %s differs from the bundle's %s" % (
            current["version"],
            bundle_version,
        )
    return None, "version %s is installed" % bundle_version


def predicted(command, before, bundle, bundle_version):
    if command == "install":
        return dict(installed=True, version=bundle_version, bundle=bundle, interrupted=False)
    if command == "uninstall":
        return dict(installed=False, version=None, bundle=None, interrupted=False)
    return before


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", choices=["present", "absent"], default="present"),
            bundle=dict(type="path"),
            es_mode=dict(type="bool", default=False),
            deployctl=dict(type="path"),
        ),
        required_if=[("state", "present", ["bundle"])],
        supports_check_mode=True,
    )
    state = module.params["state"]
    bundle = module.params["bundle"]
    deployctl = Deployctl(module, module.params["deployctl"])

    try:
        status = deployctl.status()
    except DeployctlError as error:
        module.fail_json(changed=False, **error.result())

    before = status.state()
    result = dict(changed=False, previous_version=before["version"])

    if not status.reachable:
        # Only "nothing installed, nothing to remove" can be answered without the service.
        if state == "absent" and not before["installed"]:
            result.update(installed=False, version=None, reason="the product is not installed")
            if module._diff:
                result["diff"] = dict(before=describe_state(before), after=describe_state(before))
            module.exit_json(**result)
        failure = status.error.result()
        failure["msg"] = "%s. %s" % (failure["msg"], UNREACHABLE_HINT)
        module.fail_json(changed=False, **failure)

    bundle_version = None
    if state == "present":
        try:
            bundle_version = deployctl.bundle_version(bundle)
        except DeployctlError as error:
            module.fail_json(changed=False, **error.result())
        result["bundle_version"] = bundle_version

    command, reason = wanted_change(state, status, bundle_version)
    result["reason"] = reason
    after = predicted(command, before, bundle, bundle_version)
    if command is None or module.check_mode:
        result.update(changed=command is not None, installed=after["installed"], version=after["version"])
        if module._diff:
            result["diff"] = dict(before=describe_state(before), after=describe_state(after))
        module.exit_json(**result)

    args = [command]
    if command == "install":
        if module.params["es_mode"]:
            args.append("--es-mode")
        args.append(bundle)
    try:
        outcome = deployctl.run(*args)
    except DeployctlError as error:
        failure = error.result()
        # A run the service refused, or whose check failed, changed nothing; one that failed
        # halfway did.
        try:
            now = deployctl.status().state()
        except DeployctlError:
            now = None
        failure["changed"] = now is not None and now != before
        if module._diff and now is not None:
            failure["diff"] = dict(before=describe_state(before), after=describe_state(now))
        module.fail_json(**failure)

    try:
        now = deployctl.status().state()
    except DeployctlError as error:
        module.fail_json(changed=True, **error.result())
    result.update(
        changed=True,
        installed=now["installed"],
        version=now["version"],
        outcome=outcome["outcome"],
        seconds=outcome.get("seconds"),
    )
    if outcome.get("messageId"):
        result["message_id"] = outcome["messageId"]
    if module._diff:
        result["diff"] = dict(before=describe_state(before), after=describe_state(now))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
