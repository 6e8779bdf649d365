# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

"""Makes the collection importable as ansible_collections.devip.provisioning
when pytest runs from the source tree (ansible-test units does that itself)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import atexit
import os
import shutil
import sys
import tempfile

try:
    import ansible_collections.devip.provisioning.plugins.module_utils.devipctl  # noqa: F401 pylint: disable=unused-import
except ImportError:
    ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
    PLACE = tempfile.mkdtemp(prefix='devip-collection-')
    atexit.register(shutil.rmtree, PLACE, True)
    os.makedirs(os.path.join(PLACE, 'ansible_collections', 'devip'))
    os.symlink(ROOT, os.path.join(PLACE, 'ansible_collections', 'devip', 'provisioning'))
    sys.path.insert(0, PLACE)
