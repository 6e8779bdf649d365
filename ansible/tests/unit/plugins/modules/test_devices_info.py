# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import pytest

from ansible_collections.devip.provisioning.plugins.modules import devices_info

from .devipctl_fake import answer, run_module

DEVICE = {'uid': 'a1b2c3d400000001', 'ip': '198.18.0.11', 'mask': '255.254.0.0', 'interface': 'veth1',
          'local_ip': '198.51.100.1', 'local_mask': '255.255.255.0', 'conflicts': []}
INTERFACE = {'name': 'veth1', 'address': '198.51.100.1', 'announcements': 3, 'invalid': 0}


def listing(devices):
    return [{'type': 'device_list', 'schema': 1, 'devices': devices, 'interfaces': [INTERFACE],
             'elapsed_ms': 2000}]


@pytest.mark.parametrize('check_mode', [False, True])
def test_devices_are_plain_values_not_facts(monkeypatch, check_mode):
    ended, fake = run_module(monkeypatch, devices_info.main, {'interfaces': ['veth1'], 'until': 1},
                             [answer('list', records=listing([DEVICE]))], check_mode=check_mode)
    assert not ended.failed
    assert ended.result['changed'] is False
    assert ended.result['devices'] == [DEVICE]
    assert ended.result['interfaces'] == [INTERFACE]
    assert 'ansible_facts' not in ended.result
    assert fake.calls == [['list', '--json', '--window', '2000', '--interface', 'veth1', '--until', '1']]


@pytest.mark.parametrize('args, status, records, failed, outcome', [
    ({}, 3, listing([]), False, None),                   # nobody heard: an empty site, not a failure
    ({'until': 2}, 3, listing([DEVICE]), True, 'not_found'),  # fewer than asked for
    ({}, 4, [{'type': 'error', 'schema': 1, 'message': 'no IPv4 interface is up', 'exit_status': 4}], True, 'local'),
    ({'interfaces': ['nope']}, 2, [], True, 'bad_input'),
])
def test_exit_statuses(monkeypatch, args, status, records, failed, outcome):
    ended, dummy = run_module(monkeypatch, devices_info.main, args,
                              [answer('list', status, records, 'devipctl: no interface nope\n')])
    assert ended.failed is failed
    if failed:
        assert (ended.result['rc'], ended.result['outcome']) == (status, outcome)
        assert ended.result['msg'] in ('no IPv4 interface is up', 'no interface nope')
    else:
        assert ended.result['devices'] == []
