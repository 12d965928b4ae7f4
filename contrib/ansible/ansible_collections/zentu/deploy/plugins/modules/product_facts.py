#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2019-2026 Zentu. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: product_facts
short_description: What the Zentu deployment service says about the product, as facts
version_added: "1.0.0"
description:
  - Gathers whether the Zentu product is installed, its version, the bundle it was
    installed from, whether the last install or uninstall was interrupted, the states of the
    product's kernel extensions and the deployment service's own state, as the fact
    C(zentu_product), from C(deployctl --json) on the managed host.
  - A service that cannot be reached is a fact too (C(service.reachable) false), not a
    failure; C(installed) then says whether the installation record is there.
options:
  kexts:
    description:
      - The kernel extensions whose registration and approval to report.
    type: list
    elements: str
    default: [com.zentu.kext.ZentuMonitor, com.zentu.kext.ZentuNetMonitor]
  deployctl:
    description:
      - The path of C(deployctl) on the managed host; by default the one on C(PATH).
    type: path
attributes:
  check_mode:
    support: full
    description: Reads only; the same in check mode.
  diff_mode:
    support: none
  facts:
    support: full
requirements:
  - The C(com.zentu.pro.deploy) package (its service and C(deployctl)) on the managed host.
seealso:
  - module: zentu.deploy.product
author:
  - Zentu
"""

EXAMPLES = r"""
- name: Gather the product's facts
  zentu.deploy.product_facts:

- name: Machines whose last run was interrupted
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }}: {{ ansible_facts.zentu_product.interrupted_run }}"
  when: ansible_facts.zentu_product.interrupted
"""

RETURN = r"""
ansible_facts:
  description: The facts gathered.
  returned: always
  type: complex
  contains:
    zentu_product:
      description: The product on this host.
      returned: always
      type: complex
      contains:
        installed:
          description: Whether the product is installed (the installation record is there).
          type: bool
          sample: true
        version:
          description: The installed version; null when not installed or not known.
          type: str
          sample: 11.1.4.201903120
        bundle_path:
          description: The application bundle the product was installed from.
          type: str
          sample: /Applications/Zentu.app
        product_folder:
          description: Where the product's files are.
          type: str
          sample: /Library/Application Support/Zentu
        installation_record:
          description: The installation record's path.
          type: str
          sample: /Library/Application Support/Zentu/install.plist
        interrupted:
          description: Whether an install or uninstall was interrupted and not finished.
          type: bool
          sample: false
        interrupted_run:
          description: What deployctl says about the interrupted run (empty when none).
          type: dict
          sample: {}
        kexts:
          description: >-
            For each kernel extension, whether it is registered and allowed; null when the
            service cannot be reached.
          type: dict
          sample:
            com.zentu.kext.ZentuMonitor: {registered: true, allowed: false}
        service:
          description: The deployment service.
          type: complex
          contains:
            reachable:
              description: Whether the service answered.
              type: bool
              sample: true
            message:
              description: Why it did not, in deployctl's words.
              type: str
              sample: the deployment service is not running
            busy:
              description: Whether an install or uninstall is going on.
              type: bool
              sample: false
            deploy_version:
              description: The version the service deploys.
              type: str
              sample: 11.1.4.201903120
            unit:
              description: >-
                The systemd unit's C(ActiveState), C(SubState) and C(UnitFileState);
                null where systemd does not run.
              type: dict
              sample: {ActiveState: active, SubState: running, UnitFileState: enabled}
"""

import os

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.zentu.deploy.plugins.module_utils.deployctl import (
    PRODUCT_KEXTS,
    Deployctl,
    DeployctlError,
)

UNIT = "com.zentu.pro.deploy.service"


def unit_state(module):
    """The unit's states where systemd runs; None elsewhere."""
    systemctl = module.get_bin_path("systemctl")
    if systemctl is None or not os.path.isdir("/run/systemd/system"):
        return None
    properties = ["ActiveState", "SubState", "UnitFileState"]
    rc, out, _ = module.run_command(
        [systemctl, "show", UNIT, "--property=" + ",".join(properties)],
        environ_update={"LC_ALL": "C", "LANGUAGE": "C"},
    )
    if rc != 0:
        return None
    state = {}
    for line in out.splitlines():
        name, sep, value = line.partition("=")
        if sep and name in properties:
            state[name] = value
    return state


def main():
    module = AnsibleModule(
        argument_spec=dict(
            kexts=dict(type="list", elements="str", default=list(PRODUCT_KEXTS)),
            deployctl=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    deployctl = Deployctl(module, module.params["deployctl"])
    try:
        status = deployctl.status()
        kexts = None
        if status.reachable:
            kexts = dict((kext, deployctl.kext(kext)) for kext in module.params["kexts"])
    except DeployctlError as error:
        module.fail_json(**error.result())

    fields = status.fields
    service = dict(
        reachable=status.reachable,
        busy=status.busy if status.reachable else None,
        deploy_version=fields.get("deployedVersion"),
        unit=unit_state(module),
    )
    if not status.reachable:
        service["message"] = status.error.msg
    facts = dict(
        installed=status.installed,
        version=status.version if status.installed else None,
        bundle_path=status.bundle if status.installed else None,
        product_folder=fields.get("productFolder"),
        installation_record=fields.get("systemDeployFilePath"),
        interrupted=status.interrupted,
        interrupted_run=status.interruption(),
        kexts=kexts,
        service=service,
    )
    module.exit_json(changed=False, ansible_facts=dict(zentu_product=facts))


if __name__ == "__main__":
    main()
