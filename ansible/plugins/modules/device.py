#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: device
short_description: Give one devip device its address, root IP and DHCP setting
description:
  - Brings one device, named by its UID, to the settings given, with
    C(devipctl set-ip), C(dhcp) and C(set-root-ip) on the managed host.
  - Each run first asks devipctl what the change would be (C(--dry-run)), so
    the device is found, the address checked, and nothing is sent when the
    device already announces O(ip) and O(mask).
  - The root IP and the DHCP setting are not announced, so they cannot be
    compared; their orders go out together with an address that differs,
    when O(ip) is not given (each run), or with O(force).
  - Check mode runs only the dry runs; nothing goes on the wire.
version_added: 1.2.0
author:
  - The devip authors (@devip)
options:
  uid:
    description: The device's UID in hex, as devices_info lists it.
    type: str
    required: true
  ip:
    description:
      - The address the device is to announce, A.B.C.D with O(mask), or A.B.C.D/PREFIX.
      - Needed with O(dhcp=false); not with O(dhcp=true), which takes the address from a DHCP server.
    type: str
  mask:
    description: The mask of O(ip), dotted (255.254.0.0) or a prefix length (15).
    type: str
  root_ip:
    description: The address of the device's root (upstream) server, A.B.C.D with O(root_mask), or A.B.C.D/PREFIX.
    type: str
  root_mask:
    description: The mask of O(root_ip), dotted or a prefix length.
    type: str
  dhcp:
    description:
      - V(true) switches the device's DHCP client on; V(false) switches it off
        and gives it O(ip) (DHCP off, then the address, as two orders).
      - Left out, the DHCP setting is left alone.
    type: bool
  force:
    description:
      - Send the root IP and DHCP orders even when the device already announces O(ip) and O(mask).
      - Also lets O(ip) be an address that another device announces (devipctl C(--force)).
    type: bool
    default: false
extends_documentation_fragment:
  - devip.provisioning.devipctl
  - devip.provisioning.devipctl.changes
attributes:
  check_mode:
    support: full
    description: devipctl C(--dry-run) finds the device and checks the change; nothing is sent.
  diff_mode:
    support: full
    description: The address and mask that the device announces before, and the ones that it is to announce after.
notes:
  - A device that does not answer fails with outcome C(no_answer); a task can
    retry it with C(until) on that word.
seealso:
  - module: devip.provisioning.devices_info
  - module: devip.provisioning.plan
'''

EXAMPLES = r'''
- name: Give a device its address
  devip.provisioning.device:
    uid: a1b2c3d400000001
    ip: 198.18.5.5/15

- name: A static address instead of DHCP, and the root server, retried while the device does not answer
  devip.provisioning.device:
    uid: a1b2c3d400000002
    ip: 198.18.5.6
    mask: 255.254.0.0
    dhcp: false
    root_ip: 198.51.100.200/24
    interfaces: [eth1]
    log: /var/log/devip-orders.jsonl
  register: result
  retries: 3
  until: result.outcome | default('') != 'no_answer'

- name: Every device of the site from its host variables
  devip.provisioning.device:
    uid: "{{ item.uid }}"
    ip: "{{ item.ip }}"
  loop: "{{ site_devices }}"
'''

RETURN = r'''
changes:
  description:
    - devipctl's records of the commands run, in order - C(change) records
      (docs/json.md), or in check mode the C(change_plan) records of what
      would be sent. Empty when nothing was to be sent.
  returned: always
  type: list
  elements: dict
  sample:
    - type: change
      schema: 1
      uid: a1b2c3d400000001
      action: set-ip
      before: {ip: 198.18.0.11, mask: 255.254.0.0}
      after: {ip: 198.18.5.5, mask: 255.254.0.0}
      interface: eth1
      local_ip: 198.51.100.1
      result: 0
      reason: done
      outcome: done
      ok: true
      verified: true
      reply_lost: false
      verify_ms: 412
      elapsed_ms: 1603
device:
  description: The device as it announces itself now (in check mode, as before), and the interface that hears it.
  returned: when the device was heard
  type: dict
  sample: {uid: a1b2c3d400000001, ip: 198.18.5.5, mask: 255.254.0.0, interface: eth1}
diff:
  description: The address and mask before and after.
  returned: when the device was heard and diff mode is on
  type: dict
  sample: {before: {ip: 198.18.0.11, mask: 255.254.0.0}, after: {ip: 198.18.5.5, mask: 255.254.0.0}}
rc:
  description: devipctl's exit status of the last command run.
  returned: always
  type: int
  sample: 0
outcome:
  description:
    - How the task ended - C(done), C(unchanged), or on failure the class
      C(refused), C(no_answer), C(not_verified), C(not_found), C(bad_input),
      C(local), C(interrupted).
  returned: always
  type: str
  sample: no_answer
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.devip.provisioning.plugins.module_utils.devipctl import (
    BAD_INPUT, COMMON_ARGS, fail_run, listening_words, records_of_type, run_devipctl, split_address)


def wanted_commands(params):
    """The devipctl commands (words after the program) the options ask for, in the order they go out.

    Raises ValueError when the options do not make a change.
    """
    uid = params['uid']
    commands = []
    address = None
    if params['ip']:
        address = split_address(params['ip'], params['mask'], 'ip')
        if params['dhcp'] is True:
            raise ValueError('dhcp: true takes its address from a DHCP server; leave ip out')
        words = list(address)  # ADDRESS MASK: devipctl takes a dotted mask as a word of its own
        commands.append(['dhcp', uid, 'off'] + words if params['dhcp'] is False else ['set-ip', uid] + words)
    elif params['mask']:
        raise ValueError('mask needs ip')
    elif params['dhcp'] is False:
        raise ValueError('dhcp: false needs the static ip to use')
    if params['dhcp'] is True:
        commands.append(['dhcp', uid, 'on'])
    if params['root_ip']:
        commands.append(['set-root-ip', uid] + list(split_address(params['root_ip'], params['root_mask'], 'root_ip')))
    elif params['root_mask']:
        raise ValueError('root_mask needs root_ip')
    if not commands:
        raise ValueError('nothing to do: give ip, dhcp or root_ip')
    return commands, address


def command_words(command, params, dry_run):
    words = command + ['--json'] + listening_words(params)
    if dry_run:
        words.append('--dry-run')
    else:
        if params['log']:
            words += ['--log', params['log']]
        if command[0] != 'set-root-ip':
            words += ['--verify-ms', str(params['verify_ms'])]
    if params['force'] and command[0] != 'set-root-ip':
        words.append('--force')
    return words


def to_send(plan, address, force):
    """Whether the orders go out, from the first dry run's record."""
    if address is None or force:
        return True
    return plan.get('announced') is not True


def settings(record):
    return dict(record) if record else None


def main():
    argument_spec = dict(COMMON_ARGS)
    argument_spec.update(
        uid=dict(type='str', required=True),
        ip=dict(type='str'),
        mask=dict(type='str'),
        root_ip=dict(type='str'),
        root_mask=dict(type='str'),
        dhcp=dict(type='bool'),
        force=dict(type='bool', default=False),
        verify_ms=dict(type='int', default=10000),
        log=dict(type='path'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    params = module.params
    try:
        commands, address = wanted_commands(params)
    except ValueError as error:
        module.fail_json(msg=str(error), rc=BAD_INPUT[0], outcome=BAD_INPUT[1], changes=[])

    # The first dry run finds the device, checks the address and tells what it announces.
    status, records, err = run_devipctl(module, command_words(commands[0], params, True))
    plans = records_of_type(records, 'change_plan')
    if status != 0 or not plans:
        fail_run(module, status, records, err, changes=[])
    before = settings(plans[0]['before'])
    device = dict(uid=plans[0]['uid'], interface=plans[0]['interface'])
    device.update(before or {})
    after = dict(ip=address[0], mask=address[1]) if address else before
    result = dict(changed=False, rc=0, outcome='unchanged', changes=[], device=device)
    if module._diff:
        result['diff'] = dict(before=before or {}, after=after or {})
    if not to_send(plans[0], address, params['force']):
        module.exit_json(**result)

    result['changed'] = True
    if module.check_mode:
        result['changes'] = [plans[0]]
        for command in commands[1:]:
            status, records, err = run_devipctl(module, command_words(command, params, True))
            more = records_of_type(records, 'change_plan')
            if status != 0 or not more:
                fail_run(module, status, records, err, changes=result['changes'])
            result['changes'] += more
        result['outcome'] = 'done'
        module.exit_json(**result)

    for command in commands:
        status, records, err = run_devipctl(module, command_words(command, params, False))
        done = records_of_type(records, 'change')
        result['changes'] += done
        result['rc'] = status
        if status != 0:
            # changed stays true: an order may have been taken before the failure.
            fail_run(module, status, records, err, done[-1] if done else None, changes=result['changes'],
                     changed=bool(done), device=device)
        if done and done[-1].get('verified') and done[-1].get('after'):
            device.update(done[-1]['after'])
    result['outcome'] = 'done'
    module.exit_json(**result)


if __name__ == '__main__':
    main()
