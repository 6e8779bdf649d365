# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options of every module: which devipctl, and where it listens.
    DOCUMENTATION = r'''
options:
  devipctl:
    description: The devipctl program on the managed host, a name looked up in PATH or a path.
    type: str
    default: devipctl
  interfaces:
    description: Listen on these interfaces only; all IPv4 interfaces when empty.
    type: list
    elements: str
    default: []
  window_ms:
    description: How long to listen for the devices, in milliseconds (1 to 600000).
    type: int
    default: 2000
'''

    # The options of the modules that send orders.
    CHANGES = r'''
options:
  verify_ms:
    description: How long to wait for a device to announce its new address, in milliseconds.
    type: int
    default: 10000
  log:
    description: Append one JSON line per order sent to this file on the managed host (devipctl C(--log)).
    type: path
'''
