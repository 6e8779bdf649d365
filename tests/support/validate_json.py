#!/usr/bin/python3
"""Checks devipctl's JSON records against docs/devipctl.schema.json.

Usage: validate_json.py [--schema SCHEMA] [--types TYPE,...] FILE...

A file is one JSON object (as list --json prints it) or JSON Lines, one
record per line. Prints each failure as FILE:LINE: PATH: MESSAGE and exits 1
on any; a missing or empty file is a failure too, so that a test that was
meant to produce records cannot pass by producing none, and so is a type
named by --types that no record has. Exits 0 when every record holds, 2 on
bad usage or a schema that is itself invalid.
"""

import argparse
import json
import sys
from pathlib import Path

try:
    import jsonschema
except ImportError:
    print("validate_json: python3-jsonschema is missing (scripts/install-deps installs it)", file=sys.stderr)
    sys.exit(2)

DEFAULT_SCHEMA = Path(__file__).resolve().parent.parent.parent / "docs" / "devipctl.schema.json"


def records_of(text):
    """Yields (line number, parsed value or None, error text) for one file's text."""
    try:
        whole = json.loads(text)
    except ValueError:
        whole = None
    if isinstance(whole, dict):
        yield 1, whole, None
        return
    for number, line in enumerate(text.splitlines(), start=1):
        if not line.strip():
            yield number, None, "empty line"
            continue
        try:
            yield number, json.loads(line), None
        except ValueError as error:
            yield number, None, f"not JSON: {error}: {line[:200]}"


def where(error):
    return "$" + "".join(f"[{part}]" if isinstance(part, int) else f".{part}" for part in error.absolute_path)


def check_file(path, validator, types):
    """Returns (records checked, failure lines) for one file; adds the types seen to `types`."""
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        return 0, [f"{path}: cannot read: {error}"]
    failures = []
    count = 0
    for number, record, problem in records_of(text):
        count += 1
        if problem is not None:
            failures.append(f"{path}:{number}: {problem}")
            continue
        if isinstance(record, dict):
            types.add(record.get("type"))
        for error in sorted(validator.iter_errors(record), key=lambda e: list(e.absolute_path)):
            failures.append(f"{path}:{number}: {where(error)}: {error.message}")
    if count == 0:
        failures.append(f"{path}: no record")
    return count, failures


def main():
    parser = argparse.ArgumentParser(description="Checks devipctl's JSON records against the schema.")
    parser.add_argument("--schema", default=str(DEFAULT_SCHEMA), help="the schema (default: %(default)s)")
    parser.add_argument("--types", default="", help="record types that must each appear, comma-separated")
    parser.add_argument("files", nargs="+", metavar="FILE")
    options = parser.parse_args()
    try:
        schema = json.loads(Path(options.schema).read_text(encoding="utf-8"))
        jsonschema.Draft202012Validator.check_schema(schema)
    except (OSError, ValueError, jsonschema.SchemaError) as error:
        print(f"validate_json: {options.schema}: {error}", file=sys.stderr)
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    total = 0
    failures = []
    seen = set()
    for path in options.files:
        count, found = check_file(path, validator, seen)
        total += count
        failures += found
    for kind in filter(None, options.types.split(",")):
        if kind not in seen:
            failures.append(f"no record of type {kind}")
    for failure in failures:
        print(failure)
    if failures:
        print(f"validate_json: {len(failures)} failure(s) in {total} record(s)")
        return 1
    print(f"validate_json: {total} record(s) in {len(options.files)} file(s) match the schema")
    return 0


if __name__ == "__main__":
    sys.exit(main())
