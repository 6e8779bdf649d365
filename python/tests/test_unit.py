"""The module without a network: its types, its checks of every argument
(refused with devipctl's own words before anything is listened to or sent)
and the plan rows it hands to the engine."""

import ast
import dataclasses
import inspect
import json
import os
import pydoc
import subprocess

import pytest

import devip

# An interface no host has: a call whose words pass gets as far as choosing
# interfaces and stops there, so nothing listens or sends.
NOWHERE = ["devip-none0"]
DEVIPCTL = os.environ.get("DEVIPCTL", "")


def test_exceptions_are_classed_as_python_expects():
    for cls, also in [(devip.BadInput, ValueError), (devip.NoAnswer, TimeoutError),
                      (devip.LocalError, OSError), (devip.NotFound, devip.Error),
                      (devip.Refused, devip.Error), (devip.NotVerified, devip.Error)]:
        assert issubclass(cls, devip.Error) and issubclass(cls, also)
    refused = devip.Refused("device answered status 3 (10066)", status=3, result=10066)
    assert (refused.status, refused.result, str(refused)) == (3, 10066, "device answered status 3 (10066)")
    assert {cls.exit_status for cls in (devip.Refused, devip.BadInput, devip.NotFound, devip.LocalError,
                                        devip.NotVerified, devip.NoAnswer)} == {1, 2, 3, 4, 5, 6}


def test_records_are_frozen_and_compared_by_value():
    device = devip.Device("a1b2c3d400000001", "198.18.0.11", "255.254.0.0", "eth1", "198.51.100.1",
                          "255.255.255.0", ("no_local_subnet",))
    with pytest.raises(dataclasses.FrozenInstanceError):
        device.ip = "198.18.0.12"  # type: ignore[misc]
    assert device == dataclasses.replace(device)
    assert hash(device) == hash(dataclasses.replace(device))
    assert device != dataclasses.replace(device, mask="255.255.0.0")


@pytest.mark.parametrize("call, words", [
    # target
    (lambda: devip.set_ip("xyz", "198.18.5.5/16", interfaces=NOWHERE), ["set-ip", "xyz", "198.18.5.5/16"]),
    (lambda: devip.set_ip("a1b2c3d4000000011", "198.18.5.5/16", interfaces=NOWHERE),
     ["set-ip", "a1b2c3d4000000011", "198.18.5.5/16"]),
    (lambda: devip.set_ip("198.18.0.300", "198.18.5.5/16", interfaces=NOWHERE),
     ["set-ip", "198.18.0.300", "198.18.5.5/16"]),
    # address and mask
    (lambda: devip.set_ip("a1b2c3d400000001", "198.18.5", "255.255.0.0", interfaces=NOWHERE),
     ["set-ip", "a1b2c3d400000001", "198.18.5", "255.255.0.0"]),
    (lambda: devip.set_ip("a1b2c3d400000001", "198.18.5.5", "255.0.255.0", interfaces=NOWHERE),
     ["set-ip", "a1b2c3d400000001", "198.18.5.5", "255.0.255.0"]),
    (lambda: devip.set_ip("a1b2c3d400000001", "198.18.5.5", 33, interfaces=NOWHERE),
     ["set-ip", "a1b2c3d400000001", "198.18.5.5/33"]),
    (lambda: devip.set_ip("a1b2c3d400000001", "198.18.5.5/16", "255.255.0.0", interfaces=NOWHERE),
     ["set-ip", "a1b2c3d400000001", "198.18.5.5/16", "255.255.0.0"]),
    (lambda: devip.set_ip("a1b2c3d400000001", "198.18.0.0/16", interfaces=NOWHERE),
     ["set-ip", "a1b2c3d400000001", "198.18.0.0/16"]),
    (lambda: devip.set_ip("a1b2c3d400000001", "127.0.0.5/8", interfaces=NOWHERE),
     ["set-ip", "a1b2c3d400000001", "127.0.0.5/8"]),
    (lambda: devip.set_ip("a1b2c3d400000001", "169.254.3.3/16", interfaces=NOWHERE),
     ["set-ip", "a1b2c3d400000001", "169.254.3.3/16"]),
    (lambda: devip.set_root_ip("a1b2c3d400000001", "224.0.0.9", "255.255.255.0", interfaces=NOWHERE),
     ["set-root-ip", "a1b2c3d400000001", "224.0.0.9", "255.255.255.0"]),
    # dhcp
    (lambda: devip.dhcp("a1b2c3d400000001", False, interfaces=NOWHERE), ["dhcp", "a1b2c3d400000001", "off"]),
    (lambda: devip.dhcp("a1b2c3d400000001", True, "198.18.5.5/16", interfaces=NOWHERE),
     ["dhcp", "a1b2c3d400000001", "on", "198.18.5.5/16"]),
])
def test_bad_words_are_refused_with_devipctls_message(call, words):
    with pytest.raises(devip.BadInput) as refused:
        call()
    assert "nothing sent" in str(refused.value)
    assert "devip-none0" not in str(refused.value)  # refused before any interface was chosen
    if DEVIPCTL:
        said = subprocess.run([DEVIPCTL, *words, "--interface", NOWHERE[0]], capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)
        assert said.returncode == 2
        assert said.stderr.strip() == "devipctl: " + str(refused.value)


@pytest.mark.parametrize("call, words", [
    (lambda: devip.set_ip(-1, "198.18.5.5/16"), "no device UID"),
    (lambda: devip.set_ip(1 << 64, "198.18.5.5/16"), "no device UID"),
    (lambda: devip.set_ip(None, "198.18.5.5/16"), "neither a device UID"),  # type: ignore[arg-type]
    (lambda: devip.set_ip("a1b2c3d400000001", "198.18.5.5", 16.0), "neither a dotted mask"),  # type: ignore
    (lambda: devip.set_ip("a1b2c3d400000001", "198.18.5.5/16", window_ms=0), "window_ms"),
    (lambda: devip.set_ip("a1b2c3d400000001", "198.18.5.5/16", verify_ms=600001), "verify_ms"),
    (lambda: devip.scan(window_ms=-5), "window_ms"),
    (lambda: devip.scan(until=0), "until"),
    (lambda: devip.watch(window_ms=True), "window_ms"),  # type: ignore[arg-type]
    (lambda: devip.apply([], jobs=0), "jobs"),
    (lambda: devip.apply([], jobs=257), "jobs"),
])
def test_python_arguments_are_checked(call, words):
    with pytest.raises(devip.BadInput, match=words):
        call()


def test_words_that_pass_reach_the_interfaces_and_stop_there():
    # An int UID and a prefix given as the mask make the words devipctl takes.
    with pytest.raises(devip.BadInput, match="devip-none0"):
        devip.set_ip(0xA1B2C3D400000001, "198.18.5.5", 16, interfaces=NOWHERE)
    with pytest.raises(devip.BadInput, match="devip-none0"):
        devip.dhcp("198.18.0.11", True, interfaces=NOWHERE)
    with pytest.raises(devip.BadInput, match="devip-none0"):
        devip.scan(window_ms=100, interfaces=NOWHERE)
    with pytest.raises(devip.BadInput, match="devip-none0"):
        next(devip.watch(interfaces=NOWHERE))


def test_plan_rows_become_devipctls_plan():
    text = devip._plan_text([
        {"uid": "a1b2c3d400000001", "ip": "198.18.5.5", "mask": "255.255.0.0"},
        ("a1b2c3d400000002", "198.18.5.6/16"),
        (0xA1B2C3D400000003, "198.18.5.7", 16, "198.51.100.200", 24, False),
        {"uid": "a1b2c3d400000004", "ip": "198.18.5.8/16", "dhcp": True, "root_ip": "198.51.100.200/24"},
        ("a1b2c3d400000005", "198.18.5.9", "255.255.0.0", None, None, "on"),
        ("a1b2,c3d4", "198.18.5.10/16"),
    ])
    assert text.splitlines() == [
        "uid,ip,mask,root_ip,root_mask,dhcp",
        "a1b2c3d400000001,198.18.5.5,255.255.0.0,,,",
        "a1b2c3d400000002,198.18.5.6/16,,,,",
        "a1b2c3d400000003,198.18.5.7/16,,198.51.100.200/24,,off",
        "a1b2c3d400000004,198.18.5.8/16,,198.51.100.200/24,,on",
        "a1b2c3d400000005,198.18.5.9,255.255.0.0,,,on",
        '"a1b2,c3d4",198.18.5.10/16,,,,',
    ]


@pytest.mark.parametrize("rows, words", [
    ([("a1b2c3d400000001",)], "row 0: 1 fields"),
    (["a1b2c3d400000001,198.18.5.5/16"], "row 0: .* is neither a dict nor a tuple"),
    ([{"uid": "a1b2c3d400000001", "ip": "198.18.5.5/16", "gateway": "198.18.0.1"}], "unknown column"),
])
def test_rows_of_the_wrong_shape_are_refused(rows, words):
    with pytest.raises(devip.BadInput, match=words):
        devip.apply(rows, interfaces=NOWHERE)


def test_an_interface_that_is_none_says_which_there_are():
    with pytest.raises(devip.Error) as refused:
        devip.scan(window_ms=100, interfaces=NOWHERE)
    # A host with no IPv4 interface at all has none to name (LocalError).
    if isinstance(refused.value, devip.BadInput):
        assert refused.value.advice.startswith("the interfaces are ")
        assert str(refused.value).splitlines() == ['no IPv4 interface named "devip-none0"', refused.value.advice]


def test_plan_text_is_the_plan_and_a_line_without_one_is_a_path(tmp_path):
    with pytest.raises(devip.BadInput) as refused:
        devip.apply("uid,ip,mask\nzz,198.18.5.6/16,\n", interfaces=NOWHERE)
    assert 'rows: line 2: uid "zz" is not 1 to 16 hex digits' in str(refused.value).splitlines()
    with pytest.raises(devip.BadInput, match="cannot read plan .*missing.csv"):
        devip.apply(str(tmp_path / "missing.csv"), interfaces=NOWHERE)


def test_watch_names_how_long_a_device_may_stay_unheard():
    with pytest.raises(devip.BadInput, match="vanish_ms"):
        devip.watch(vanish_ms=0)
    # Its name before 1.4 is still taken, but not beside the new one.
    with pytest.raises(devip.BadInput, match="window_ms"):
        devip.watch(window_ms=0)
    with pytest.raises(TypeError, match="not both"):
        devip.watch(1000, window_ms=2000)


def test_a_plan_row_is_its_record_read_typed():
    record = {"type": "plan_row", "schema": 1, "line": 4, "uid": "a1", "result": 10065, "state": "failed",
              "outcome": "no_answer", "before": {"ip": "198.18.0.11", "mask": "255.254.0.0"},
              "after": {"ip": "198.18.5.5", "mask": "255.255.0.0"}, "interface": "eth1",
              "reason": "set-ip: no answer from the device (10065)", "verified": None, "advice": "check the cable"}
    row = devip.PlanRow(record)
    assert (row.line, row.uid, row.outcome, row.state, row.plan, row.result) == (4, "a1", "no_answer", "failed",
                                                                                None, 10065)
    assert (row.before, row.after, row.interface, row.verified) == (
        ("198.18.0.11", "255.254.0.0"), ("198.18.5.5", "255.255.0.0"), "eth1", None)
    # Still the dict it was before 1.4: indexed, compared and written as JSON as such.
    assert row == record and row["state"] == "failed" and json.loads(json.dumps(row)) == record
    done = devip.PlanRow({"line": 5, "uid": "a2", "state": "applied", "outcome": "done", "before": None})
    assert (done.advice, done.before) == ("", None)
    result = devip.PlanResult(rows=(row, done), summary={}, exit_status=6, dry_run=False)
    assert result.failed == (row,)
    assert devip.Error("x").advice == "" and devip.NoAnswer("x").advice == ""


def test_a_plan_is_checked_as_a_whole_by_the_engine(tmp_path):
    rows = [("a1b2c3d400000001", "198.18.5.5/16"), ("zz", "198.18.5.6/16"),
            ("a1b2c3d400000003", "198.18.5.5/16"), ("a1b2c3d400000004", "198.18.5.7", "255.0.255.0")]
    with pytest.raises(devip.BadInput) as refused:
        devip.apply(rows, interfaces=NOWHERE)
    lines = str(refused.value).splitlines()
    # The interface that is not there (and what to do about it), every error by the plan's line
    # (row N on line N + 2), then the count.
    assert lines[0].startswith("no IPv4 interface")
    rows_said = [line for line in lines if line.startswith("rows: ")]
    assert [line.split(":")[1].strip() for line in rows_said] == ["line 3", "line 4", "line 5"]
    assert lines[-len(rows_said) - 1:-1] == rows_said
    assert lines[-1] == "3 error(s) in the plan; nothing sent"
    # The same rows from a file: the file's name in the messages, the same lines.
    plan = tmp_path / "plan.csv"
    plan.write_text(devip._plan_text(rows))
    with pytest.raises(devip.BadInput) as from_file:
        devip.apply(plan, interfaces=NOWHERE)
    assert str(from_file.value) == str(refused.value).replace("rows: ", f"{plan}: ")
    with pytest.raises(devip.BadInput, match="cannot read plan"):
        devip.apply(tmp_path / "missing.csv", interfaces=NOWHERE)


def test_a_valid_plan_goes_on_to_the_interfaces():
    with pytest.raises(devip.BadInput, match="devip-none0"):
        devip.apply([("a1b2c3d400000001", "198.18.5.5/16")], interfaces=NOWHERE)
    # DHCP on may go without an address (DHCP gives it); nothing else may.
    dhcp_row = {"uid": "a1b2c3d400000002", "dhcp": True, "root_ip": "198.51.100.200/24"}
    with pytest.raises(devip.BadInput, match="devip-none0"):
        devip.apply([dhcp_row], interfaces=NOWHERE)
    with pytest.raises(devip.BadInput, match="line 2: no ip"):
        devip.apply([dict(dhcp_row, dhcp=False)], interfaces=NOWHERE)


def test_help_shows_the_docstrings():
    for name in devip.__all__:
        assert getattr(devip, name).__doc__, name
    page = pydoc.render_doc(devip.set_ip, renderer=pydoc.plaintext)
    assert "verify_ms" in page and "NotFound" in page


def _stub_signatures():
    """The binding's stubs: {name: parameter names} for functions and methods ("Class.method")."""
    tree = ast.parse(open(os.path.join(os.path.dirname(devip.__file__), "_devip.pyi")).read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = [arg.arg for arg in node.args.args]
        elif isinstance(node, ast.ClassDef):
            found[node.name] = None
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                    found[f"{node.name}.{item.name}"] = [arg.arg for arg in item.args.args]
        elif isinstance(node, ast.AnnAssign):
            found[node.target.id] = None
    return found


def _bound_parameters(function):
    """A bound function's parameter names, from the signature pybind11 puts first in its docstring."""
    first = function.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(") ->")]
    return [part.split(":")[0].strip() for part in inside.split(", ") if part]


def test_the_binding_has_what_its_stubs_say():
    stubs = _stub_signatures()
    module = devip._devip
    assert {name for name in dir(module) if not name.startswith("__")} == {
        name for name in stubs if "." not in name}
    for name, parameters in stubs.items():
        if parameters is not None:
            owner, _, method = name.rpartition(".")
            value = getattr(getattr(module, owner), method) if owner else getattr(module, method)
            assert _bound_parameters(value) == parameters, name
    assert "Watch.next" in stubs and "Refused.__init__" in stubs and "change" in stubs  # the parse found them


def test_the_pure_python_layer_is_its_own_stub():
    here = os.path.dirname(devip.__file__)
    assert not os.path.exists(os.path.join(here, "__init__.pyi"))
    assert os.path.exists(os.path.join(here, "py.typed"))
    for name in ("scan", "set_ip", "set_root_ip", "dhcp", "apply", "watch"):
        signature = inspect.signature(getattr(devip, name))
        assert signature.return_annotation is not inspect.Signature.empty, name
        assert all(p.annotation is not inspect.Parameter.empty for p in signature.parameters.values()), name


@pytest.mark.parametrize("state", [1, 0, None, "yes", "ON", b"on", 2.0])
def test_a_dhcp_state_is_a_bool_or_on_or_off(state):
    with pytest.raises(TypeError, match="DHCP state"):
        devip.dhcp("a1b2c3d400000001", state, interfaces=NOWHERE)


def test_dhcp_off_in_words_switches_it_off():
    # Off needs the static address (refused before any interface); on goes on to the interfaces.
    for off in (False, "off"):
        with pytest.raises(devip.BadInput) as refused:
            devip.dhcp("a1b2c3d400000001", off, interfaces=NOWHERE)
        assert "devip-none0" not in str(refused.value), off
    for on in (True, "on"):
        with pytest.raises(devip.BadInput, match="devip-none0"):
            devip.dhcp("a1b2c3d400000001", on, interfaces=NOWHERE)


@pytest.mark.parametrize("call", [
    lambda: devip.set_ip("a1b2c3d400000001", "198.18.5.5/16", log="orders\x00.jsonl", interfaces=NOWHERE),
    lambda: devip.apply([("a1b2c3d400000001", "198.18.5.5/16")], log="orders\x00.jsonl", interfaces=NOWHERE),
    lambda: devip.apply("plan\x00.csv", interfaces=NOWHERE),
    lambda: devip.scan(window_ms=100, interfaces=["devip-none0\x00eth0"]),
])
def test_a_nul_in_a_path_or_name_is_refused(call, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(devip.BadInput, match="NUL") as refused:
        call()
    assert refused.value.reason == str(refused.value)
    assert os.listdir(tmp_path) == []  # nothing written to the path cut at the NUL


def test_a_name_that_is_not_utf8_is_carried_as_devipctl_carries_it():
    # A name read from the system (os.fsdecode's surrogates) reaches the engine as its bytes, and comes back
    # in the message with U+FFFD in place of the byte, as devipctl's JSON has it.
    with pytest.raises(devip.BadInput) as refused:
        devip.scan(window_ms=100, interfaces=[os.fsdecode(b"devip-\xff0")])
    assert "devip-\ufffd0" in str(refused.value)


def test_the_exceptions_carry_what_is_known():
    assert devip.NotFound("not heard", uid="a1b2c3d400000001").uid == "a1b2c3d400000001"
    assert devip.NotFound("not heard").uid is None
    assert devip.BadInput("bad mask").reason == "bad mask"
    error = devip.LocalError("port held")
    assert (error.message, error.change, error.plan_result, error.exit_status) == ("port held", None, None, 4)
    assert devip.Error.__module__ == "devip" and devip.Refused.__name__ == "Refused"


@pytest.mark.skipif(not DEVIPCTL, reason="needs the built devipctl (DEVIPCTL, which CTest sets)")
def test_the_words_and_defaults_are_devipctls():
    said = subprocess.run([DEVIPCTL, "version", "--json"], capture_output=True, text=True, timeout=30,
                          stdin=subprocess.DEVNULL)
    assert said.returncode == 0, said.stderr
    record = json.loads(said.stdout)
    assert json.loads(devip._devip.VOCABULARY_JSON) == devip._devip.VOCABULARY == record  # the program's table

    version = subprocess.run([DEVIPCTL, "--version"], capture_output=True, text=True, timeout=30,
                             stdin=subprocess.DEVNULL)
    assert version.stdout.strip() == f"devipctl {devip.__version__}" == f"devipctl {record['version']}"

    status = {entry["name"]: entry["status"] for entry in record["exit_statuses"]}
    classes = {"refused": devip.Refused, "bad_input": devip.BadInput, "not_found": devip.NotFound,
               "local": devip.LocalError, "not_verified": devip.NotVerified, "no_answer": devip.NoAnswer}
    assert {name: cls.exit_status for name, cls in classes.items()} == {name: status[name] for name in classes}
    assert set(status) == set(classes) | {"ok", "interrupted"}
    # An outcome's exit status raises the class of that status's name (a stop: KeyboardInterrupt).
    for entry in record["outcomes"]:
        if entry["exit_status"] == status["interrupted"]:
            with pytest.raises(KeyboardInterrupt):
                devip._devip.raise_status(entry["exit_status"], entry["meaning"])
        elif entry["exit_status"] != status["ok"]:
            with pytest.raises(classes[entry["outcome"]]):
                devip._devip.raise_status(entry["exit_status"], entry["meaning"])

    defaults = record["defaults"]
    assert (devip.WINDOW_MS, devip.VERIFY_MS, devip.VANISH_MS, devip.JOBS) == (
        defaults["list_window_ms"], defaults["verify_ms"], defaults["vanish_ms"], defaults["apply_jobs"])
    signature = inspect.signature
    assert signature(devip.apply).parameters["jobs"].default == defaults["apply_jobs"]
    assert signature(devip.scan).parameters["window_ms"].default == defaults["list_window_ms"]
    assert signature(devip.watch).parameters["vanish_ms"].default == defaults["vanish_ms"]
    # Every failure's words of what to do next reach Python from the same record.
    assert all(bool(entry["advice"]) == (entry["exit_status"] != status["ok"]) for entry in record["outcomes"])
    for limit, call in [(defaults["apply_max_jobs"], lambda n: devip.apply([], jobs=n, dry_run=True)),
                        (defaults["max_window_ms"], lambda n: devip.scan(window_ms=n))]:
        with pytest.raises(devip.BadInput, match=f"from 1 to {limit}"):
            call(limit + 1)
    assert devip._plan_text([]) == ",".join(record["plan_columns"]) + "\n"
