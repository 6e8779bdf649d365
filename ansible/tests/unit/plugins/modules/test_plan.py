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


def test_content_goes_on_standard_input(monkeypatch):
    ended, fake = run_module(monkeypatch, plan.main, {'content': PLAN, 'jobs': 4, 'log': '/var/log/o.jsonl'},
                             [answer('apply', records=[row(2, 'applied', 'done'), row(3, 'unchanged', 'unchanged'),
                                                       SUMMARY])])
    assert not ended.failed
    assert ended.result['changed'] is True
    assert len(ended.result['rows']) == 2 and ended.result['summary'] == SUMMARY
    assert fake.calls[0] == ['apply', '-', '--json', '--jobs', '4', '--window', '2000', '--verify-ms', '10000',
                             '--log', '/var/log/o.jsonl']
    assert fake.inputs == [PLAN + '\n']


def test_rows_become_a_plan_with_every_column(monkeypatch):
    rows = [{'uid': 'f1ee000100000001', 'ip': '198.19.1.1/15'},
            {'uid': 'f1ee000100000002', 'ip': '198.19.1.2', 'mask': '255.254.0.0', 'dhcp': False,
             'root_ip': '198.51.100.200', 'root_mask': '24'},
            {'uid': 'f1ee000100000003', 'dhcp': True}]
    ended, fake = run_module(monkeypatch, plan.main, {'rows': rows},
                             [answer('apply', records=[row(2, 'unchanged', 'unchanged'), SUMMARY])])
    assert not ended.failed
    assert fake.calls[0][:2] == ['apply', '-']
    assert fake.inputs[0].splitlines() == ['uid,ip,mask,root_ip,root_mask,dhcp',
                                           'f1ee000100000001,198.19.1.1/15,,,,',
                                           'f1ee000100000002,198.19.1.2,255.254.0.0,198.51.100.200,24,off',
                                           'f1ee000100000003,,,,,on']  # DHCP gives the address


@pytest.mark.parametrize('args, err, msg', [
    ({'rows': [{'uid': 'f1ee000100000001', 'ip': '198.18.0.0/15'}]},
     '-: line 2: ip: 198.18.0.0 is the network address of mask 255.254.0.0\n',
     'rows[0]: ip: 198.18.0.0 is the network address of mask 255.254.0.0'),
    ({'content': PLAN}, '-: line 3: ip "x" is not an address\ndevipctl: 1 error(s) in the plan; nothing sent\n',
     'plan line 3: ip "x" is not an address; 1 error(s) in the plan; nothing sent'),
    # As the action plugin passes a src read on the controller.
    ({'content': PLAN, 'content_name': 'plant-a.csv'}, '-: line 3: ip "x" is not an address\n',
     'plant-a.csv: line 3: ip "x" is not an address'),
])
def test_a_refused_plan_names_its_lines_not_standard_input(monkeypatch, args, err, msg):
    ended, dummy = run_module(monkeypatch, plan.main, args, [answer('apply', 2, [], err)])
    assert ended.failed and ended.result['outcome'] == 'bad_input'
    assert ended.result['msg'] == msg


@pytest.mark.parametrize('check_mode, rows', [
    (False, [row(2, 'applied', 'done'), row(3, 'unchanged', 'unchanged')]),
    (True, [dict(dry_row(2, 'change'), before=row(2, '', '')['after'], after={'ip': '198.19.1.9', 'mask': '255.254.0.0'}),
            dry_row(3, 'unchanged')]),
])
def test_the_diff_holds_the_rows_that_change(monkeypatch, check_mode, rows):
    if not check_mode:
        rows[0]['before'] = {'ip': '198.18.1.11', 'mask': '255.254.0.0'}
    ended, dummy = run_module(monkeypatch, plan.main, {'content': PLAN}, [answer('apply', records=rows + [SUMMARY],
                                                                                 dry_run=check_mode)],
                              check_mode=check_mode, diff=True)
    diff = ended.result['diff']
    changing = rows[0]
    assert diff['before'] == '%s: %s/%s\n' % (changing['uid'], changing['before']['ip'], changing['before']['mask'])
    assert diff['after'] == '%s: %s/%s\n' % (changing['uid'], changing['after']['ip'], changing['after']['mask'])


def test_all_unchanged_is_not_changed(monkeypatch):
    ended, fake = run_module(monkeypatch, plan.main, {'src': '/etc/devip/plan.csv', 'remote_src': True},
                             [answer('apply', records=[row(2, 'unchanged', 'unchanged'), SUMMARY])])
    assert ended.result['changed'] is False
    assert fake.calls[0][1] == '/etc/devip/plan.csv' and fake.inputs == [None]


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


def test_check_mode_fails_on_a_device_not_heard_with_the_dry_runs_status(monkeypatch):
    ended, dummy = run_module(monkeypatch, plan.main, {'src': '/p.csv'},
                              [answer('apply', records=[dry_row(2, 'change'), dry_row(3, 'not-found')], dry_run=True)],
                              check_mode=True)
    assert ended.failed
    assert (ended.result['rc'], ended.result['outcome']) == (0, 'not_found')
    assert '/p.csv: line 3 f1ee000100000002: not_found' in ended.result['msg']


def test_a_dhcp_rows_address_after_is_dhcp_in_the_diff(monkeypatch):
    planned = dict(dry_row(2, 'change'), before={'ip': '198.18.1.11', 'mask': '255.254.0.0'}, after=None, dhcp='on')
    ended, dummy = run_module(monkeypatch, plan.main, {'rows': [{'uid': planned['uid'], 'dhcp': True}]},
                              [answer('apply', records=[planned, dict(SUMMARY, dry_run=True)], dry_run=True)],
                              check_mode=True, diff=True)
    assert not ended.failed and ended.result['changed'] is True
    assert ended.result['diff']['before'] == 'f1ee000100000001: 198.18.1.11/255.254.0.0\n'
    assert ended.result['diff']['after'] == 'f1ee000100000001: DHCP\n'


def test_failed_rows_fail_the_task_and_are_named(monkeypatch):
    rows = [row(2, 'applied', 'done'), row(3, 'failed', 'no_answer', 'set-ip: no answer from the device (10065)'),
            row(4, 'not-found', 'not_found')]
    ended, dummy = run_module(monkeypatch, plan.main, {'src': '/p.csv'}, [answer('apply', 6, rows + [SUMMARY])])
    assert ended.failed
    assert ended.result['changed'] is True
    assert (ended.result['rc'], ended.result['outcome']) == (6, 'no_answer')
    assert ended.result['msg'].startswith('2 of 3 rows failed: /p.csv: line 3 f1ee000100000002: no_answer (set-ip: no '
                                          'answer')
    assert '/p.csv: line 4 f1ee000100000003: not_found' in ended.result['msg']


def test_a_refused_plan_fails_with_devipctls_words(monkeypatch):
    ended, dummy = run_module(monkeypatch, plan.main, {'src': '/p.csv'},
                              [answer('apply', 2, [], '/p.csv: line 2: ip "x" is not an address\n'
                                                      'devipctl: 1 error(s) in the plan; nothing sent\n')])
    assert ended.failed and ended.result['outcome'] == 'bad_input'
    assert ended.result['msg'] == '/p.csv: line 2: ip "x" is not an address; 1 error(s) in the plan; nothing sent'


@pytest.mark.parametrize('args', [{}, {'src': '/p.csv', 'content': PLAN}, {'rows': [], 'content': PLAN},
                                  {'src': '/p.csv', 'content_name': 'p.csv'}])
def test_one_plan_exactly(monkeypatch, args):
    ended, fake = run_module(monkeypatch, plan.main, args, [])
    assert ended.failed and fake.calls == []


GOOD = {'uid': 'f1ee000100000001', 'ip': '198.19.1.1/15'}


@pytest.mark.parametrize('bad, words', [
    ({'uid': 'f1ee000100000002'}, 'one of the following is required: ip, dhcp'),
    # devipctl's plan takes no row of a root IP alone.
    ({'uid': 'f1ee000100000002', 'root_ip': '198.51.100.200/24'}, 'one of the following is required: ip, dhcp'),
    ({'uid': 'f1ee000100000002', 'dhcp': False}, 'dhcp is False but all of the following are missing: ip'),
    ({'uid': 'f1ee000100000002', 'dhcp': True, 'mask': '15'}, 'missing parameter(s) required by \'mask\': ip'),
    ({'uid': 'f1ee000100000002', 'dhcp': True, 'root_mask': '24'},
     'missing parameter(s) required by \'root_mask\': root_ip'),
    # Each run would send the address again, DHCP having moved the device off it.
    ({'uid': 'f1ee000100000002', 'ip': '198.19.1.2/15', 'dhcp': True}, 'rows[1]: dhcp: true takes its address from '
                                                                       'a DHCP server; leave ip out'),
])
def test_a_row_follows_the_device_modules_rules_before_devipctl_runs(monkeypatch, bad, words):
    ended, fake = run_module(monkeypatch, plan.main, {'rows': [GOOD, bad]}, [])
    assert ended.failed
    assert words in ended.result['msg']
    assert 'rc' not in ended.result and fake.calls == []


@pytest.mark.parametrize('reason, changed', [
    ('set-ip: device answered status 5 (10068)', False),   # the row's first order refused: nothing taken
    ('set-root-ip: no answer from the device (10065)', True),  # the address went before it
])
def test_a_failed_row_is_changed_only_when_its_device_took_an_order(monkeypatch, reason, changed):
    failed = dict(row(2, 'failed', 'refused', reason), root={'ip': '198.51.100.200', 'mask': '255.255.255.0'})
    ended, dummy = run_module(monkeypatch, plan.main, {'content': PLAN}, [answer('apply', 1, [failed, SUMMARY])])
    assert ended.failed
    assert ended.result['changed'] is changed
