# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import pytest

from ansible_collections.devip.provisioning.plugins.modules import plan

from .devipctl_fake import answer, run_module

PLAN = 'uid,ip,mask\nf1ee000100000001,198.19.1.1,255.254.0.0\nf1ee000100000002,198.19.1.2,255.254.0.0'


def row(line, state, outcome, reason=None):
    return {'type': 'plan_row', 'schema': 1, 'line': line, 'uid': 'f1ee00010000000%d' % (line - 1), 'result': 0,
            'state': state, 'outcome': outcome, 'before': None, 'after': {'ip': '198.19.1.1', 'mask': '255.254.0.0'},
            'dhcp': None, 'root': None, 'interface': 'veth1', 'local_ip': '198.51.100.1', 'note': None,
            'reason': reason, 'verified': None, 'reply_lost': False, 'elapsed_ms': 10}


def dry_row(line, planned):
    return {'type': 'plan_row', 'schema': 1, 'line': line, 'uid': 'f1ee00010000000%d' % (line - 1),
            'plan': planned}


SUMMARY = {'type': 'summary', 'schema': 1, 'dry_run': False}


def test_content_goes_to_a_file_that_apply_reads(monkeypatch):
    ended, fake = run_module(monkeypatch, plan.main, {'content': PLAN, 'jobs': 4, 'log': '/var/log/o.jsonl'},
                             [answer('apply', records=[row(2, 'applied', 'done'), row(3, 'unchanged', 'unchanged'),
                                                       SUMMARY])])
    assert not ended.failed
    assert ended.result['changed'] is True
    assert len(ended.result['rows']) == 2 and ended.result['summary'] == SUMMARY
    words = fake.calls[0]
    assert words[0] == 'apply' and words[1].endswith('plan.csv')
    assert words[2:] == ['--json', '--jobs', '4', '--window', '2000', '--verify-ms', '10000', '--log', '/var/log/o.jsonl']
    with open(words[1]) as written:  # the module's temporary directory goes only when the process ends
        assert written.read() == PLAN + '\n'


def test_all_unchanged_is_not_changed(monkeypatch):
    ended, fake = run_module(monkeypatch, plan.main, {'src': '/etc/devip/plan.csv'},
                             [answer('apply', records=[row(2, 'unchanged', 'unchanged'), SUMMARY])])
    assert ended.result['changed'] is False
    assert fake.calls[0][1] == '/etc/devip/plan.csv'


@pytest.mark.parametrize('rows, changed', [
    ([dry_row(2, 'change'), dry_row(3, 'unchanged')], True),
    ([dry_row(2, 'unchanged')], False),
])
def test_check_mode_is_a_dry_run(monkeypatch, rows, changed):
    ended, fake = run_module(monkeypatch, plan.main, {'src': '/etc/devip/plan.csv', 'log': '/var/log/o.jsonl'},
                             [answer('apply', records=rows + [dict(SUMMARY, dry_run=True)], dry_run=True)], check_mode=True)
    assert not ended.failed
    assert ended.result['changed'] is changed
    assert '--dry-run' in fake.calls[0] and '--log' not in fake.calls[0]


def test_check_mode_fails_on_a_device_not_heard(monkeypatch):
    ended, dummy = run_module(monkeypatch, plan.main, {'src': '/p.csv'},
                              [answer('apply', records=[dry_row(2, 'change'), dry_row(3, 'not-found')], dry_run=True)],
                              check_mode=True)
    assert ended.failed and ended.result['outcome'] == 'not_found'
    assert 'line 3 f1ee000100000002' in ended.result['msg']


def test_failed_rows_fail_the_task_and_are_named(monkeypatch):
    rows = [row(2, 'applied', 'done'), row(3, 'failed', 'no_answer', 'set-ip: no answer from the device (10065)'),
            row(4, 'not-found', 'not_found')]
    ended, dummy = run_module(monkeypatch, plan.main, {'src': '/p.csv'}, [answer('apply', 6, rows + [SUMMARY])])
    assert ended.failed
    assert ended.result['changed'] is True
    assert (ended.result['rc'], ended.result['outcome']) == (6, 'no_answer')
    assert ended.result['msg'].startswith('2 of 3 rows failed: line 3 f1ee000100000002: no_answer (set-ip: no answer')
    assert 'line 4 f1ee000100000003: not_found' in ended.result['msg']


def test_a_refused_plan_fails_with_devipctls_words(monkeypatch):
    ended, dummy = run_module(monkeypatch, plan.main, {'src': '/p.csv'},
                              [answer('apply', 2, [], '/p.csv: line 2: ip "x" is not an address\n'
                                                      'devipctl: 1 error(s) in the plan; nothing sent\n')])
    assert ended.failed and ended.result['outcome'] == 'bad_input'
    assert ended.result['msg'] == '/p.csv: line 2: ip "x" is not an address; 1 error(s) in the plan; nothing sent'


@pytest.mark.parametrize('args', [{}, {'src': '/p.csv', 'content': PLAN}])
def test_one_plan_exactly(monkeypatch, args):
    ended, fake = run_module(monkeypatch, plan.main, args, [])
    assert ended.failed and fake.calls == []
