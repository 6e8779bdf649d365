#!/usr/bin/python3
"""ansible-test with Debian's linters instead of its pinned requirements from PyPI.

Usage: sanity_offline.py VENVS ANSIBLE-TEST-ARGUMENTS...

ansible-test gives each sanity test a virtual environment of its own and
pip-installs the test's pinned requirements there, which an offline machine
cannot. Here every test gets one of two environments made under VENVS
without pip: the module import test an empty one (a module may import the
standard library and ansible only), every other test one that sees Debian's
packages (pylint, pycodestyle, yamllint, voluptuous, PyYAML, Jinja2).
"""

import os
import subprocess
import sys

from ansible_test._internal import main as ansible_test_main  # pylint: disable=import-error
from ansible_test._internal.commands import sanity  # pylint: disable=import-error
from ansible_test._internal.host_configs import VirtualPythonConfig  # pylint: disable=import-error


def environment(root, system_site_packages):
    path = os.path.join(root, 'system' if system_site_packages else 'bare')
    python = os.path.join(path, 'bin', 'python')
    if not os.path.exists(python):
        words = ['/usr/bin/python3', '-m', 'venv', '--without-pip']
        if system_site_packages:
            words.append('--system-site-packages')
        subprocess.run(words + [path], check=True)
        # What ansible-test records of an environment's PyYAML: with libyaml (true), or none (null).
        with open(os.path.join(path, 'meta.yaml.json'), 'w', encoding='utf-8') as meta:
            meta.write('true' if system_site_packages else 'null')
    return python


def offline_virtualenv(root):
    def create(args, python, name, coverage=False, minimize=False):  # pylint: disable=unused-argument
        path = environment(root, name != 'import.module')
        return VirtualPythonConfig(version=python.version, path=path)
    return create


def main():
    root = os.path.abspath(sys.argv[1])
    create = offline_virtualenv(root)
    sanity.create_sanity_virtualenv = create
    # The import test took the function by name when it was loaded.
    for name, module in list(sys.modules.items()):
        if name.startswith('ansible_test._internal.commands.sanity.') and hasattr(module, 'create_sanity_virtualenv'):
            module.create_sanity_virtualenv = create
    ansible_test_main(['ansible-test'] + sys.argv[2:])


if __name__ == '__main__':
    main()
