#!/usr/bin/python3
"""devipctl for the local playbook: keeps each call's words and standard input
(one JSON line in $FAKE_DEVIPCTL_CALLS) and answers apply with a plan_row per
plan line, as if every device already announced its row's address, except a
UID ending in ff, which is not heard (exit 3, as devipctl's not_found).
`version --json`, the table a failing module reads, is the built devipctl's
own ($DEVIPCTL)."""

import csv
import json
import os
import sys

words = sys.argv[1:]
if words == ['version', '--json']:
    os.execv(os.environ['DEVIPCTL'], [os.environ['DEVIPCTL']] + words)
text = sys.stdin.read() if words[:2] == ['apply', '-'] else None
if words[:1] == ['apply'] and text is None:
    with open(words[1], encoding='utf-8') as plan:
        text = plan.read()
with open(os.environ['FAKE_DEVIPCTL_CALLS'], 'a', encoding='utf-8') as calls:
    calls.write(json.dumps({'words': words, 'stdin': text if words[:2] == ['apply', '-'] else None}) + '\n')
if words[:1] != ['apply']:
    sys.exit('fake devipctl: only apply')
rows = list(csv.DictReader(line for line in text.splitlines() if line and not line.startswith('#')))
status = 0
for line, row in enumerate(rows, 2):
    state, outcome = 'unchanged', 'unchanged'
    if row['uid'].endswith('ff'):
        state, outcome, status = 'not-found', 'not_found', 3
    print(json.dumps({'type': 'plan_row', 'schema': 1, 'line': line, 'uid': row['uid'], 'result': 0,
                      'state': state, 'outcome': outcome, 'before': None, 'after': None, 'dhcp': None,
                      'root': None, 'interface': 'eth1', 'local_ip': '198.51.100.1', 'note': None, 'reason': None,
                      'verified': None, 'reply_lost': False, 'elapsed_ms': 1}))
print(json.dumps({'type': 'summary', 'schema': 1, 'dry_run': False}))
sys.exit(status)
