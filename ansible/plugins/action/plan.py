# -*- coding: utf-8 -*-
# Copyright (c) 2026 The devip authors
# MIT License (see LICENSE)

"""devip.provisioning.plan with its src on the controller: the file is read
here and goes to the module as its content, as copy and template read theirs."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.errors import AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = dict(self._task.args)
        if args.get('src') is not None and not boolean(args.get('remote_src', False), strict=False):
            given = [name for name in ('rows', 'content') if args.get(name) is not None]
            if given:
                raise AnsibleActionFail('parameters are mutually exclusive: src|%s' % '|'.join(given))
            # Messages name the file as the operator gave it, not "plan line N" of text from nowhere.
            named = args.pop('src')
            try:
                path = self._find_needle('files', named)
                with open(path, 'rb') as plan:
                    args['content'] = to_text(plan.read(), errors='strict')
            except (AnsibleError, OSError) as error:
                raise AnsibleActionFail('src: %s' % to_text(error))
            except UnicodeError as error:
                raise AnsibleActionFail('src: %s is not UTF-8 text: %s' % (named, to_text(error)))
            args['content_name'] = named
            args.pop('remote_src', None)
        result.update(self._execute_module(module_name='devip.provisioning.plan', module_args=args,
                                           task_vars=task_vars))
        return result
