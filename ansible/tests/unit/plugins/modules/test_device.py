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
ROOT = {'ip': '198.51.100.200', 'mask': '255.255.255.0'}
HEADER = 'uid,ip,mask,root_ip,root_mask,dhcp\n'


def row(state='applied', outcome='done', before=None, dhcp=None, root=None, reason=None, verified=True):
    return {'type': 'plan_row', 'schema': 1, 'line': 2, 'uid': UID, 'result': 0, 'state': state, 'outcome': outcome,
            'before': before or OLD, 'after': NEW, 'dhcp': dhcp, 'root': root, 'interface': 'veth1',
            'local_ip': '198.51.100.1', 'note': None, 'reason': reason, 'verified': verified, 'reply_lost': False,
            'elapsed_ms': 900}


def planned(plan='change', before=None):
    return {'type': 'plan_row', 'schema': 1, 'line': 2, 'uid': UID, 'plan': plan, 'before': before or OLD,
            'after': NEW, 'dhcp': None, 'root': None, 'interface': 'veth1', 'local_ip': '198.51.100.1', 'note': None}


def change(action, outcome='done', ok=True, reason='done'):
    return {'type': 'change', 'schema': 1, 'uid': UID, 'action': action, 'before': OLD, 'after': OLD,
            'interface': 'veth1', 'local_ip': '198.51.100.1', 'result': 0, 'reason': reason, 'outcome': outcome,
            'ok': ok, 'verified': None, 'reply_lost': False, 'verify_ms': 0, 'elapsed_ms': 300}


def run(monkeypatch, args, answers, **kwargs):
    return run_module(monkeypatch, device.main, dict(args, uid=UID), answers, **kwargs)


def test_every_setting_goes_as_one_plan_row_in_one_run(monkeypatch):
    ended, fake = run(monkeypatch, {'ip': '198.18.5.5/15', 'dhcp': False, 'root_ip': '198.51.100.200/24',
                                    'interfaces': ['veth1'], 'window_ms': 1500, 'log': '/var/log/orders.jsonl'},
                      [answer('apply', records=[row(dhcp='off', root=ROOT)])], diff=True)
    assert not ended.failed
    assert (ended.result['changed'], ended.result['outcome']) == (True, 'done')
    assert ended.result['diff'] == {'before': OLD, 'after': NEW}
    assert ended.result['device'] == dict(NEW, uid=UID, interface='veth1')
    assert fake.calls == [['apply', '-', '--json', '--window', '1500', '--interface', 'veth1',
                           '--verify-ms', '10000', '--log', '/var/log/orders.jsonl']]
    assert fake.inputs == [HEADER + UID + ',198.18.5.5,255.254.0.0,198.51.100.200,255.255.255.0,off\n']


@pytest.mark.parametrize('check_mode, answered, changed', [
    (False, row(state='unchanged', outcome='unchanged', before=NEW), False),
    (True, planned('unchanged', before=NEW), False),
    (True, planned('change'), True),
])
def test_changed_is_what_the_row_did_or_would_do(monkeypatch, check_mode, answered, changed):
    ended, fake = run(monkeypatch, {'ip': '198.18.5.5', 'mask': '15', 'force': True},
                      [answer('apply', records=[answered], dry_run=check_mode)], check_mode=check_mode, diff=True)
    assert not ended.failed
    assert ended.result['changed'] is changed
    assert ended.result['outcome'] == ('done' if changed else 'unchanged')
    assert ended.result['diff']['after'] == NEW
    assert ended.result['device']['ip'] == answered['before']['ip']
    assert '--force' in fake.calls[0] and ('--dry-run' in fake.calls[0]) == check_mode
    assert ('--verify-ms' in fake.calls[0]) != check_mode


@pytest.mark.parametrize('failed, status, outcome, changed', [
    # The first order refused: nothing taken.
    (row('failed', 'refused', reason='set-ip: device answered status 5 (10068)', verified=None), 1, 'refused', False),
    (row('failed', 'refused', dhcp='off', reason='dhcp-off: device answered status 5 (10068)', verified=None), 1,
     'refused', False),
    # An order after the address: the address was taken.
    (row('failed', 'no_answer', dhcp='on', root=ROOT, reason='set-root-ip: no answer from the device (10065)',
         verified=None), 6, 'no_answer', True),
    (row('failed', 'no_answer', dhcp='off', reason='set-ip: no answer from the device (10065)', verified=None), 6,
     'no_answer', True),
    (row('failed', 'refused', dhcp='on', reason='dhcp-on: device answered status 1 (10064)', verified=None), 1,
     'refused', True),
    # Taken, never announced.
    (row('failed', 'not_verified', reason='not announced', verified=False), 5, 'not_verified', True),
])
def test_a_failed_row_fails_with_its_reason_and_what_was_taken(monkeypatch, failed, status, outcome, changed):
    ended, dummy = run(monkeypatch, {'ip': '198.18.5.5/15'}, [answer('apply', status, [failed])])
    assert ended.failed
    assert (ended.result['rc'], ended.result['outcome'], ended.result['msg']) == (status, outcome, failed['reason'])
    assert ended.result['changed'] is changed
    assert ended.result['changes'] == [failed]


@pytest.mark.parametrize('check_mode, status, err, msg', [
    # A dry run sends nothing and exits 0, its device heard or not.
    (True, 0, '', UID + ' was not heard'),
    (False, 3, 'devipctl: not_found: check the interfaces listened on\n', 'not_found: check the interfaces listened on'),
])
def test_a_device_not_heard_fails_not_found_with_devipctls_status(monkeypatch, check_mode, status, err, msg):
    absent = planned('not-found') if check_mode else row('not-found', 'not_found')
    absent.update(before=None, interface=None, local_ip=None)
    ended, dummy = run(monkeypatch, {'ip': '198.18.5.5/15'},
                       [answer('apply', status, [absent], err, dry_run=check_mode)], check_mode=check_mode)
    assert ended.failed and ended.result['changed'] is False
    assert (ended.result['rc'], ended.result['outcome'], ended.result['msg']) == (status, 'not_found', msg)


@pytest.mark.parametrize('status, err, outcome, msg', [
    (2, '-: line 2: ip: 198.18.0.0 is the network address of mask 255.254.0.0\n'
        'devipctl: 1 error(s) in the plan; nothing sent\n', 'bad_input',
     'the device: ip: 198.18.0.0 is the network address of mask 255.254.0.0; 1 error(s) in the plan; nothing sent'),
    (4, 'devipctl: port 50003 is held\n', 'local', 'port 50003 is held'),
])
def test_a_refused_plan_names_the_device_not_standard_input(monkeypatch, status, err, outcome, msg):
    ended, dummy = run(monkeypatch, {'ip': '198.18.5.5/15'}, [answer('apply', status, [], err)])
    assert ended.failed
    assert (ended.result['rc'], ended.result['outcome'], ended.result['msg']) == (status, outcome, msg)


def dhcp_row(state='applied', outcome='done', reason=None):
    return dict(row(state, outcome, dhcp='on', root=ROOT, reason=reason, verified=None), after=None,
                note='DHCP gives the address, which is not announced: nothing is verified')


def test_dhcp_on_and_the_root_ip_go_as_one_row_without_an_address(monkeypatch):
    ended, fake = run(monkeypatch, {'dhcp': True, 'root_ip': '198.51.100.200/24'},
                      [answer('apply', records=[dhcp_row()])], diff=True)
    assert not ended.failed
    assert (ended.result['changed'], ended.result['outcome']) == (True, 'done')
    assert fake.calls == [['apply', '-', '--json', '--window', '2000', '--verify-ms', '10000']]
    assert fake.inputs == [HEADER + UID + ',,,198.51.100.200,255.255.255.0,on\n']
    # DHCP's address is not known: the device as heard before, and no diff of addresses.
    assert ended.result['device'] == dict(OLD, uid=UID, interface='veth1')
    assert 'diff' not in ended.result


@pytest.mark.parametrize('failed, changed', [
    (dhcp_row('failed', 'refused', 'dhcp-on: device answered status 1 (10064)'), False),
    (dhcp_row('failed', 'no_answer', 'set-root-ip: no answer from the device (10065)'), True),  # DHCP on taken
])
def test_a_failed_dhcp_row_changed_only_what_came_before_its_reason(monkeypatch, failed, changed):
    ended, dummy = run(monkeypatch, {'dhcp': True, 'root_ip': '198.51.100.200/24'}, [answer('apply', 1, [failed])])
    assert ended.failed
    assert (ended.result['msg'], ended.result['changed']) == (failed['reason'], changed)


def test_the_root_ip_alone_is_one_set_root_ip_run_and_its_refusal_changes_nothing(monkeypatch):
    ended, fake = run(monkeypatch, {'root_ip': '198.51.100.200', 'root_mask': '24', 'log': '/var/log/o.jsonl'},
                      [answer('set-root-ip', 1, [change('set-root-ip', 'refused', False, 'device answered status 3')])])
    assert ended.failed and ended.result['changed'] is False
    assert ended.result['msg'] == 'device answered status 3'
    assert (ended.result['rc'], ended.result['outcome']) == (1, 'refused')
    # Not announced, so not verified: no --verify-ms.
    assert fake.calls == [['set-root-ip', UID, '198.51.100.200', '255.255.255.0', '--json', '--window', '2000',
                           '--log', '/var/log/o.jsonl']]


@pytest.mark.parametrize('args, words', [
    ({'ip': '198.18.5.5/33'}, 'not 0 to 32'),
    ({'ip': '198.18.5.5', 'mask': '255.0.255.0'}, 'not ones then zeros'),
    ({'ip': '198.18.5.5/15', 'mask': '15'}, 'a mask is given too'),
    ({'ip': '198.18.5'}, 'needs a mask'),
    ({'ip': '198.18.5.256/15'}, 'not an IPv4 address'),
    ({'ip': '198.18.5.5/15', 'dhcp': True}, 'leave ip out'),
    # The rules of argument_spec, in AnsibleModule's words.
    ({'dhcp': False}, 'dhcp is False but all of the following are missing: ip'),
    ({'mask': '15', 'dhcp': True}, 'missing parameter(s) required by \'mask\': ip'),
    ({'root_mask': '24', 'dhcp': True}, 'missing parameter(s) required by \'root_mask\': root_ip'),
    ({}, 'one of the following is required: ip, dhcp, root_ip'),
])
def test_bad_input_fails_before_devipctl_runs(monkeypatch, args, words):
    ended, fake = run(monkeypatch, args, [])
    assert ended.failed
    assert words in ended.result['msg']
    assert 'rc' not in ended.result
    assert fake.calls == []


def test_output_that_is_not_json_fails(monkeypatch):
    ended, dummy = run(monkeypatch, {'ip': '198.18.5.5/15'}, [answer('apply', 0, 'line 2 ...\n')])
    assert ended.failed
    assert ended.result['outcome'] == 'local'
    assert 'not its JSON' in ended.result['msg']
