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
(changes already in flight finish first, their verification included) and
raises KeyboardInterrupt; a second Ctrl-C ends the verifications under way at
once, as devipctl's second signal does.
"""

from __future__ import annotations

import csv
import io
import os
from dataclasses import dataclass, field
from typing import (Any, Dict, Generic, Iterable, Iterator, List, Literal, Mapping, Optional, Sequence, Tuple, TypeVar,
                    Union)

from . import _devip

__all__ = [
    "Device", "Change", "PlanRow", "PlanResult", "Event",
    "Error", "BadInput", "NotFound", "Refused", "NoAnswer", "NotVerified", "LocalError",
    "scan", "set_ip", "set_root_ip", "dhcp", "apply", "watch",
]

# devipctl's words and numbers (its `version --json` record), so none is written twice.
_VOCABULARY: Dict[str, Any] = _devip.VOCABULARY
_DEFAULTS: Dict[str, int] = _VOCABULARY["defaults"]
_STATUS: Dict[str, int] = {entry["name"]: entry["status"] for entry in _VOCABULARY["exit_statuses"]}

__version__: str = _VOCABULARY["version"]

VERIFY_MS: int = _DEFAULTS["verify_ms"]
WINDOW_MS: int = _DEFAULTS["list_window_ms"]
VANISH_MS: int = _DEFAULTS["vanish_ms"]
JOBS: int = _DEFAULTS["apply_jobs"]

_OK: int = _STATUS["ok"]
_MAX_MS: int = _DEFAULTS["max_window_ms"]
_MAX_JOBS: int = _DEFAULTS["apply_max_jobs"]
_PLAN_COLUMNS: Tuple[str, ...] = tuple(_VOCABULARY["plan_columns"])


# --- exceptions ------------------------------------------------------------
# Made by the binding, which raises them with what the run knows: Error (and
# its ``message``, ``change``, ``plan_result``), BadInput (``reason``),
# NotFound (``uid``), Refused (``status``, ``result``), NoAnswer, NotVerified
# and LocalError, each with devipctl's ``exit_status``.

Error = _devip.Error
BadInput = _devip.BadInput
NotFound = _devip.NotFound
Refused = _devip.Refused
NoAnswer = _devip.NoAnswer
NotVerified = _devip.NotVerified
LocalError = _devip.LocalError


# --- records ---------------------------------------------------------------

@dataclass(frozen=True)
class Device:
    """One device as announced: its UID, address and mask, the interface that heard
    it with this PC's address and mask there, and its conflicts (the words
    that devipctl version --json lists)."""

    uid: str
    ip: str
    mask: str
    interface: str
    local_ip: str
    local_mask: str
    conflicts: Tuple[str, ...] = ()


@dataclass(frozen=True)
class Change:
    """How one change ended. ``outcome`` is devipctl's word (done, unchanged, refused... as
    devipctl version --json lists them); ``result`` the numeric
    code (0, 10065, 10066...); ``before`` and ``after`` are (ip, mask) pairs; ``record``
    devipctl's change record as a dict; ``advice`` what to do next after a failure
    ("" otherwise)."""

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
    advice: str = ""


_Value = TypeVar("_Value")


class _RecordKey(Generic[_Value]):
    """An attribute of a PlanRow that reads one key of its record."""

    def __init__(self, key: str, default: Any = None) -> None:
        self.key, self.default = key, default

    def read(self, value: Any) -> _Value:
        return value  # type: ignore[no-any-return]

    def __get__(self, row: Optional[Dict[str, Any]], owner: Optional[type] = None) -> _Value:
        if row is None:
            return self  # type: ignore[return-value]  # the class's own attribute, for help()
        return self.read(row.get(self.key, self.default))


class _RecordPair(_RecordKey[Optional[Tuple[str, str]]]):
    """An (ip, mask) pair of a PlanRow's record, or None."""

    def read(self, value: Any) -> Optional[Tuple[str, str]]:
        return None if value is None else (value["ip"], value["mask"])


class PlanRow(Dict[str, Any]):
    """One row of an apply as it ended, or its plan with ``dry_run``: devipctl's
    plan_row record, a dict as the rows of devip 1.3 were, read typed through its
    attributes: ``line``, ``uid``, ``outcome`` and ``state`` (devipctl's words; None
    in a dry run), ``plan`` (change, unchanged or not-found; None after a run),
    ``result``, ``before`` and ``after`` as (ip, mask) pairs (``after`` None for a
    row that DHCP gives its address), ``interface``,
    ``reason``, ``verified``, and ``advice``, what to do next after a failure
    ("" otherwise)."""

    line = _RecordKey[int]("line")
    uid = _RecordKey[str]("uid")
    outcome = _RecordKey[Optional[str]]("outcome")
    state = _RecordKey[Optional[str]]("state")
    plan = _RecordKey[Optional[str]]("plan")
    result = _RecordKey[Optional[int]]("result")
    before = _RecordPair("before")
    after = _RecordPair("after")
    interface = _RecordKey[Optional[str]]("interface")
    reason = _RecordKey[Optional[str]]("reason")
    verified = _RecordKey[Optional[bool]]("verified")
    advice = _RecordKey[str]("advice", "")


@dataclass(frozen=True)
class PlanResult:
    """An apply's rows (PlanRow) and summary (devipctl apply --json's last record, a
    dict), with devipctl's exit status; ``ok`` when it is 0. ``failed`` are the rows
    that did not end well (failed or not found)."""

    rows: Tuple[PlanRow, ...]
    summary: Dict[str, Any]
    exit_status: int
    dry_run: bool

    @property
    def ok(self) -> bool:
        return self.exit_status == _OK

    @property
    def failed(self) -> Tuple[PlanRow, ...]:
        return tuple(row for row in self.rows if row.advice)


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


_devip.use_records(Device, Change, PlanResult, Event, PlanRow)

# --- argument checks -------------------------------------------------------

_Target = Union[str, int]
_Mask = Union[str, int, None]
_Log = Union[str, "os.PathLike[str]", bytes, None]
_Row = Union[Mapping[str, Any], Sequence[Any]]
_Interfaces = Optional[Union[str, Iterable[str]]]
_DhcpState = Union[bool, Literal["on", "off"]]


def _uid_text(target: _Target) -> str:
    if isinstance(target, bool):
        raise BadInput(f"target {target!r} is neither a device UID nor an IPv4 address")
    if isinstance(target, int):
        if not 0 <= target < 1 << 64:
            raise BadInput(f"target {target} is no device UID (0 to 2**64-1)")
        return format(target, "016x")
    if not isinstance(target, str):
        raise BadInput(f"target {target!r} is neither a device UID nor an IPv4 address")
    return target


def _mask_text(mask: _Mask) -> str:
    if mask is None:
        return ""
    if isinstance(mask, bool) or not isinstance(mask, (str, int)):
        raise BadInput(f"mask {mask!r} is neither a dotted mask nor a prefix length")
    return str(mask)


def _address_words(address: Optional[str], mask: _Mask) -> Tuple[str, str]:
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


def _names(interfaces: _Interfaces) -> List[bytes]:
    """Interface names as the system's bytes (a name read from the system may not be UTF-8)."""
    if interfaces is None:
        return []
    names = [interfaces] if isinstance(interfaces, str) else list(interfaces)
    if not all(isinstance(name, str) for name in names):
        raise BadInput(f"interfaces must be names, not {names!r}")
    return [os.fsencode(name) for name in names]


def _path(path: _Log) -> bytes:
    """A path as the system's bytes; the binding refuses one with a NUL."""
    return b"" if path is None else os.fsencode(path)


def _dhcp_action(on: _DhcpState) -> str:
    if on is True or on == "on":
        return "dhcp_on"
    if on is False or on == "off":
        return "dhcp_off"
    raise TypeError(f"the DHCP state is True, False, \"on\" or \"off\", not {on!r}")


# --- calls -----------------------------------------------------------------

def scan(window_ms: int = WINDOW_MS, until: Optional[int] = None, interfaces: _Interfaces = None) -> List[Device]:
    """Listen on every interface (or those named) for ``window_ms`` and return the
    devices heard, one per UID, by interface and address. ``until`` ends the
    listening once that many devices are heard. No device heard: an empty list.
    Raises LocalError when the port cannot be listened on, BadInput for an unknown interface."""
    window = _window("window_ms", window_ms)
    if until is not None and (isinstance(until, bool) or not isinstance(until, int) or not 1 <= until <= 100000):
        raise BadInput(f"until must be a count from 1 to 100000, not {until!r}")
    devices: List[Device] = _devip.scan(window, until or 0, _names(interfaces))
    return devices


def _change(action: str, target: _Target, address: Optional[str], mask: _Mask, verify: bool,
            verify_ms: Optional[int], window_ms: int, interfaces: _Interfaces, log: _Log, check: bool,
            force: bool, allow_link_local: bool) -> Change:
    address_text, mask_text = _address_words(address, mask)
    verify_window = _window("verify_ms", VERIFY_MS if verify_ms is None else verify_ms)
    change: Change = _devip.change(
        action, _uid_text(target), address_text, mask_text, bool(verify), verify_window,
        _window("window_ms", window_ms), _names(interfaces), _path(log), bool(check), bool(force),
        bool(allow_link_local))
    return change


def set_ip(target: _Target, address: str, mask: _Mask = None, *, verify: bool = True,
           verify_ms: Optional[int] = None, interfaces: _Interfaces = None, log: _Log = None,
           window_ms: int = WINDOW_MS, check: bool = True, force: bool = False,
           allow_link_local: bool = False) -> Change:
    """Give the device ``target`` (its UID, or the address it announces now) a new IP
    address and mask, and wait up to ``verify_ms`` (10 s) for it to announce them.

    The device is looked for for ``window_ms`` on every interface (or those named);
    ``log`` appends devipctl's order lines to that file, written ahead. Raises
    BadInput (nothing sent), NotFound, Refused, NoAnswer, NotVerified or LocalError,
    or with ``check=False`` returns the Change whatever its outcome, with the
    reason it was not tried when it was not."""
    return _change("set_ip", target, address, mask, verify, verify_ms, window_ms, interfaces, log, check,
                   force, allow_link_local)


def set_root_ip(target: _Target, address: str, mask: _Mask = None, *, verify_ms: Optional[int] = None,
                interfaces: _Interfaces = None, log: _Log = None, window_ms: int = WINDOW_MS,
                check: bool = True, allow_link_local: bool = False) -> Change:
    """Give the device ``target`` a new root IP address and mask (not announced, so
    not verified). Errors as set_ip."""
    return _change("set_root_ip", target, address, mask, False, verify_ms, window_ms, interfaces, log, check,
                   False, allow_link_local)


def dhcp(target: _Target, on: _DhcpState, address: Optional[str] = None, mask: _Mask = None, *,
         verify: bool = True, verify_ms: Optional[int] = None, interfaces: _Interfaces = None,
         log: _Log = None, window_ms: int = WINDOW_MS, check: bool = True, force: bool = False,
         allow_link_local: bool = False) -> Change:
    """Switch the DHCP client of ``target`` on (no address), or off with the static
    ``address`` and mask to use, which is verified as set_ip's. ``on`` is True or
    "on", False or "off"; anything else raises TypeError. Errors as set_ip."""
    return _change(_dhcp_action(on), target, address, mask, verify, verify_ms, window_ms, interfaces, log,
                   check, force, allow_link_local)


def _field(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "on" if value else "off"
    if isinstance(value, int):
        return format(value, "016x")
    return str(value)


def _plan_text(rows: Iterable[_Row]) -> str:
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


def apply(plan: Union[str, "os.PathLike[str]", Iterable[_Row]], jobs: int = JOBS, dry_run: bool = False,
          log: _Log = None, *, window_ms: int = WINDOW_MS, verify_ms: Optional[int] = None,
          interfaces: _Interfaces = None, check: bool = True, force: bool = False,
          allow_link_local: bool = False) -> PlanResult:
    """Apply a plan as devipctl apply does: checked as a whole (BadInput listing
    every error at once, nothing sent), one scan, then every row that differs
    changed, ``jobs`` at once, and verified. ``plan`` is the path of a CSV plan,
    the CSV text itself (a string holding a newline), or a sequence of rows: dicts
    with uid, ip, mask, root_ip, root_mask, dhcp, or tuples in that order (ip
    and mask may be left out of a row that turns DHCP on; in
    messages, row N is line N + 2, the header being line 1). ``dry_run`` says what
    would change and sends nothing. Returns a PlanResult of PlanRow; with
    ``check`` (the default) a run that is not wholly ok raises the exception of its
    exit status, naming each row that failed with what to do next, and carrying
    the PlanResult as ``plan_result``."""
    if isinstance(jobs, bool) or not isinstance(jobs, int) or not 1 <= jobs <= _MAX_JOBS:
        raise BadInput(f"jobs must be from 1 to {_MAX_JOBS}, not {jobs!r}")
    if isinstance(plan, str) and "\n" in plan:
        path, text = b"", plan
    elif isinstance(plan, (str, os.PathLike)):
        path, text = _path(plan), ""
        if path == b"-":
            raise BadInput("plan \"-\": give the rows themselves instead of standard input")
    else:
        path, text = b"", _plan_text(plan)
    result: PlanResult = _devip.apply(
        path, text, jobs, bool(dry_run), _path(log), _window("window_ms", window_ms),
        _window("verify_ms", VERIFY_MS if verify_ms is None else verify_ms), _names(interfaces), bool(check),
        bool(force), bool(allow_link_local))
    return result


def watch(vanish_ms: int = VANISH_MS, interfaces: _Interfaces = None, *,
          window_ms: Optional[int] = None) -> Iterator[Event]:
    """Listen until the loop is left and yield an Event whenever a device appears,
    announces another address or mask (changed), or has not been heard for
    ``vanish_ms`` (vanished; devipctl watch's --vanish-ms). ``window_ms`` is its
    name before devip 1.4, still taken. Leaving the loop (break, an exception,
    closing the iterator) stops the listening. Raises LocalError when it cannot listen."""
    if window_ms is not None:
        if vanish_ms != VANISH_MS:
            raise TypeError("watch() takes vanish_ms or its old name window_ms, not both")
    name = "vanish_ms" if window_ms is None else "window_ms"
    vanish = _window(name, vanish_ms if window_ms is None else window_ms)
    return _events(_devip.Watch(vanish, _names(interfaces)))


def _events(run: _devip.Watch) -> Iterator[Event]:
    try:
        while True:
            event: Optional[Event] = run.next()
            if event is None:
                break
            yield event
    finally:
        run.close()
