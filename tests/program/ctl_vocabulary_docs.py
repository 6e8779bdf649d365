#!/usr/bin/python3
"""The pages and the schema that write devipctl's words down by hand, held to
its own table (`devipctl version --json`): the exit statuses of the man page
and docs/devipctl.md, the outcome table of docs/json.md, apply's order of
gravity wherever it is given, and the schema's lists of words.
  ctl_vocabulary_docs.py DEVIPCTL SOURCE_DIR"""

import json
import re
import subprocess
import sys
from pathlib import Path


def section(text, start, end):
    return text[text.index(start):text.index(end, text.index(start))]


def main():
    devipctl, source = sys.argv[1], Path(sys.argv[2])
    record = json.loads(subprocess.run([devipctl, "version", "--json"], capture_output=True, text=True,
                                       timeout=10, check=True).stdout)
    statuses = [entry["status"] for entry in record["exit_statuses"]]
    outcomes = {entry["outcome"]: entry["exit_status"] for entry in record["outcomes"]}
    graded = sorted((entry for entry in record["outcomes"] if entry["gravity"] > 0), key=lambda e: e["gravity"])
    order = ", ".join(str(entry["exit_status"]) for entry in graded)
    order = order[:order.rfind(", ")] + ", then " + order[order.rfind(", ") + 2:]
    man = (source / "man/devipctl.1.scd").read_text()
    guide = (source / "docs/devipctl.md").read_text()
    json_page = (source / "docs/json.md").read_text()
    schema = json.loads((source / "docs/devipctl.schema.json").read_text())["$defs"]
    faults = []

    def expect(what, found, wanted):
        if found != wanted:
            faults.append(f"{what}: {found!r}, devipctl's table: {wanted!r}")

    expect("the man page's EXIT STATUS",
           [int(n) for n in re.findall(r"^\*(\d+)\*$", section(man, "# EXIT STATUS", "# EXAMPLES"), re.M)],
           statuses)
    expect("docs/devipctl.md's exit statuses",
           [int(n) for n in re.findall(r"^\| (\d+) \|", section(guide, "## Exit status", "`apply` exits"), re.M)],
           statuses)
    expect("docs/json.md's outcomes",
           {word: int(status) for word, status in re.findall(r"^\| `(\w+)` \|.*\| (\d+) \|$",
                                                              section(json_page, "## Outcomes", "## device_list"),
                                                              re.M)},
           outcomes)
    for name, text in [("the man page", man), ("docs/devipctl.md", guide), ("docs/json.md", json_page)]:
        said = re.findall(r"gravest (?:class among its rows|row)[:,]?\s+((?:\d+,\s+)+then\s+\d+)", text)
        expect(f"{name}'s order of gravity", sorted(set(re.sub(r"\s+", " ", each) for each in said)), [order])
    expect("the schema's outcome words", schema["outcome"]["enum"], list(outcomes))
    expect("the schema's conflict words", schema["conflicts"]["items"]["enum"],
           [entry["conflict"] for entry in record["conflicts"]])
    expect("the schema's error exit statuses", schema["error"]["properties"]["exit_status"]["enum"],
           [status for status in statuses if status != 0])
    for fault in faults:
        print("ctl_vocabulary_docs:", fault)
    if faults:
        return 1
    print(f"ctl_vocabulary_docs: {len(statuses)} exit statuses, {len(outcomes)} outcomes, the order {order} "
          "and the schema's words agree with devipctl's table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
