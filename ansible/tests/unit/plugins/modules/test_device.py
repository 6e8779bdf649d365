# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import pytest

from ansible_collections.devip.provisioning.plugins.modules import device

from .devipctl_fake import answer, run_module

UID = 'a1b2c3d400000001'
OLD = {'ip': '198.18.0.11', 'mask': '255.254.0.0'}
NEW = {'ip': '198.18.5.5', 'mask': '255.254.0.0'}


def plan(action='set-ip', before=None, after=None, announced=False, orders=None):
    record = {'type': 'change_plan', 'schema': 1, 'uid': UID, 'action': action, 'before': before or OLD,
              'after': after, 'orders': orders or [action], 'announced': announced, 'interface': 'veth1',
              'local_ip': '198.51.100.1'}
    if action == 'set-root-ip':
        record.update(root_ip='198.51.100.200', root_mask='255.255.255.0', after=before or OLD, announced=None)
    return record


def change(action='set-ip', outcome='done', result=0, verified=True, after=None):
    return {'type': 'change', 'schema': 1, 'uid': UID, 'action': action, 'before': OLD,
            'after': after or NEW, 'interface': 'veth1', 'local_ip': '198.51.100.1', 'result': result,
            'reason': 'done', 'outcome': outcome, 'ok': outcome == 'done', 'verified': verified,
            'reply_lost': False, 'verify_ms': 300, 'elapsed_ms': 900}


def run(monkeypatch, args, answers, **kwargs):
    return run_module(monkeypatch, device.main, dict(args, uid=UID), answers, **kwargs)


def test_a_new_address_is_sent_verified_and_diffed(monkeypatch):
    ended, fake = run(monkeypatch, {'ip': '198.18.5.5/15', 'interfaces': ['veth1'], 'window_ms': 1500,
                                    'log': '/var/log/orders.jsonl'},
                      [answer('set-ip', records=[plan(after=NEW)], dry_run=True),
                       answer('set-ip', records=[change()])], diff=True)
    assert not ended.failed
    assert ended.result['changed'] is True
    assert ended.result['outcome'] == 'done'
    assert ended.result['diff'] == {'before': OLD, 'after': NEW}
    assert ended.result['changes'] == [change()]
    assert ended.result['device'] == dict(NEW, uid=UID, interface='veth1')
    listening = ['--window', '1500', '--interface', 'veth1']
    assert fake.calls == [
        ['set-ip', UID, '198.18.5.5', '255.254.0.0', '--json'] + listening + ['--dry-run'],
        ['set-ip', UID, '198.18.5.5', '255.254.0.0', '--json'] + listening +
        ['--log', '/var/log/orders.jsonl', '--verify-ms', '10000'],
    ]


def test_an_address_already_announced_sends_nothing(monkeypatch):
    # Root IP and DHCP go along only with a change of address, or with force.
    ended, fake = run(monkeypatch, {'ip': '198.18.5.5', 'mask': '15', 'dhcp': False,
                                    'root_ip': '198.51.100.200/24'},
                      [answer('dhcp', records=[plan('dhcp-off', before=NEW, after=NEW, announced=True)],
                              dry_run=True)], diff=True)
    assert not ended.failed
    assert ended.result['changed'] is False
    assert ended.result['outcome'] == 'unchanged'
    assert ended.result['changes'] == []
    assert ended.result['diff'] == {'before': NEW, 'after': NEW}
    assert len(fake.calls) == 1


def test_force_sends_the_unannounced_settings_in_order(monkeypatch):
    ended, fake = run(monkeypatch, {'ip': '198.18.5.5/15', 'dhcp': False, 'root_ip': '198.51.100.200',
                                    'root_mask': '255.255.255.0', 'force': True},
                      [answer('dhcp', records=[plan('dhcp-off', before=NEW, after=NEW, announced=True)],
                              dry_run=True),
                       answer('dhcp', records=[change('dhcp-off')]),
                       answer('set-root-ip', records=[change('set-root-ip', verified=None, after=NEW)])])
    assert ended.result['changed'] is True
    assert [call[0] for call in fake.calls] == ['dhcp', 'dhcp', 'set-root-ip']
    assert fake.calls[1][:5] == ['dhcp', UID, 'off', '198.18.5.5', '255.254.0.0']
    assert '--force' in fake.calls[1]
    assert fake.calls[2][:4] == ['set-root-ip', UID, '198.51.100.200', '255.255.255.0']
    assert '--force' not in fake.calls[2] and '--verify-ms' not in fake.calls[2]
    assert [each['action'] for each in ended.result['changes']] == ['dhcp-off', 'set-root-ip']


def test_settings_that_cannot_be_compared_go_out_each_run(monkeypatch):
    ended, fake = run(monkeypatch, {'dhcp': True},
                      [answer('dhcp', records=[plan('dhcp-on', after=None, announced=None)], dry_run=True),
                       answer('dhcp', records=[change('dhcp-on', verified=None)])])
    assert ended.result['changed'] is True
    assert fake.calls[1][:3] == ['dhcp', UID, 'on']


def test_check_mode_runs_only_dry_runs(monkeypatch):
    ended, fake = run(monkeypatch, {'ip': '198.18.5.5/15', 'root_ip': '198.51.100.200/24'},
                      [answer('set-ip', records=[plan(after=NEW)], dry_run=True),
                       answer('set-root-ip', records=[plan('set-root-ip')], dry_run=True)],
                      check_mode=True, diff=True)
    assert not ended.failed
    assert ended.result['changed'] is True
    assert ended.result['diff'] == {'before': OLD, 'after': NEW}
    assert [each['type'] for each in ended.result['changes']] == ['change_plan', 'change_plan']
    assert all('--dry-run' in call for call in fake.calls)
    assert ended.result['device']['ip'] == OLD['ip']


@pytest.mark.parametrize('status, records, err, outcome, msg', [
    (1, [change(outcome='refused', result=10066, verified=None)], 'devipctl: device answered status 3 (10066)\n',
     'refused', 'device answered status 3 (10066)'),
    (5, [change(outcome='not_verified', verified=False)], '', 'not_verified', 'devipctl ended with exit status 5'),
    (6, [change(outcome='no_answer', result=10065, verified=None)],
     'devipctl: a1b2c3d400000001: no answer\n', 'no_answer', 'a1b2c3d400000001: no answer'),
    (4, [{'type': 'error', 'schema': 1, 'message': 'port 50003 is held', 'exit_status': 4}], '', 'local',
     'port 50003 is held'),
])
def test_a_failed_order_fails_with_devipctls_words(monkeypatch, status, records, err, outcome, msg):
    ended, dummy = run(monkeypatch, {'ip': '198.18.5.5/15'},
                       [answer('set-ip', records=[plan(after=NEW)], dry_run=True),
                        answer('set-ip', status, records, err)])
    assert ended.failed
    assert (ended.result['rc'], ended.result['outcome'], ended.result['msg']) == (status, outcome, msg)
    assert ended.result['changed'] is (records[0]['type'] == 'change')


@pytest.mark.parametrize('status, outcome', [(3, 'not_found'), (2, 'bad_input'), (4, 'local'), (130, 'interrupted')])
def test_a_failed_dry_run_sends_nothing(monkeypatch, status, outcome):
    error = {'type': 'error', 'schema': 1, 'message': 'a1b2c3d400000001 not heard within 2000 ms',
             'exit_status': status}
    ended, fake = run(monkeypatch, {'ip': '198.18.5.5/15'},
                      [answer('set-ip', status, [error], dry_run=True)])
    assert ended.failed
    assert (ended.result['rc'], ended.result['outcome']) == (status, outcome)
    assert ended.result['msg'] == error['message']
    assert len(fake.calls) == 1


@pytest.mark.parametrize('args, words', [
    ({'ip': '198.18.5.5/33'}, 'not 0 to 32'),
    ({'ip': '198.18.5.5', 'mask': '255.0.255.0'}, 'not ones then zeros'),
    ({'ip': '198.18.5.5/15', 'mask': '15'}, 'a mask is given too'),
    ({'ip': '198.18.5'}, 'needs a mask'),
    ({'ip': '198.18.5.256/15'}, 'not an IPv4 address'),
    ({'ip': '198.18.5.5/15', 'dhcp': True}, 'leave ip out'),
    ({'dhcp': False}, 'needs the static ip'),
    ({'mask': '15'}, 'mask needs ip'),
    ({'root_mask': '24', 'dhcp': True}, 'root_mask needs root_ip'),
    ({}, 'nothing to do'),
])
def test_bad_input_fails_before_devipctl_runs(monkeypatch, args, words):
    ended, fake = run(monkeypatch, args, [])
    assert ended.failed
    assert ended.result['outcome'] == 'bad_input'
    assert words in ended.result['msg']
    assert fake.calls == []


def test_output_that_is_not_json_fails(monkeypatch):
    ended, dummy = run(monkeypatch, {'ip': '198.18.5.5/15'},
                       [answer('set-ip', 0, 'a1b2c3d400000001: set-ip ...\n', dry_run=True)])
    assert ended.failed
    assert ended.result['outcome'] == 'local'
    assert 'not its JSON' in ended.result['msg']
