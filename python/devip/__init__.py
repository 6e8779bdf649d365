"""devip: list embedded LAN devices and change their IP settings.

The same engine as devipctl, in-process: every value is checked before
anything is sent, each change is verified in the device's announcements,
and a failure raises an exception of the same class as devipctl's exit
status (or comes back as the result with ``check=False``).

    >>> import devip
    >>> for device in devip.scan(window_ms=1000):
    ...     print(device.uid, device.ip, device.mask, device.interface)
    >>> devip.set_ip("a1b2c3d400000001", "198.18.5.5/16").verified
    True

UIDs are strings of lower-case hex as devipctl prints them (an int is taken
too); addresses are dotted strings; a mask is dotted text or a prefix length,
or part of the address as ``"A.B.C.D/P"``.

The calls release the GIL while they wait on the network, so other threads
run; Ctrl-C stops a scan, a change, an apply or a watch within half a second
(changes already in flight finish first) and raises KeyboardInterrupt.
"""

from __future__ import annotations

import csv
import io
import json
import os
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

from . import _devip

__all__ = [
    "Device", "Change", "PlanResult", "Event",
    "Error", "BadInput", "NotFound", "Refused", "NoAnswer", "NotVerified", "LocalError",
    "scan", "set_ip", "set_root_ip", "dhcp", "apply", "watch",
]

# devipctl's words and numbers (its `version --json` record), so none is written twice.
_VOCABULARY: Dict[str, Any] = json.loads(_devip.VOCABULARY_JSON)
_DEFAULTS: Dict[str, int] = _VOCABULARY["defaults"]
_STATUS: Dict[str, int] = {entry["name"]: entry["status"] for entry in _VOCABULARY["exit_statuses"]}

__version__: str = _VOCABULARY["version"]

VERIFY_MS: int = _DEFAULTS["verify_ms"]
WINDOW_MS: int = _DEFAULTS["list_window_ms"]
VANISH_MS: int = _DEFAULTS["vanish_ms"]
JOBS: int = _DEFAULTS["apply_jobs"]

# devipctl's exit statuses.
_OK, _REFUSED, _USAGE, _NOT_FOUND, _LOCAL, _NOT_VERIFIED, _NO_ANSWER, _STOPPED = (
    _STATUS[name] for name in ("ok", "refused", "bad_input", "not_found", "local", "not_verified", "no_answer",
                               "interrupted"))
_REFUSED_OUTCOME = next(entry["outcome"] for entry in _VOCABULARY["outcomes"] if entry["exit_status"] == _REFUSED)
_MAX_MS: int = _DEFAULTS["max_window_ms"]
_MAX_JOBS: int = _DEFAULTS["apply_max_jobs"]
_PLAN_COLUMNS: Tuple[str, ...] = tuple(_VOCABULARY["plan_columns"])


# --- exceptions ------------------------------------------------------------

class Error(Exception):
    """A devip call failed; the message is devipctl's. ``exit_status`` is devipctl's exit status."""

    exit_status = _REFUSED

    def __init__(self, message: str, change: "Optional[Change]" = None,
                 plan_result: "Optional[PlanResult]" = None) -> None:
        super().__init__(message)
        self.message = message
        #: The change as it ended (set_ip, set_root_ip, dhcp), or None.
        self.change = change
        #: The plan's result (apply), or None.
        self.plan_result = plan_result


class BadInput(Error, ValueError):
    """An address, mask, UID, plan or argument was refused before anything was sent."""

    exit_status = _USAGE


class NotFound(Error):
    """The device was not heard within the window; nothing was sent."""

    exit_status = _NOT_FOUND


class Refused(Error):
    """The device answered a non-zero status. ``status`` is the device's status
    byte (None when unknown), ``result`` the numeric code (10063 + status)."""

    exit_status = _REFUSED

    def __init__(self, message: str, change: "Optional[Change]" = None,
                 plan_result: "Optional[PlanResult]" = None, status: Optional[int] = None,
                 result: int = 0) -> None:
        super().__init__(message, change, plan_result)
        self.status = status
        self.result = result


class NoAnswer(Error, TimeoutError):
    """The order was not delivered, or its reply was lost and the change not seen."""

    exit_status = _NO_ANSWER


class NotVerified(Error):
    """The device confirmed the order but never announced the new settings."""

    exit_status = _NOT_VERIFIED


class LocalError(Error, OSError):
    """This side could not listen or send: no interface, a port held, a log not writable."""

    exit_status = _LOCAL


_ERRORS = {cls.exit_status: cls for cls in (BadInput, NotFound, Refused, NoAnswer, NotVerified, LocalError)}


# --- records ---------------------------------------------------------------

@dataclass(frozen=True)
class Device:
    """One device as announced: its UID, address and mask, the interface that heard
    it with this PC's address and mask there, and its conflicts (duplicate_ip,
    local_address, no_local_subnet)."""

    uid: str
    ip: str
    mask: str
    interface: str
    local_ip: str
    local_mask: str
    conflicts: Tuple[str, ...] = ()


@dataclass(frozen=True)
class Change:
    """How one change ended. ``outcome`` is devipctl's word (done, unchanged, refused,
    no_answer, not_verified, not_found, not_started, local); ``result`` the numeric
    code (0, 10065, 10066...); ``before`` and ``after`` are (ip, mask) pairs; ``record``
    devipctl's change record as a dict."""

    uid: str
    action: str
    ok: bool
    verified: Optional[bool]
    result: int
    outcome: str
    before: Optional[Tuple[str, str]]
    after: Optional[Tuple[str, str]]
    interface: Optional[str]
    elapsed_ms: int
    reason: str = ""
    record: Dict[str, Any] = field(default_factory=dict, compare=False, repr=False)


@dataclass(frozen=True)
class PlanResult:
    """An apply's rows and summary, as devipctl apply --json writes them (dicts),
    with devipctl's exit status; ``ok`` when it is 0."""

    rows: Tuple[Dict[str, Any], ...]
    summary: Dict[str, Any]
    exit_status: int
    dry_run: bool

    @property
    def ok(self) -> bool:
        return self.exit_status == _OK


@dataclass(frozen=True)
class Event:
    """A watch event: ``kind`` is appeared, changed or vanished; ``previous`` the
    (ip, mask) before a change; ``time`` UTC text; ``record`` devipctl's event record."""

    kind: str
    uid: str
    ip: str
    mask: str
    interface: str
    previous: Optional[Tuple[str, str]]
    time: str
    conflicts: Tuple[str, ...] = ()
    record: Dict[str, Any] = field(default_factory=dict, compare=False, repr=False)


# --- argument checks -------------------------------------------------------

def _uid_text(target: Union[str, int]) -> str:
    if isinstance(target, bool):
        raise BadInput(f"target {target!r} is neither a device UID nor an IPv4 address")
    if isinstance(target, int):
        if not 0 <= target < 1 << 64:
            raise BadInput(f"target {target} is no device UID (0 to 2**64-1)")
        return format(target, "016x")
    if not isinstance(target, str):
        raise BadInput(f"target {target!r} is neither a device UID nor an IPv4 address")
    return target


def _mask_text(mask: Union[str, int, None]) -> str:
    if mask is None:
        return ""
    if isinstance(mask, bool) or not isinstance(mask, (str, int)):
        raise BadInput(f"mask {mask!r} is neither a dotted mask nor a prefix length")
    return str(mask)


def _address_words(address: Optional[str], mask: Union[str, int, None]) -> Tuple[str, str]:
    """The address and mask as devipctl's ADDRESS [MASK]: a prefix length joins the address."""
    if address is not None and not isinstance(address, str):
        raise BadInput(f"address {address!r} is not an IPv4 address")
    text = address or ""
    mask_text = _mask_text(mask)
    if mask_text and "." not in mask_text and "/" not in text:
        return f"{text}/{mask_text}", ""
    return text, mask_text


def _window(name: str, value: Optional[int]) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= _MAX_MS:
        raise BadInput(f"{name} must be a whole number of ms from 1 to {_MAX_MS}, not {value!r}")
    return value


def _names(interfaces: Optional[Iterable[str]]) -> List[str]:
    if interfaces is None:
        return []
    if isinstance(interfaces, str):
        return [interfaces]
    names = list(interfaces)
    if not all(isinstance(name, str) for name in names):
        raise BadInput(f"interfaces must be names, not {names!r}")
    return names


def _log_path(log: Union[str, "os.PathLike[str]", None]) -> str:
    return "" if log is None else os.fspath(log)


def _words(messages: Sequence[str]) -> str:
    """devipctl's messages without its name in front, in one string."""
    return "\n".join(line[len("devipctl: "):] if line.startswith("devipctl: ") else line for line in messages)


def _pair(value: Optional[Mapping[str, str]]) -> Optional[Tuple[str, str]]:
    return None if value is None else (value["ip"], value["mask"])


# --- calls -----------------------------------------------------------------

def scan(window_ms: int = WINDOW_MS, until: Optional[int] = None,
         interfaces: Optional[Sequence[str]] = None) -> List[Device]:
    """Listen on every interface (or those named) for ``window_ms`` and return the
    devices heard, one per UID, by interface and address. ``until`` ends the
    listening once that many devices are heard. No device heard: an empty list.
    Raises LocalError when the port cannot be listened on, BadInput for an unknown interface."""
    window = _window("window_ms", window_ms)
    if until is not None and (isinstance(until, bool) or not isinstance(until, int) or not 1 <= until <= 100000):
        raise BadInput(f"until must be a count from 1 to 100000, not {until!r}")
    status, lines, messages = _devip.scan(window, until or 0, _names(interfaces))
    if not lines:
        _raise(status or _LOCAL, _words(messages))
    record = json.loads(lines[0])
    return [Device(d["uid"], d["ip"], d["mask"], d["interface"], d["local_ip"], d["local_mask"],
                   tuple(d["conflicts"])) for d in record["devices"]]


def _raise(exit_status: int, message: str, **extra: Any) -> None:
    if exit_status == _STOPPED:
        raise KeyboardInterrupt
    cls = _ERRORS.get(exit_status, Error)
    raise cls(message, **extra)


def _change(action: str, target: Union[str, int], address: Optional[str], mask: Union[str, int, None],
            verify: bool, verify_ms: Optional[int], window_ms: int, interfaces: Optional[Sequence[str]],
            log: Any, check: bool, force: bool, allow_link_local: bool) -> Change:
    address_text, mask_text = _address_words(address, mask)
    verify_window = _window("verify_ms", VERIFY_MS if verify_ms is None else verify_ms)
    status, lines, messages = _devip.change(
        action, _uid_text(target), address_text, mask_text, bool(verify), verify_window,
        _window("window_ms", window_ms), _names(interfaces), _log_path(log), bool(force), bool(allow_link_local))
    if not lines:  # refused before the engine ran
        _raise(status, _words(messages))
    record = json.loads(lines[0])
    device_status = record.pop("device_status", None)  # the binding's addition to devipctl's record
    change = Change(
        uid=record["uid"], action=record["action"], ok=record["ok"], verified=record["verified"],
        result=record["result"], outcome=record["outcome"], before=_pair(record["before"]),
        after=_pair(record["after"]), interface=record["interface"], elapsed_ms=record["elapsed_ms"],
        reason=record["reason"], record=record)
    if status == _OK or not check:
        return change
    message = _words(messages) or lines[1]
    if status == _REFUSED:
        _raise(status, message, change=change, status=device_status, result=change.result)
    _raise(status, message, change=change)
    raise AssertionError("unreachable")


def set_ip(target: Union[str, int], address: str, mask: Union[str, int, None] = None, *, verify: bool = True,
           verify_ms: Optional[int] = None, interfaces: Optional[Sequence[str]] = None, log: Any = None,
           window_ms: int = WINDOW_MS, check: bool = True, force: bool = False,
           allow_link_local: bool = False) -> Change:
    """Give the device ``target`` (its UID, or the address it announces now) a new IP
    address and mask, and wait up to ``verify_ms`` (10 s) for it to announce them.

    The device is looked for for ``window_ms`` on every interface (or those named);
    ``log`` appends devipctl's order lines to that file, written ahead. Raises
    BadInput (nothing sent), NotFound, Refused, NoAnswer, NotVerified or LocalError,
    or with ``check=False`` returns the Change whatever its outcome."""
    return _change("set_ip", target, address, mask, verify, verify_ms, window_ms, interfaces, log, check,
                   force, allow_link_local)


def set_root_ip(target: Union[str, int], address: str, mask: Union[str, int, None] = None, *,
                verify_ms: Optional[int] = None, interfaces: Optional[Sequence[str]] = None, log: Any = None,
                window_ms: int = WINDOW_MS, check: bool = True, allow_link_local: bool = False) -> Change:
    """Give the device ``target`` a new root IP address and mask (not announced, so
    not verified). Errors as set_ip."""
    return _change("set_root_ip", target, address, mask, False, verify_ms, window_ms, interfaces, log, check,
                   False, allow_link_local)


def dhcp(target: Union[str, int], on: bool, address: Optional[str] = None, mask: Union[str, int, None] = None, *,
         verify: bool = True, verify_ms: Optional[int] = None, interfaces: Optional[Sequence[str]] = None,
         log: Any = None, window_ms: int = WINDOW_MS, check: bool = True, force: bool = False,
         allow_link_local: bool = False) -> Change:
    """Switch the DHCP client of ``target`` on (no address), or off with the static
    ``address`` and mask to use, which is verified as set_ip's. Errors as set_ip."""
    return _change("dhcp_on" if on else "dhcp_off", target, address, mask, verify, verify_ms, window_ms,
                   interfaces, log, check, force, allow_link_local)


def _field(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "on" if value else "off"
    if isinstance(value, int):
        return format(value, "016x")
    return str(value)


def _plan_text(rows: Iterable[Union[Mapping[str, Any], Sequence[Any]]]) -> str:
    """Rows as the CSV plan that devipctl apply reads: line 1 the header, row N on line N + 2."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(_PLAN_COLUMNS)
    for number, row in enumerate(rows):
        if isinstance(row, Mapping):
            unknown = set(row) - set(_PLAN_COLUMNS)
            if unknown:
                raise BadInput(f"row {number}: unknown column(s) {', '.join(sorted(map(str, unknown)))}; "
                               f"a row has {', '.join(_PLAN_COLUMNS)}")
            values = [row.get(column) for column in _PLAN_COLUMNS]
        elif isinstance(row, (tuple, list)):
            if not 2 <= len(row) <= len(_PLAN_COLUMNS):
                raise BadInput(f"row {number}: {len(row)} fields; a row is (uid, ip[, mask, root_ip, root_mask, dhcp])")
            values = list(row) + [None] * (len(_PLAN_COLUMNS) - len(row))
        else:
            raise BadInput(f"row {number}: {row!r} is neither a dict nor a tuple")
        if values[4] not in (None, "") or values[3] not in (None, ""):
            values[3], values[4] = _address_words(values[3], values[4])
        values[1], values[2] = _address_words(values[1], values[2])
        writer.writerow([_field(value) for value in values])
    return text.getvalue()


def apply(plan: Union[str, "os.PathLike[str]", Iterable[Union[Mapping[str, Any], Sequence[Any]]]],
          jobs: int = JOBS, dry_run: bool = False, log: Any = None, *, window_ms: int = WINDOW_MS,
          verify_ms: Optional[int] = None, interfaces: Optional[Sequence[str]] = None, check: bool = True,
          force: bool = False, allow_link_local: bool = False) -> PlanResult:
    """Apply a plan as devipctl apply does: checked as a whole (BadInput, nothing
    sent), one scan, then every row that differs changed, ``jobs`` at once, and
    verified. ``plan`` is the path of a CSV plan or a sequence of rows: dicts with
    uid, ip, mask, root_ip, root_mask, dhcp, or tuples in that order (in messages,
    row N is line N + 2, the header being line 1). ``dry_run`` says what would
    change and sends nothing. Returns a PlanResult; with ``check`` (the default) a
    run that is not wholly ok raises the exception of its exit status, carrying
    the PlanResult as ``plan_result``."""
    if isinstance(jobs, bool) or not isinstance(jobs, int) or not 1 <= jobs <= _MAX_JOBS:
        raise BadInput(f"jobs must be from 1 to {_MAX_JOBS}, not {jobs!r}")
    if isinstance(plan, (str, os.PathLike)):
        path, text = os.fspath(plan), ""
        if path == "-":
            raise BadInput("plan \"-\": give the rows themselves instead of standard input")
    else:
        path, text = "", _plan_text(plan)
    status, lines, messages = _devip.apply(
        path, text, jobs, bool(dry_run), "" if dry_run else _log_path(log), _window("window_ms", window_ms),
        _window("verify_ms", VERIFY_MS if verify_ms is None else verify_ms), _names(interfaces), bool(force),
        bool(allow_link_local))
    if not path:
        messages = ["rows: " + line[3:] if line.startswith("-: ") else line for line in messages]
    records = [json.loads(line) for line in lines]
    if not records or records[-1].get("type") != "summary":
        _raise(status or _LOCAL, _words(messages))
    result = PlanResult(tuple(records[:-1]), records[-1], status, bool(dry_run))
    if status == _OK or not check:
        return result
    summary = result.summary.get("summary", {})
    message = _words(messages) or ", ".join(f"{key} {value}" for key, value in summary.items())
    extra: Dict[str, Any] = {"plan_result": result}
    if status == _REFUSED:
        refused = [row for row in result.rows if row.get("outcome") == _REFUSED_OUTCOME]
        extra.update(result=refused[0]["result"] if refused else 0)
    _raise(status, message, **extra)
    raise AssertionError("unreachable")


def watch(window_ms: int = VANISH_MS, interfaces: Optional[Sequence[str]] = None) -> Iterator[Event]:
    """Listen until the loop is left and yield an Event whenever a device appears,
    announces another address or mask (changed), or has not been heard for
    ``window_ms`` (vanished). Leaving the loop (break, an exception, closing the
    iterator) stops the listening. Raises LocalError when it cannot listen."""
    vanish = _window("window_ms", window_ms)
    names = _names(interfaces)
    return _events(_devip.watch(vanish, names))


def _events(run: Any) -> Iterator[Event]:
    try:
        while True:
            line = run.next_line()
            if line is None:
                break
            record = json.loads(line)
            previous = record.get("previous")
            yield Event(record["event"], record["uid"], record["ip"], record["mask"], record["interface"],
                        None if previous is None else (previous["ip"], previous["mask"]), record["time"],
                        tuple(record["conflicts"]), record)
        status = run.status()
        if status not in (_OK, _STOPPED):
            _raise(status, _words(run.messages()))
    finally:
        run.close()
