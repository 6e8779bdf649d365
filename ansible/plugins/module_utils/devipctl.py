# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

"""What the modules share: running devipctl and reading its JSON records.

The modules never speak the devices' protocol: devipctl does, and its JSON
records (docs/json.md) and exit statuses are the contract read here.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# devipctl's exit statuses, as the class a task can branch on.
OUTCOME_OF_STATUS = {
    1: 'refused',
    2: 'bad_input',
    3: 'not_found',
    4: 'local',
    5: 'not_verified',
    6: 'no_answer',
    130: 'interrupted',
}

# The options every module has, merged into its argument_spec.
COMMON_ARGS = dict(
    devipctl=dict(type='str', default='devipctl'),
    interfaces=dict(type='list', elements='str', default=[]),
    window_ms=dict(type='int', default=2000),
)


def outcome_of(status, record=None):
    """The failure's class: the record's own outcome word when it has one, else the exit status's."""
    if record and record.get('outcome') not in (None, 'done', 'unchanged', 'not_started'):
        return record['outcome']
    return OUTCOME_OF_STATUS.get(status, 'local')


def parse_records(text):
    """The JSON records of devipctl's standard output, one per non-empty line; raises ValueError on anything else."""
    records = []
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        record = json.loads(line)
        if not isinstance(record, dict) or 'type' not in record:
            raise ValueError('not a devipctl record: %s' % line[:200])
        records.append(record)
    return records


def message_of(records, stderr, status):
    """devipctl's own words for a failure: its error record, else its messages on standard error."""
    for record in records:
        if record.get('type') == 'error' and record.get('message'):
            return record['message']
    lines = []
    for line in stderr.splitlines():
        line = line.strip()
        if line.startswith('devipctl: '):
            line = line[len('devipctl: '):]
        if line:
            lines.append(line)
    if lines:
        return '; '.join(lines)
    return 'devipctl ended with exit status %d' % status


def listening_words(params):
    """--window and each --interface, from the module's options."""
    words = ['--window', str(params['window_ms'])]
    for name in params['interfaces'] or []:
        words += ['--interface', name]
    return words


def devipctl_program(module):
    """The path of devipctl on the managed host; fails the task when there is none."""
    given = module.params['devipctl']
    if '/' in given:
        return given
    return module.get_bin_path(given, required=True)


def run_devipctl(module, words):
    """Runs devipctl with `words` (an argument list, never a shell string).

    Returns (exit status, records, standard error); fails the task when
    standard output is not devipctl's JSON.
    """
    status, out, err = module.run_command([devipctl_program(module)] + words)
    try:
        records = parse_records(out)
    except ValueError as error:
        module.fail_json(msg='devipctl printed what is not its JSON: %s' % error, rc=status,
                         stdout=out, stderr=err, outcome='local')
    return status, records, err


def records_of_type(records, kind):
    return [record for record in records if record.get('type') == kind]


def fail_run(module, status, records, err, record=None, **facts):
    """Fails the task with devipctl's message as msg, its status as rc and the class as outcome."""
    module.fail_json(msg=message_of(records, err, status), rc=status, outcome=outcome_of(status, record),
                     stderr=err, **facts)


def split_address(address, mask, what):
    """(address, dotted mask) from ADDRESS with MASK dotted or a prefix, or ADDRESS/PREFIX.

    Raises ValueError with the reason; devipctl checks the rest (which
    addresses a device may get).
    """
    if '/' in address:
        if mask:
            raise ValueError('%s %s has a prefix, and a mask is given too' % (what, address))
        address, mask = address.split('/', 1)
    if not mask:
        raise ValueError('%s %s needs a mask (A.B.C.D/P, or the mask option)' % (what, address))
    dotted_quad(address, what)
    return address, dotted_mask(mask, what)


def dotted_quad(text, what):
    parts = text.split('.')
    if len(parts) != 4 or not all(part.isdigit() and len(part) <= 3 and int(part) <= 255 for part in parts):
        raise ValueError('%s %s is not an IPv4 address' % (what, text))
    return [int(part) for part in parts]


def dotted_mask(mask, what):
    """The mask as dotted text, from dotted text or a prefix length (0 to 32)."""
    mask = str(mask).lstrip('/')
    if mask.isdigit():
        length = int(mask)
        if length > 32:
            raise ValueError('%s mask /%s is not 0 to 32' % (what, mask))
        value = (0xffffffff << (32 - length)) & 0xffffffff
    else:
        value = 0
        for part in dotted_quad(mask, what + ' mask'):
            value = (value << 8) | part
        inverted = ~value & 0xffffffff
        if inverted & (inverted + 1):
            raise ValueError('%s mask %s is not ones then zeros' % (what, mask))
    return '.'.join(str((value >> shift) & 0xff) for shift in (24, 16, 8, 0))
