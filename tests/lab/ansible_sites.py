#!/usr/bin/python3
"""Checks the JSON report of an ansible-playbook run (the lab_report stdout callback).

Usage: ansible_sites.py REPORT CLAIM...
  changed:HOST=N    N results of HOST were changed (each loop item counts)
  failures=0        no host failed and none was unreachable
  failures:HOST=N   N tasks of HOST failed
  diff:HOST=B:A     a result of HOST has the diff B -> A (each IP/MASK)
  diffline:HOST=L   a result of HOST has a text diff whose after has the line L
  said:HOST=T       a result's msg of HOST holds T
  outcome:HOST=W    a failed result of HOST has outcome W
Prints what differs and exits 1 when a claim does not hold.

Or: ansible_sites.py --extract PAGE DIR NAME...
  writes to DIR/NAME each code block of the Markdown PAGE whose first line is
  "# NAME", as written; exits 1 when one is missing.
"""

import json
import os
import re
import sys


def results(report, host):
    """Every result of HOST, a loop's items one by one."""
    for play in report['plays']:
        for task in play['tasks']:
            result = task['hosts'].get(host)
            if result is None:
                continue
            yield from result.get('results', [result])


def settings(text):
    ip, mask = text.split('/')
    return {'ip': ip, 'mask': mask}


def holds(report, claim):
    what, value = claim.split('=', 1)
    kind, _, host = what.partition(':')
    stats = report['stats']
    if kind == 'failures' and not host:
        bad = {name: each for name, each in stats.items() if each['failures'] or each['unreachable']}
        messages = ['%s: %s' % (name, result.get('msg')) for name in bad for result in results(report, name)
                    if result.get('failed') or result.get('unreachable')]
        return not bad, 'failed or unreachable: %s %s' % (bad, messages)
    if kind == 'failures':
        return stats[host]['failures'] == int(value), 'stats of %s: %s' % (host, stats[host])
    if kind == 'changed':
        changed = sum(1 for result in results(report, host) if result.get('changed'))
        # The task counts say the same: no changed result, no changed task.
        agree = (changed == 0) == (stats[host]['changed'] == 0)
        return changed == int(value) and agree, '%s changed %d results; stats %s' % (host, changed, stats[host])
    if kind == 'diff':
        before, after = value.split(':')
        diffs = [result.get('diff') for result in results(report, host) if result.get('diff')]
        wanted = {'before': settings(before), 'after': settings(after)}
        return wanted in diffs, '%s diffs: %s' % (host, diffs)
    if kind == 'diffline':
        afters = [result['diff'].get('after') for result in results(report, host)
                  if isinstance(result.get('diff'), dict) and isinstance(result['diff'].get('after'), str)]
        return any(value in after.splitlines() for after in afters), '%s text diffs after: %s' % (host, afters)
    if kind == 'said':
        said = [str(result.get('msg')) for result in results(report, host)]
        return any(value in each for each in said), '%s said %s' % (host, said)
    if kind == 'outcome':
        outcomes = [(result.get('outcome'), result.get('msg')) for result in results(report, host)
                    if result.get('failed')]
        return any(outcome == value for outcome, _ in outcomes), '%s failed with %s' % (host, outcomes)
    raise SystemExit('ansible_sites.py: unknown claim %s' % claim)


def extract(page, directory, names):
    with open(page, encoding='utf-8') as text:
        blocks = re.findall(r'^```[a-z]*\n(.*?)^```$', text.read(), re.MULTILINE | re.DOTALL)
    missing = 0
    for name in names:
        found = [block for block in blocks if block.startswith('# %s\n' % name)]
        if len(found) != 1:
            print('%s: %d code blocks start with "# %s"' % (page, len(found), name))
            missing = 1
            continue
        with open(os.path.join(directory, name), 'w', encoding='utf-8') as written:
            written.write(found[0])
    return missing


def main():
    if sys.argv[1] == '--extract':
        return extract(sys.argv[2], sys.argv[3], sys.argv[4:])
    try:
        with open(sys.argv[1], encoding='utf-8') as report_file:
            report = json.load(report_file)
    except (OSError, ValueError) as error:
        print('no JSON report: %s' % error)
        return 1
    failed = 0
    for claim in sys.argv[2:]:
        ok, why = holds(report, claim)
        if not ok:
            print('%s does not hold: %s' % (claim, why))
            failed = 1
    return failed


if __name__ == '__main__':
    sys.exit(main())
