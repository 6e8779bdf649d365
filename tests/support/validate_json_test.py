#!/usr/bin/python3
"""The schema and its validator reject what devipctl must never print.

json_records.jsonl holds one good record of each type and variant. The
validator must pass them, and fail each record made from them by dropping
any key at any depth, adding a key to any object, or one of the wrong values
below; each broken record is its own line, and each line must be reported.
The examples in docs/json.md must hold too, one of each type.
"""

import copy
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
DOCS = HERE.parent.parent / "docs"
VALIDATOR = HERE / "validate_json.py"
FIXTURE = HERE / "json_records.jsonl"


def put(*path, **values):
    """Sets `values` in the object at `path` of the record."""
    return lambda record: at(record, path).update(values)


def drop(*keys):
    return lambda record: [record.pop(key) for key in keys]


def both(*changes):
    return lambda record: [change(record) for change in changes]


def previous_against_event(record):
    changed = record["event"] == "changed"
    record["previous"] = None if changed else {"ip": "198.18.0.1", "mask": "255.254.0.0", "interface": "eth1"}


def unexpected_against_line(record):
    if record["state"] == "unexpected":
        record["line"] = 3
    else:
        record["state"] = "unexpected"


def missing_against_heard(record):
    if record["state"] == "missing":
        record.update(heard={"ip": "198.18.0.1", "mask": "255.254.0.0"}, interface="eth1")
    else:
        record["state"] = "missing"


# (type, a key the record must have or None, a change, what it breaks): wrong
# values in records that keep every key.
WRONG_VALUES = [
    ("device_list", None, put("devices", 0, uid="FEDCBA9876543210"), "upper-case uid"),
    ("device_list", None, put("devices", 0, uid="12345678901234567"), "uid of 17 digits"),
    ("device_list", None, put("interfaces", 0, address="198.51.100.256"), "address over 255"),
    ("device_list", None, put(elapsed_ms=-1), "negative duration"),
    ("device_list", None, put("devices", 0, conflicts=["duplicate-ip"]), "conflict word with -"),
    ("device_list", None, put("devices", 1, conflicts=["no_local_subnet", "no_local_subnet"]), "a conflict twice"),
    ("change", None, put(schema=2), "another schema"),
    ("version", None, put("outcomes", 2, outcome="failed"), "unknown outcome word"),
    ("version", None, put("conflicts", 0, conflict="duplicate-ip"), "conflict word with -"),
    ("version", None, put("defaults", apply_jobs="8"), "a default as text"),
    ("keep", "before", put(event="drifted"), "unknown keep event"),
    ("keep", "before", put(outcome="failed"), "unknown keep outcome"),
    ("keep", "before", put(retry_ms=-1), "negative back-off"),
    ("change", None, put(type="changes"), "unknown type"),
    ("change", None, put(outcome="failed"), "unknown outcome"),
    ("change", None, put(action="set_ip"), "action in another spelling"),
    ("change", None, put(result=5), "result code out of range"),
    ("change", None, put(result="0"), "result as text"),
    ("change", None, lambda record: record.update(ok=not record["ok"]), "ok against the outcome"),
    ("change", None, put(verified="yes"), "verified as a word"),
    ("change", None, put(before={"ip": "198.18.0.1"}), "before without its mask"),
    ("change", "root_ip", both(put(action="set-ip"), drop("root_mask")), "root_ip without root_mask"),
    ("plan_row", "plan", put(plan="not_found"), "plan word with _"),
    ("plan_row", "plan", put(result=0), "a result in a dry run"),
    ("plan_row", "state", put(state="done"), "outcome word as state"),
    ("plan_row", "state", put(dhcp=True), "dhcp as a boolean"),
    ("plan_row", "state", put(after=None, dhcp="off"), "after null without dhcp on"),
    ("plan_row", "plan", put(after=None, dhcp=None), "after null in a dry run without dhcp on"),
    ("summary", "plan", put(dry_run=False), "counts of a plan, not a dry run"),
    ("summary", "summary", put("summary", interrupted=0), "interrupted as a number"),
    ("event", None, put(event="moved"), "unknown event"),
    ("event", None, put(time="2024-05-01T12:00:00.412"), "time without Z"),
    ("event", None, put(time="2024-05-01 12:00:00Z"), "time without T and ms"),
    ("event", None, previous_against_event, "previous against the event"),
    ("order", None, put(action="dhcp_on"), "unknown action"),
    ("order", "root_ip", drop("root_ip", "root_mask"), "set-root-ip without root"),
    ("order", None, put(phase="sending"), "a done line in the sending phase"),
    ("order", None, put(order_id="17"), "order id without its run"),
    ("order_sending", None, put(result=0), "a result before the order went out"),
    ("change", None, put(log_failed=None), "log_failed null"),
    ("doctor", None, put("checks", 0, status="pass"), "status in lower case"),
    ("doctor", None, put(ok="false"), "ok as text"),
    ("error", None, put(exit_status=0), "an error that exits 0"),
    ("diff_row", None, put(state="match"), "unknown diff state"),
    ("diff_row", None, unexpected_against_line, "unexpected against a plan row"),
    ("diff_row", None, missing_against_heard, "missing against heard"),
    ("diff_summary", None, put(differs=-1), "negative count"),
]


def objects(value, path=()):
    """Yields (path, object) for every JSON object in `value`, itself included."""
    if isinstance(value, dict):
        yield path, value
        for key, inner in value.items():
            yield from objects(inner, path + (key,))
    elif isinstance(value, list):
        for index, inner in enumerate(value):
            yield from objects(inner, path + (index,))


def at(record, path):
    for part in path:
        record = record[part]
    return record


def broken_records(good):
    """Yields (what, record) for every broken record made from the good ones."""
    for number, record in enumerate(good, start=1):
        for path, found in objects(record):
            where = "/".join(str(part) for part in path) or "top"
            for key in found:
                broken = copy.deepcopy(record)
                del at(broken, path)[key]
                yield f"record {number}: {where} without {key}", broken
            broken = copy.deepcopy(record)
            at(broken, path)["not_in_the_schema"] = 1  # no record has this key (diff_summary has "unexpected")
            yield f"record {number}: {where} with an unknown key", broken
    for kind, key, change, what in WRONG_VALUES:
        matching = [r for r in good if r["type"] == kind and (key is None or key in r)]
        assert matching, f"no record in the fixture for: {what}"
        for record in matching:
            broken = copy.deepcopy(record)
            change(broken)
            yield f"{kind}: {what}", broken


def validate(*paths):
    return subprocess.run([sys.executable, str(VALIDATOR), *map(str, paths)], capture_output=True, text=True,
                          timeout=60)


def main():
    failures = []
    good = [json.loads(line) for line in FIXTURE.read_text(encoding="utf-8").splitlines()]
    kinds = {record["type"] for record in good}
    schema = json.loads((DOCS / "devipctl.schema.json").read_text(encoding="utf-8"))
    all_types = schema["properties"]["type"]["enum"]
    if kinds != set(all_types):
        failures.append(f"the fixture's types {sorted(kinds)} are not the schema's")

    run = validate(FIXTURE)
    if run.returncode != 0:
        failures.append(f"good records rejected:\n{run.stdout}{run.stderr}")
    run = validate("--types", "order,event,doctor", FIXTURE)
    if run.returncode != 0:
        failures.append(f"types present, yet rejected:\n{run.stdout}{run.stderr}")
    run = validate("--types", "order,unheard", FIXTURE)
    if run.returncode != 1 or "no record of type unheard" not in run.stdout:
        failures.append(f"a type without a record: exit {run.returncode}, expected 1:\n{run.stdout}{run.stderr}")

    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        examples = folder / "examples.jsonl"
        shown = re.findall(r"```json\n(.*?)```", (DOCS / "json.md").read_text(encoding="utf-8"), re.S)
        examples.write_text("".join(shown), encoding="utf-8")
        run = validate("--types", ",".join(all_types), examples)
        if run.returncode != 0:
            failures.append(f"docs/json.md's examples:\n{run.stdout}{run.stderr}")

        # list --json and doctor --json as one object, whatever its layout.
        pretty = folder / "pretty.json"
        pretty.write_text(json.dumps(good[0], indent=2) + "\n", encoding="utf-8")
        run = validate(pretty)
        if run.returncode != 0:
            failures.append(f"a pretty-printed record rejected:\n{run.stdout}{run.stderr}")

        empty = folder / "empty.jsonl"
        empty.write_text("", encoding="utf-8")
        for path, what in ((empty, "an empty file"), (folder / "missing.jsonl", "a missing file")):
            run = validate(path)
            if run.returncode != 1 or str(path) not in run.stdout:
                failures.append(f"{what}: exit {run.returncode}, expected 1 naming it: {run.stdout}{run.stderr}")

        cases = list(broken_records(good))
        broken = folder / "broken.jsonl"
        broken.write_text("".join(json.dumps(record) + "\n" for _, record in cases), encoding="utf-8")
        # A good record, text and a blank line among the bad: each is reported by its own line.
        mixed = folder / "mixed.jsonl"
        mixed.write_text(json.dumps(good[1]) + "\nchanged a1 198.18.0.1\n\n" + json.dumps(good[2]) + "\n",
                         encoding="utf-8")
        run = validate(broken, mixed)
        if run.returncode != 1:
            failures.append(f"broken records: exit {run.returncode}, expected 1:\n{run.stderr}")
        reported = {int(n) for n in re.findall(rf"^{re.escape(str(broken))}:(\d+): ", run.stdout, re.M)}
        for number, (what, _) in enumerate(cases, start=1):
            if number not in reported:
                failures.append(f"not rejected: {what}")
        mixed_lines = {int(n) for n in re.findall(rf"^{re.escape(str(mixed))}:(\d+): ", run.stdout, re.M)}
        if mixed_lines != {2, 3}:
            failures.append(f"mixed file: lines {sorted(mixed_lines)} reported, expected 2 and 3:\n{run.stdout}")

    for failure in failures:
        print(failure)
    print(f"json_schema_rejects: {len(cases)} broken records, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
