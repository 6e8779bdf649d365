# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

"""A module run with devipctl faked: AnsibleModule.run_command answers from a
script of (subcommand, exit status, records, standard error), and the calls
are kept for the test to read. `devipctl version --json`, the table of words
a module reads, is answered by the built devipctl itself (DEVIPCTL, which
CTest sets); without it the tests that need the table are skipped."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import subprocess

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

PROGRAM = '/opt/devip/devipctl'
_VERSION_TEXT = []


def version_text():
    """The standard output of the built devipctl's `version --json`; skips the test without one."""
    if not _VERSION_TEXT:
        program = os.environ.get('DEVIPCTL', '')
        if not program:
            pytest.skip('needs the built devipctl (DEVIPCTL, which CTest sets)')
        said = subprocess.run([program, 'version', '--json'], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=30, check=True)
        _VERSION_TEXT.append(said.stdout)
    return _VERSION_TEXT[0]


def version_record():
    return json.loads(version_text())


class Ended(Exception):
    """exit_json or fail_json, with what the module returned."""

    def __init__(self, failed, result):
        super(Ended, self).__init__(result.get('msg'))
        self.failed = failed
        self.result = result


class Devipctl(object):
    """Answers each call with the next answer whose subcommand (and --dry-run or not) matches."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []
        self.inputs = []

    def __call__(self, args, data=None, **kwargs):  # pylint: disable=unused-argument
        assert args[0] == PROGRAM
        words = list(args[1:])
        if words == ['version', '--json']:
            return 0, version_text(), ''
        self.calls.append(words)
        self.inputs.append(data)
        for index, (command, dry_run, status, records, err) in enumerate(self.answers):
            if words[0] == command and ('--dry-run' in words) == dry_run:
                del self.answers[index]
                text = ''.join(json.dumps(record) + '\n' for record in records) if isinstance(records, list) \
                    else records
                return status, text, err
        raise AssertionError('devipctl called unexpectedly: %s' % words)


def answer(command, status=0, records=None, err='', dry_run=False):
    return (command, dry_run, status, records if records is not None else [], err)


def run_module(monkeypatch, main, args, answers, check_mode=False, diff=False):
    """Runs `main` with `args`; returns (Ended, Devipctl)."""
    args = dict(args, devipctl=PROGRAM, _ansible_check_mode=check_mode, _ansible_diff=diff,
                _ansible_remote_tmp='/tmp', _ansible_keep_remote_files=False)
    monkeypatch.setattr(basic, '_ANSIBLE_ARGS', to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': args})))
    fake = Devipctl(answers)
    monkeypatch.setattr(basic.AnsibleModule, 'run_command', fake)

    def exit_json(module, **result):  # pylint: disable=unused-argument
        raise Ended(False, result)

    def fail_json(module, **result):  # pylint: disable=unused-argument
        raise Ended(True, result)

    monkeypatch.setattr(basic.AnsibleModule, 'exit_json', exit_json)
    monkeypatch.setattr(basic.AnsibleModule, 'fail_json', fail_json)
    with pytest.raises(Ended) as ended:
        main()
    return ended.value, fake
