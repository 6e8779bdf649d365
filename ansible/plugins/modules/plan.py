#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: plan
short_description: Apply a CSV plan of devip devices on a site host
description:
  - Runs C(devipctl apply) on the managed host with a plan of
    C(uid,ip,mask[,root_ip,root_mask,dhcp]) rows, the format that
    C(devipctl list --csv) writes.
  - A row whose device already announces its address sends nothing, so a
    plan applied twice changes nothing the second time.
  - Check mode is C(devipctl apply --dry-run): each row's plan, nothing sent.
version_added: 1.2.0
author:
  - The devip authors (@devip)
options:
  src:
    description: The plan, a file on the managed host.
    type: path
  content:
    description: The plan's text; written to a temporary file on the managed host.
    type: str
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
  check_mode:
    support: full
    description: devipctl C(apply --dry-run); nothing is sent.
  diff_mode:
    support: none
    description: The rows' C(before) and C(after) are in RV(rows).
notes:
  - The task fails when any row failed or its device was not heard; the rows that were changed stay changed.
seealso:
  - module: devip.provisioning.device
'''

EXAMPLES = r'''
- name: The plan kept with the site's inventory
  devip.provisioning.plan:
    content: "{{ lookup('ansible.builtin.file', 'plans/' + inventory_hostname + '.csv') }}"
    jobs: 8
    log: /var/log/devip-orders.jsonl

- name: A plan already on the host
  devip.provisioning.plan:
    src: /etc/devip/plan.csv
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
  returned: always
  type: int
  sample: 0
outcome:
  description: On failure, the class of the gravest row or of the failure (see the device module).
  returned: failure
  type: str
  sample: no_answer
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.devip.provisioning.plugins.module_utils.devipctl import (
    COMMON_ARGS, NOT_FOUND, fail_run, gravest, listening_words, records_of_type, run_devipctl, vocabulary)

SENT_STATES = ('applied', 'failed')


def row_text(row):
    """A failed row in a few words: "line 3 f1ee...: no_answer (set-ip: no answer from the device (10065))"."""
    why = row.get('reason') or row.get('state')
    return 'line %s %s: %s (%s)' % (row.get('line'), row.get('uid'), row.get('outcome') or row.get('state'), why)


def main():
    argument_spec = dict(COMMON_ARGS)
    argument_spec.update(
        src=dict(type='path'),
        content=dict(type='str'),
        jobs=dict(type='int', default=8),
        force=dict(type='bool', default=False),
        verify_ms=dict(type='int', default=10000),
        log=dict(type='path'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           mutually_exclusive=[('src', 'content')], required_one_of=[('src', 'content')])
    params = module.params
    path = params['src']
    if params['content'] is not None:
        path = os.path.join(module.tmpdir, 'plan.csv')
        with open(path, 'w') as plan:
            plan.write(params['content'])
            if not params['content'].endswith('\n'):
                plan.write('\n')

    words = ['apply', path, '--json', '--jobs', str(params['jobs'])] + listening_words(params)
    if module.check_mode:
        words.append('--dry-run')
    else:
        words += ['--verify-ms', str(params['verify_ms'])]
        if params['log']:
            words += ['--log', params['log']]
    if params['force']:
        words.append('--force')
    status, records, err = run_devipctl(module, words)
    rows = records_of_type(records, 'plan_row')
    summaries = records_of_type(records, 'summary')
    summary = summaries[0] if summaries else None
    if module.check_mode:
        changed = any(row.get('plan') == 'change' for row in rows)
        missing = [row for row in rows if row.get('plan') == 'not-found']
        failed = [dict(row, outcome='not_found', state='not-found') for row in missing]
    else:
        changed = any(row.get('state') in SENT_STATES for row in rows)
        failed = [row for row in rows if row.get('state') not in ('applied', 'unchanged')]
    if status != 0 or failed:
        if failed:
            module.fail_json(msg='%d of %d rows failed: %s' % (len(failed), len(rows), '; '.join(
                row_text(row) for row in failed)), rc=status or NOT_FOUND[0],
                outcome=gravest(vocabulary(module), failed), changed=changed, rows=rows, summary=summary)
        fail_run(module, status, records, err, changed=changed, rows=rows, summary=summary)
    module.exit_json(changed=changed, rc=status, rows=rows, summary=summary)


if __name__ == '__main__':
    main()
