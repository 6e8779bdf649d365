# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

"""What the collection writes down of devipctl's words and numbers (its
version, the exit statuses named without devipctl, the documented and the
used defaults, the failure classes it documents) against the built
devipctl's own table, `devipctl version --json`."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import re

import pytest
import yaml

from ansible_collections.devip.provisioning.plugins.doc_fragments.devipctl import ModuleDocFragment
from ansible_collections.devip.provisioning.plugins.module_utils import devipctl
from ansible_collections.devip.provisioning.plugins.modules import device, devices_info, plan

from .devipctl_fake import answer, run_module, version_record

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..', '..', '..'))


@pytest.fixture(name='record')
def record_fixture():
    return version_record()


def options(documentation):
    return yaml.safe_load(documentation)['options']


def test_the_collections_version_is_devipctls(record):
    with open(os.path.join(COLLECTION, 'galaxy.yml')) as galaxy:
        assert yaml.safe_load(galaxy)['version'] == record['version']


def test_the_statuses_named_without_devipctl_are_its_own(record):
    statuses = set((entry['status'], entry['name']) for entry in record['exit_statuses'])
    for named in (devipctl.BAD_INPUT, devipctl.NOT_FOUND, devipctl.LOCAL):
        assert named in statuses


def test_the_documented_defaults_are_devipctls(record):
    defaults = record['defaults']
    listening = options(ModuleDocFragment.DOCUMENTATION)['window_ms']
    assert listening['default'] == defaults['list_window_ms']
    assert '1 to %d' % defaults['max_window_ms'] in listening['description']
    assert options(ModuleDocFragment.CHANGES)['verify_ms']['default'] == defaults['verify_ms']
    assert options(plan.DOCUMENTATION)['jobs']['default'] == defaults['apply_jobs']


def test_the_defaults_a_module_sends_are_devipctls(monkeypatch, record):
    defaults = record['defaults']
    dummy, fake = run_module(monkeypatch, plan.main, {'src': '/p.csv'},
                             [answer('apply', records=[{'type': 'summary', 'schema': 1, 'dry_run': False}])])
    assert fake.calls[0][2:] == ['--json', '--jobs', str(defaults['apply_jobs']),
                                 '--window', str(defaults['list_window_ms']), '--verify-ms', str(defaults['verify_ms'])]
    row = {'type': 'plan_row', 'schema': 1, 'line': 2, 'uid': 'a1b2c3d400000001', 'state': 'unchanged',
           'before': {'ip': '198.18.5.5', 'mask': '255.254.0.0'}, 'after': {'ip': '198.18.5.5', 'mask': '255.254.0.0'},
           'interface': 'veth1'}
    dummy, fake = run_module(monkeypatch, device.main, {'uid': row['uid'], 'ip': '198.18.5.5/15'},
                             [answer('apply', records=[row])])
    assert fake.calls[0][-4:] == ['--window', str(defaults['list_window_ms']),
                                  '--verify-ms', str(defaults['verify_ms'])]


def test_the_documented_failure_classes_are_devipctls_exit_statuses(record):
    documented = ' '.join(yaml.safe_load(device.RETURN)['outcome']['description'])
    words = set(re.findall(r'C\((\w+)\)', documented))
    successes = set(entry['outcome'] for entry in record['outcomes'] if entry['exit_status'] == 0)
    failures = set(entry['name'] for entry in record['exit_statuses'] if entry['status'] != 0)
    assert words == successes | failures


def test_a_rows_class_follows_devipctls_gravity(record):
    names = dict((entry['status'], entry['name']) for entry in record['exit_statuses'])
    graded = sorted((entry for entry in record['outcomes'] if entry['gravity'] > 0), key=lambda e: e['gravity'])
    rows = [{'outcome': entry['outcome']} for entry in record['outcomes'] if entry['exit_status'] != 0]
    # Dropping the gravest row each time walks the gravity order, then a stop's rows are left.
    for entry in graded:
        assert devipctl.gravest(record, rows) == names[entry['exit_status']]
        rows = [row for row in rows if row['outcome'] != entry['outcome']]
    assert [row['outcome'] for row in rows] == ['not_started', 'stopped']
    assert devipctl.gravest(record, rows) == 'interrupted'


def version_tuple(text):
    return tuple(int(part) for part in text.split('.'))


def test_the_changelogs_newest_release_is_the_collections_version():
    with open(os.path.join(COLLECTION, 'galaxy.yml')) as galaxy, \
            open(os.path.join(COLLECTION, 'changelogs', 'changelog.yaml')) as changelog:
        version = yaml.safe_load(galaxy)['version']
        releases = yaml.safe_load(changelog)['releases']
    assert max(releases, key=version_tuple) == version


def test_every_module_and_the_docs_require_the_devipctl_the_modules_need(record):
    required = {}
    for module in (device, devices_info, plan):
        requirements = ' '.join(yaml.safe_load(module.DOCUMENTATION)['requirements'])
        required[module.__name__] = re.findall(r'devipctl (\d+\.\d+\.\d+) or later', requirements)
    with open(os.path.join(COLLECTION, 'README.md')) as readme:
        required['README.md'] = re.findall(r'`devipctl` \((\d+\.\d+\.\d+) or later\)', readme.read())
    source = os.environ.get('DEVIP_SOURCE')
    if source:
        with open(os.path.join(source, 'docs', 'ansible.md')) as docs:
            required['docs/ansible.md'] = re.findall(r'devip package, (\d+\.\d+\.\d+) or later', docs.read())
    assert required == dict((name, [devipctl.DEVIPCTL_MINIMUM]) for name in required)
    assert version_tuple(devipctl.DEVIPCTL_MINIMUM) <= version_tuple(record['version'])


def test_the_failure_classes_in_the_readme_and_the_docs_are_devipctls(record):
    failures = dict((entry['name'], entry['status']) for entry in record['exit_statuses'] if entry['status'] != 0)
    with open(os.path.join(COLLECTION, 'README.md')) as readme:
        listed = re.search(r'\(`outcome`: ([^)]*)\)', readme.read()).group(1)
    assert set(re.findall(r'`(\w+)`', listed)) == set(failures)
    source = os.environ.get('DEVIP_SOURCE')
    if not source:
        pytest.skip('needs the devip sources (DEVIP_SOURCE, which collection.sh sets) for docs/ansible.md')
    with open(os.path.join(source, 'docs', 'ansible.md')) as docs:
        paragraph = re.search(r'its class as `outcome`:(.*?)\n\n', docs.read(), re.DOTALL).group(1)
    assert dict((name, int(status)) for name, status in re.findall(r'`(\w+)` \((\d+)', paragraph)) == failures


def test_the_plan_columns_and_rows_options_are_devipctls(record):
    assert list(devipctl.PLAN_COLUMNS) == record['plan_columns']
    assert sorted(plan.ROW_ARGS) == sorted(record['plan_columns'])
    required = [name for name, option in plan.ROW_ARGS.items() if option.get('required')]
    # A row's mask may ride on its ip (A.B.C.D/P), and a row of DHCP on has no ip: only uid must be given.
    assert required == ['uid'] and 'uid' in record['plan_columns'][:record['plan_required_columns']]
