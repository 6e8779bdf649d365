# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

"""What the modules share: running devipctl and reading its JSON records.

The modules never speak the devices' protocol: devipctl does, and its JSON
records (docs/json.md) and exit statuses are the contract read here. The
exit statuses' classes and the outcome words' gravity come from devipctl's
own table (`devipctl version --json`), read when a module needs them.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import csv
import io
import json
import re

# The exit statuses (with their class) that a module names before or without
# devipctl's table: options refused before devipctl runs, a device not heard
# (which a dry run does not fail on), output that is not devipctl's. The unit
# tests hold them to devipctl's table.
BAD_INPUT = (2, 'bad_input')
NOT_FOUND = (3, 'not_found')
LOCAL = (4, 'local')

# The options every module has, merged into its argument_spec.
COMMON_ARGS = dict(
    devipctl=dict(type='str', default='devipctl'),
    interfaces=dict(type='list', elements='str', default=[]),
    window_ms=dict(type='int', default=2000),
)


# The devipctl that the modules need: a plan row with dhcp on and no ip came
# with 1.4.0. The unit tests hold every module's requirements and the docs to it.
DEVIPCTL_MINIMUM = '1.4.0'

# One device's settings, as device takes them and as each of plan's rows does.
SETTINGS_ARGS = dict(
    uid=dict(type='str', required=True),
    ip=dict(type='str'),
    mask=dict(type='str'),
    root_ip=dict(type='str'),
    root_mask=dict(type='str'),
    dhcp=dict(type='bool'),
)

# The option rules that device and each plan row share; which options must be
# given differs (device sends a root_ip alone, a plan row needs ip or dhcp).
SETTINGS_RULES = dict(required_by=dict(mask='ip', root_mask='root_ip'), required_if=[('dhcp', False, ('ip',))])

# dhcp: false goes with ip, so only dhcp: true excludes it, which argument_spec has no rule for.
DHCP_WITH_IP = 'dhcp: true takes its address from a DHCP server; leave ip out'


def dhcp_with_ip(settings):
    """Whether `settings` (device's options, or a plan row) give ip with dhcp true: DHCP would move the
    device off ip, so each run would send ip again."""
    return settings.get('dhcp') is True and bool(settings.get('ip'))


# devipctl's version records, by program, read once per module run.
_VOCABULARIES = {}


def vocabulary(module):
    """devipctl's version record: its exit statuses, outcome words and defaults; fails the task without one."""
    program = devipctl_program(module)
    if program not in _VOCABULARIES:
        status, records, err = run_devipctl(module, ['version', '--json'])
        found = records_of_type(records, 'version')
        if status != 0 or not found:
            module.fail_json(msg='devipctl version --json printed no version record (the collection needs '
                                 'devipctl %s or later): %s' % (DEVIPCTL_MINIMUM, message_of(records, err, status)),
                             rc=status, outcome=LOCAL[1])
        _VOCABULARIES[program] = found[0]
    return _VOCABULARIES[program]


def outcome_of(vocabulary_record, status, record=None):
    """The failure's class, the name of an exit status: that of the record's outcome when it is a
    failure, else that of `status`."""
    names = dict((entry['status'], entry['name']) for entry in vocabulary_record['exit_statuses'])
    statuses = dict((entry['outcome'], entry['exit_status']) for entry in vocabulary_record['outcomes'])
    if record and statuses.get(record.get('outcome'), 0) != 0:
        status = statuses[record['outcome']]
    return names.get(status, LOCAL[1])


def gravest(vocabulary_record, rows):
    """The class of the gravest of `rows` (apply's plan_row records) by devipctl's gravity."""
    gravity = dict((entry['outcome'], entry['gravity']) for entry in vocabulary_record['outcomes']
                   if entry['gravity'] > 0)
    row = min(rows, key=lambda each: gravity.get(each.get('outcome'), len(gravity) + 1))
    return outcome_of(vocabulary_record, LOCAL[0], row)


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


def run_devipctl(module, words, data=None):
    """Runs devipctl with `words` (an argument list, never a shell string), `data` on its standard input.

    Returns (exit status, records, standard error); fails the task when
    standard output is not devipctl's JSON.
    """
    status, out, err = module.run_command([devipctl_program(module)] + words, data=data, binary_data=True)
    try:
        records = parse_records(out)
    except ValueError as error:
        module.fail_json(msg='devipctl printed what is not its JSON: %s' % error, rc=status,
                         stdout=out, stderr=err, outcome=LOCAL[1])
    return status, records, err


def records_of_type(records, kind):
    return [record for record in records if record.get('type') == kind]


def fail_run(module, status, records, err, record=None, message=None, **facts):
    """Fails the task with `message` (devipctl's reason in a record), else devipctl's message, as msg,
    its status as rc and the class as outcome."""
    module.fail_json(msg=message or message_of(records, err, status), rc=status,
                     outcome=outcome_of(vocabulary(module), status, record), stderr=err, **facts)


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


PLAN_COLUMNS = ('uid', 'ip', 'mask', 'root_ip', 'root_mask', 'dhcp')


def plan_text(rows):
    """A plan for `devipctl apply -` from dicts of PLAN_COLUMNS; a missing or null value is an empty field.

    Quoted as devipctl reads CSV, so a comma or a quote in a value stays in its field.
    """
    text = io.StringIO()
    writer = csv.writer(text, lineterminator='\n')
    writer.writerow(PLAN_COLUMNS)
    for row in rows:
        writer.writerow([plan_field(row.get(column)) for column in PLAN_COLUMNS])
    return text.getvalue()


def plan_field(value):
    if value is None:
        return ''
    if isinstance(value, bool):
        return 'on' if value else 'off'
    return str(value)


_STDIN_LINE = re.compile(r'(^|; )-: line (\d+): ')


def name_plan_lines(message, name_of_line):
    """devipctl's message about a plan read from standard input ("-: line 7: ..."), each line named by
    `name_of_line` (its number to words) instead."""
    return _STDIN_LINE.sub(lambda found: '%s%s: ' % (found.group(1), name_of_line(int(found.group(2)))), message)


def applied_some(row):
    """Whether the device took an order of the failed row `row`: an order before the one its reason names
    (devipctl's action word), or that one when it was confirmed but not seen in the announcements."""
    if row.get('outcome') == 'not_verified':
        return True
    # The engine's order: DHCP off before the static address, DHCP on and the root IP after it.
    # A row without an address (dhcp on, after null) sends no set-ip.
    sent = (('dhcp-off', row.get('dhcp') == 'off'), ('set-ip', bool(row.get('after'))),
            ('dhcp-on', row.get('dhcp') == 'on'), ('set-root-ip', bool(row.get('root'))))
    orders = [action for action, wanted in sent if wanted]
    action = (row.get('reason') or '').split(':', 1)[0]
    return action in orders and orders.index(action) > 0
