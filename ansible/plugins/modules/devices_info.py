#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: devices_info
short_description: List the devip devices that a site host hears
description:
  - Runs C(devipctl list --json) on the managed host and returns the devices
    heard in the window, merged by UID, with the interfaces listened on.
  - Changes nothing. The lists are plain return values, no facts - register
    the result to use them, so they never hide inventory variables.
  - Announcements are broadcasts that no router forwards, so a host hears
    the devices of the segments it has an interface in.
version_added: 1.2.0
author:
  - The devip authors (@devip)
requirements:
  - devipctl 1.4.0 or later on the managed host.
options:
  until:
    description:
      - Stop listening as soon as this many devices are heard.
      - The task fails (outcome C(not_found)) when fewer are heard in the window.
    type: int
extends_documentation_fragment:
  - devip.provisioning.devipctl
attributes:
  check_mode:
    support: full
    description: Nothing is changed in either mode.
  diff_mode:
    support: none
    description: Nothing is changed, so there is no diff.
notes:
  - No device heard is not a failure unless I(until) is given.
seealso:
  - module: devip.provisioning.device
  - module: devip.provisioning.plan
'''

EXAMPLES = r'''
- name: Hear the devices of the site's LAN
  devip.provisioning.devices_info:
    interfaces: [eth1]
    window_ms: 3000
  register: heard

- name: Wait until all three devices of a cell are up, for at most 10 s
  devip.provisioning.devices_info:
    until: 3
    window_ms: 10000

- name: The UIDs heard
  ansible.builtin.debug:
    msg: "{{ heard.devices | map(attribute='uid') | list }}"
'''

RETURN = r'''
devices:
  description: devipctl's device records, one per UID heard (docs/json.md, device_list).
  returned: success
  type: list
  elements: dict
  sample:
    - uid: a1b2c3d400000001
      ip: 198.18.0.11
      mask: 255.254.0.0
      interface: eth1
      local_ip: 198.51.100.1
      local_mask: 255.255.255.0
      conflicts: []
interfaces:
  description: Each interface listened on, with its counts of valid announcements and invalid datagrams.
  returned: success
  type: list
  elements: dict
  sample:
    - name: eth1
      address: 198.51.100.1
      announcements: 4
      invalid: 0
elapsed_ms:
  description: How long devipctl listened.
  returned: success
  type: int
  sample: 2001
rc:
  description: devipctl's exit status.
  returned: always
  type: int
  sample: 0
outcome:
  description: On failure, the class of it (C(not_found), C(bad_input), C(local)).
  returned: failure
  type: str
  sample: local
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.devip.provisioning.plugins.module_utils.devipctl import (
    COMMON_ARGS, NOT_FOUND, fail_run, listening_words, records_of_type, run_devipctl)


def main():
    argument_spec = dict(COMMON_ARGS)
    argument_spec.update(until=dict(type='int'))
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)

    words = ['list', '--json'] + listening_words(module.params)
    if module.params['until'] is not None:
        words += ['--until', str(module.params['until'])]
    status, records, err = run_devipctl(module, words)
    lists = records_of_type(records, 'device_list')
    heard = lists[0] if lists else None
    # Exit status 3 with a list is "fewer than asked for": a failure only when a number was asked for.
    if heard is None or (status != 0 and not (status == NOT_FOUND[0] and module.params['until'] is None)):
        fail_run(module, status, records, err, devices=heard['devices'] if heard else [])
    module.exit_json(changed=False, rc=status, devices=heard['devices'], interfaces=heard['interfaces'],
                     elapsed_ms=heard.get('elapsed_ms'))


if __name__ == '__main__':
    main()
