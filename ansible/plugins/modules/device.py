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
  - Brings one device, named by its UID, to the settings given, in one run of
    C(devipctl apply) on the managed host with a plan of one row - the
    engine sends the orders (DHCP off, the address, DHCP on, the root IP) in
    that order and stops at the first failure.
  - Nothing is sent when the device already announces I(ip) and I(mask).
  - The root IP and the DHCP setting are not announced, so they cannot be
    compared - they go out together with an address that differs, or with
    I(force).
  - C(dhcp=true) goes without I(ip) - DHCP gives the address - as one plan
    row too (DHCP on, then I(root_ip) when given), sent on each run since
    neither is announced; nothing is verified.
  - I(root_ip) alone (without I(ip) or I(dhcp)) is sent on each run with C(devipctl set-root-ip).
  - Check mode is the same run with C(--dry-run); nothing goes on the wire.
version_added: 1.2.0
author:
  - The devip authors (@devip)
requirements:
  - devipctl 1.4.0 or later on the managed host (C(apply -) with a row of C(dhcp=on) and no ip, and C(version --json)).
options:
  uid:
    description: The device's UID in hex, as devices_info lists it.
    type: str
    required: true
  ip:
    description:
      - The address the device is to announce, A.B.C.D with I(mask), or A.B.C.D/PREFIX.
      - Needed with C(dhcp=false); not with C(dhcp=true), which takes the address from a DHCP server.
    type: str
  mask:
    description: The mask of I(ip), dotted (255.254.0.0) or a prefix length (15).
    type: str
  root_ip:
    description: The address of the device's root (upstream) server, A.B.C.D with I(root_mask), or A.B.C.D/PREFIX.
    type: str
  root_mask:
    description: The mask of I(root_ip), dotted or a prefix length.
    type: str
  dhcp:
    description:
      - C(true) switches the device's DHCP client on; C(false) switches it off
        and gives it I(ip).
      - Left out, the DHCP setting is left alone.
    type: bool
  force:
    description:
      - Send the root IP and DHCP orders even when the device already announces I(ip) and I(mask).
      - Also lets I(ip) be an address that another device announces (devipctl C(--force)).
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
  - A failure's I(msg) is devipctl's reason; C(changed) is true only when the
    device took an order before it (or took the order and never announced it).
  - A device that does not answer fails with outcome C(no_answer); a task can
    retry it with C(until) on that word.
  - For more than a few devices, M(devip.provisioning.plan) with I(rows) changes
    them all in one run, several at once.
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

- name: DHCP on and the root server, in one run
  devip.provisioning.device:
    uid: a1b2c3d400000003
    dhcp: true
    root_ip: 198.51.100.200/24

- name: Every device of the site from its host variables
  devip.provisioning.device:
    uid: "{{ item.uid }}"
    ip: "{{ item.ip }}"
  loop: "{{ site_devices }}"
'''

RETURN = r'''
changes:
  description:
    - devipctl's records of the run - with I(ip) or C(dhcp=true), the one
      C(plan_row) record of the device's row (docs/json.md; in check mode the
      row's plan; its C(after) is null without I(ip)); with I(root_ip) alone
      the C(change) record of the order sent, or in check mode its
      C(change_plan) record.
  returned: always
  type: list
  elements: dict
  sample:
    - type: plan_row
      schema: 1
      line: 2
      uid: a1b2c3d400000001
      result: 0
      state: applied
      outcome: done
      before: {ip: 198.18.0.11, mask: 255.254.0.0}
      after: {ip: 198.18.5.5, mask: 255.254.0.0}
      dhcp: null
      root: null
      interface: eth1
      local_ip: 198.51.100.1
      note: null
      reason: null
      verified: true
      reply_lost: false
      elapsed_ms: 1603
device:
  description: The device as it announces itself now (in check mode, as before), and the interface that hears it.
  returned: when the device was heard
  type: dict
  sample: {uid: a1b2c3d400000001, ip: 198.18.5.5, mask: 255.254.0.0, interface: eth1}
diff:
  description: The address and mask before and after.
  returned: when I(ip) is given, the device was heard and diff mode is on
  type: dict
  sample: {before: {ip: 198.18.0.11, mask: 255.254.0.0}, after: {ip: 198.18.5.5, mask: 255.254.0.0}}
rc:
  description: devipctl's exit status.
  returned: when devipctl ran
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
    BAD_INPUT, COMMON_ARGS, DHCP_WITH_IP, NOT_FOUND, SETTINGS_ARGS, SETTINGS_RULES, applied_some, dhcp_with_ip, fail_run,
    listening_words, message_of, name_plan_lines, outcome_of, plan_text, records_of_type, run_devipctl,
    split_address, vocabulary)


def wanted_row(params):
    """The one-row plan the options ask for: uid, ip and mask (none with dhcp true), and root_ip, root_mask
    and dhcp when given.

    Raises ValueError on an address or mask that is not one; devipctl checks the rest.
    """
    ip, mask = split_address(params['ip'], params['mask'], 'ip') if params['ip'] else ('', '')
    row = dict(uid=params['uid'], ip=ip, mask=mask, dhcp=params['dhcp'])
    if params['root_ip']:
        row['root_ip'], row['root_mask'] = split_address(params['root_ip'], params['root_mask'], 'root_ip')
    return row


def sending_words(params, dry_run, verifies=True):
    if dry_run:
        return ['--dry-run']
    words = ['--verify-ms', str(params['verify_ms'])] if verifies else []
    if params['log']:
        words += ['--log', params['log']]
    return words


def address(record):
    return dict(ip=record['ip'], mask=record['mask']) if record else None


def apply_row(module, result):
    """The options as one plan row, applied by one `devipctl apply -` run (a dry run in check mode)."""
    params = module.params
    words = ['apply', '-', '--json'] + listening_words(params) + sending_words(params, module.check_mode)
    if params['force']:
        words.append('--force')
    status, records, err = run_devipctl(module, words, data=plan_text([wanted_row(params)]))
    rows = records_of_type(records, 'plan_row')
    said = name_plan_lines(message_of(records, err, status), lambda line: 'the device')
    if not rows:
        module.fail_json(msg=said, rc=status, outcome=outcome_of(vocabulary(module), status), changes=[], stderr=err)
    row = rows[0]
    result['changes'] = [row]
    state = row.get('plan') if module.check_mode else row.get('state')
    if state == 'not-found':
        # A dry run exits 0 with its device not heard: rc stays devipctl's own.
        module.fail_json(msg=said if status else '%s was not heard' % row['uid'], rc=status,
                         outcome=NOT_FOUND[1], **result)
    before, after = address(row['before']), address(row['after'])
    result['device'] = dict(before, uid=row['uid'], interface=row['interface'])
    if module._diff and after:
        result['diff'] = dict(before=before, after=after)
    if state == 'failed' or status != 0:
        result['changed'] = applied_some(row)
        fail_run(module, status, records, err, row, message=row.get('reason'), **result)
    result.update(changed=state in ('change', 'applied'), rc=status)
    if state == 'applied' and after and row.get('verified'):
        result['device'].update(after)


def send_root_ip(module, result):
    """root_ip alone, which no plan row takes without ip or dhcp: not announced, so each run sends it, with
    one `devipctl set-root-ip` run.

    Raises ValueError on a root address or mask that is not one.
    """
    params = module.params
    words = ['set-root-ip', params['uid']] + list(split_address(params['root_ip'], params['root_mask'], 'root_ip'))
    words += ['--json'] + listening_words(params)
    words += sending_words(params, module.check_mode, verifies=False)
    status, records, err = run_devipctl(module, words, None)
    done = records_of_type(records, 'change_plan' if module.check_mode else 'change')
    result['changes'] = done
    if status != 0 or not done:
        last = done[-1] if done else None
        result['changed'] = bool(done) and (last.get('ok') or last.get('outcome') == 'not_verified')
        fail_run(module, status, records, err, last, message=last.get('reason') if last else None, **result)
    result.update(changed=True, rc=status)
    if done[0].get('before'):
        result['device'] = dict(address(done[0]['before']), uid=done[0]['uid'], interface=done[0]['interface'])


def main():
    argument_spec = dict(COMMON_ARGS)
    argument_spec.update(SETTINGS_ARGS)
    argument_spec.update(
        force=dict(type='bool', default=False),
        verify_ms=dict(type='int', default=10000),
        log=dict(type='path'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           required_one_of=[('ip', 'dhcp', 'root_ip')], **SETTINGS_RULES)
    if dhcp_with_ip(module.params):
        module.fail_json(msg=DHCP_WITH_IP, outcome=BAD_INPUT[1], changes=[])
    result = dict(changed=False, changes=[])
    try:
        if module.params['ip'] or module.params['dhcp'] is True:
            apply_row(module, result)
        else:
            send_root_ip(module, result)
    except ValueError as error:
        module.fail_json(msg=str(error), outcome=BAD_INPUT[1], changes=[])
    module.exit_json(outcome='done' if result['changed'] else 'unchanged', **result)


if __name__ == '__main__':
    main()
