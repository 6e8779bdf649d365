#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: plan
short_description: Apply a plan of devip devices on a site host
description:
  - Runs C(devipctl apply) once on the managed host with a plan of rows -
    I(rows) in YAML, or CSV (C(uid,ip,mask[,root_ip,root_mask,dhcp]), the
    format that C(devipctl list --csv) writes) in I(content) or I(src).
  - Up to I(jobs) devices change at once, after one scan; for more than a
    few devices this is much faster than a loop over M(devip.provisioning.device).
  - A row whose device already announces its address sends nothing, so a
    plan applied twice changes nothing the second time.
  - A row with C(dhcp=true) and no ip (DHCP gives the address) sends DHCP
    on, and its root IP when given, on each run, as M(devip.provisioning.device)
    does - nothing announced shows DHCP. I(rows) refuse C(dhcp=true) with an ip
    - DHCP would move the device off it, and each run would send it again.
  - Check mode is C(devipctl apply --dry-run), each row's plan with nothing sent.
version_added: 1.2.0
author:
  - The devip authors (@devip)
requirements:
  - devipctl 1.4.0 or later on the managed host (C(apply -) with a row of C(dhcp=on) and no ip, and C(version --json)).
options:
  rows:
    description:
      - The plan as a list, one device a row.
      - A row whose address is already announced sends nothing; I(force) sends its root IP and DHCP setting anyway.
      - Each row needs I(ip), or C(dhcp=true) without one; I(mask) needs I(ip) and I(root_mask) needs
        I(root_ip), as with M(devip.provisioning.device).
    type: list
    elements: dict
    version_added: 1.4.0
    suboptions:
      uid:
        description: The device's UID in hex.
        type: str
        required: true
      ip:
        description:
          - The address, A.B.C.D with I(mask), or A.B.C.D/PREFIX.
          - Needed unless C(dhcp=true), which takes the address from a DHCP server.
        type: str
      mask:
        description: The mask of I(ip), dotted or a prefix length.
        type: str
      root_ip:
        description: The root (upstream) server's address, A.B.C.D with I(root_mask), or A.B.C.D/PREFIX.
        type: str
      root_mask:
        description: The mask of I(root_ip).
        type: str
      dhcp:
        description:
          - C(true) switches the device's DHCP client on (before the root IP), and takes no I(ip);
            C(false) switches it off (before the address).
          - Left out, the DHCP setting is left alone.
        type: bool
  content:
    description: The plan as CSV text, with its header line.
    type: str
  content_name:
    description:
      - "What messages call I(content), as C(NAME: line 3) for its third line; C(plan line 3) without it."
      - The action plugin gives it I(src) when it reads I(src) on the controller.
    type: str
    version_added: 1.4.0
  src:
    description:
      - A CSV plan file on the controller, looked up as M(ansible.builtin.copy)
        looks up its I(src) (the role's or playbook's C(files) first).
      - With I(remote_src=true), a file on the managed host.
    type: path
  remote_src:
    description: Whether I(src) is on the managed host rather than on the controller.
    type: bool
    default: false
    version_added: 1.4.0
  jobs:
    description: How many devices to change at once (devipctl C(--jobs), whose default this is).
    type: int
    default: 8
  force:
    description: Send the root IP and DHCP orders of rows whose address already matches too (devipctl C(--force)).
    type: bool
    default: false
extends_documentation_fragment:
  - devip.provisioning.devipctl
  - devip.provisioning.devipctl.changes
attributes:
  action:
    support: full
    description: An action plugin reads I(src) on the controller.
  check_mode:
    support: full
    description: devipctl C(apply --dry-run); nothing is sent.
  diff_mode:
    support: full
    description: Each row that changes (or would), with its address and mask before and after.
notes:
  - The task fails when any row failed or its device was not heard; the rows that were changed stay changed.
  - C(changed) is true when a device took an order - a failed row whose first order was refused took none.
  - "A message about the plan names its rows by line - C(plan line 3), or with I(src) the file
    (C(plant-a.csv: line 3)) - or with I(rows) by index (C(rows[1]))."
seealso:
  - module: devip.provisioning.device
'''

EXAMPLES = r'''
- name: Every device of the site, from the inventory, in one run
  devip.provisioning.plan:
    rows: "{{ site_devices }}"
    jobs: 8
    log: /var/log/devip-orders.jsonl

- name: Three devices, one switched to a static address with its root server, one to DHCP
  devip.provisioning.plan:
    rows:
      - {uid: f1ee000100000001, ip: 198.18.10.1/15}
      - {uid: f1ee000100000002, ip: 198.18.10.2/15, dhcp: false, root_ip: 198.51.100.200/24}
      - {uid: f1ee000100000003, dhcp: true}

- name: A CSV plan kept next to the playbook (files/plant-a.csv), read on the controller
  devip.provisioning.plan:
    src: plant-a.csv

- name: A plan already on the host
  devip.provisioning.plan:
    src: /etc/devip/plan.csv
    remote_src: true
    interfaces: [eth1, eth2]
'''

RETURN = r'''
rows:
  description: devipctl's C(plan_row) records, one per row (in check mode, each row's plan).
  returned: always
  type: list
  elements: dict
  sample:
    - type: plan_row
      schema: 1
      line: 2
      uid: f1ee000100000002
      result: 0
      state: applied
      outcome: done
      before: {ip: 198.18.1.12, mask: 255.254.0.0}
      after: {ip: 198.19.1.2, mask: 255.254.0.0}
      dhcp: null
      root: null
      interface: eth1
      local_ip: 198.51.100.1
      note: null
      reason: null
      verified: true
      reply_lost: false
      elapsed_ms: 318
summary:
  description: devipctl's C(summary) record (in check mode, the counts of each plan).
  returned: when devipctl got as far as the rows
  type: dict
  sample: {type: summary, schema: 1, dry_run: false, summary: {applied: 1, unchanged: 2, failed: 0, not_found: 0}}
rc:
  description: devipctl's exit status.
  returned: when devipctl ran
  type: int
  sample: 0
outcome:
  description: On failure, the class of the gravest row or of the failure (see the device module).
  returned: failure
  type: str
  sample: no_answer
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.devip.provisioning.plugins.module_utils.devipctl import (
    BAD_INPUT, COMMON_ARGS, DHCP_WITH_IP, SETTINGS_ARGS, SETTINGS_RULES, applied_some, dhcp_with_ip, fail_run, gravest,
    listening_words, message_of, name_plan_lines, plan_text, records_of_type, run_devipctl, vocabulary)

ROW_ARGS = dict(SETTINGS_ARGS)


def line_namer(params):
    """How messages name a plan's line: by its index in rows (line 2 is rows[0]), else by its number, in
    the file the operator named when there is one."""
    if params['rows'] is not None:
        return lambda line: 'rows[%d]' % (line - 2)
    named = params['src'] if params['content'] is None else params['content_name']
    if named:
        return lambda line: '%s: line %d' % (named, line)
    return lambda line: 'plan line %d' % line


def row_text(row, name_of_line):
    """A failed row in a few words: "plan line 3 f1ee...: no_answer (set-ip: no answer from the device (10065))"."""
    why = row.get('reason') or row.get('state')
    return '%s %s: %s (%s)' % (name_of_line(row.get('line', 0)), row.get('uid'),
                               row.get('outcome') or row.get('state'), why)


def settings_text(record, absent):
    return '%s/%s' % (record['ip'], record['mask']) if record else absent


def plan_diff(rows, changing):
    """The rows that change, a line each before and after: "UID: IP/MASK" (DHCP for a row without ip)."""
    moved = [row for row in rows if changing(row)]
    return dict(before=''.join('%s: %s\n' % (row['uid'], settings_text(row.get('before'), 'not heard'))
                               for row in moved),
                after=''.join('%s: %s\n' % (row['uid'], settings_text(row.get('after'), 'DHCP')) for row in moved),
                before_header='devices now', after_header='devices after the plan')


def sent_words(module):
    params = module.params
    if module.check_mode:
        words = ['--dry-run']
    else:
        words = ['--verify-ms', str(params['verify_ms'])]
        if params['log']:
            words += ['--log', params['log']]
    if params['force']:
        words.append('--force')
    return words


def main():
    argument_spec = dict(COMMON_ARGS)
    argument_spec.update(
        rows=dict(type='list', elements='dict', options=ROW_ARGS, required_one_of=[('ip', 'dhcp')],
                  **SETTINGS_RULES),
        content=dict(type='str'),
        content_name=dict(type='str'),
        src=dict(type='path'),
        remote_src=dict(type='bool', default=False),
        jobs=dict(type='int', default=8),
        force=dict(type='bool', default=False),
        verify_ms=dict(type='int', default=10000),
        log=dict(type='path'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           mutually_exclusive=[('rows', 'content', 'src')],
                           required_one_of=[('rows', 'content', 'src')], required_by=dict(content_name='content'))
    params = module.params
    for index, row in enumerate(params['rows'] or []):
        if dhcp_with_ip(row):
            module.fail_json(msg='rows[%d]: %s' % (index, DHCP_WITH_IP), outcome=BAD_INPUT[1], rows=[])
    # Rows and text go on devipctl's standard input; a file on the host devipctl reads (and names) itself.
    data = None
    if params['rows'] is not None:
        data = plan_text(params['rows'])
    elif params['content'] is not None:
        data = params['content'] if params['content'].endswith('\n') else params['content'] + '\n'
    words = ['apply', params['src'] if data is None else '-', '--json', '--jobs', str(params['jobs'])]
    status, records, err = run_devipctl(module, words + listening_words(params) + sent_words(module), data)
    rows = records_of_type(records, 'plan_row')
    summaries = records_of_type(records, 'summary')
    name_of_line = line_namer(params)
    if module.check_mode:
        def changing(row):
            return row.get('plan') == 'change'
        failed = [dict(row, outcome='not_found', state='not-found') for row in rows if row.get('plan') == 'not-found']
    else:
        def changing(row):
            return row.get('state') == 'applied' or (row.get('state') == 'failed' and applied_some(row))
        failed = [row for row in rows if row.get('state') not in ('applied', 'unchanged')]
    result = dict(changed=any(changing(row) for row in rows), rows=rows, summary=summaries[0] if summaries else None)
    if module._diff and rows:
        result['diff'] = plan_diff(rows, changing)
    if failed:
        module.fail_json(msg='%d of %d rows failed: %s' % (len(failed), len(rows), '; '.join(
            row_text(row, name_of_line) for row in failed)), rc=status,
            outcome=gravest(vocabulary(module), failed), **result)
    if status != 0:
        fail_run(module, status, records, err, message=name_plan_lines(message_of(records, err, status), name_of_line),
                 **result)
    module.exit_json(rc=status, **result)


if __name__ == '__main__':
    main()
