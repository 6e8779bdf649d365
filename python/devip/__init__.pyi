import os
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

__version__: str
VERIFY_MS: int
WINDOW_MS: int
VANISH_MS: int
JOBS: int

_Target = Union[str, int]
_Mask = Union[str, int, None]
_Log = Union[str, os.PathLike[str], None]
_Row = Union[Mapping[str, Any], Sequence[Any]]

class Error(Exception):
    exit_status: int
    message: str
    change: Optional[Change]
    plan_result: Optional[PlanResult]
    def __init__(self, message: str, change: Optional[Change] = ..., plan_result: Optional[PlanResult] = ...) -> None: ...

class BadInput(Error, ValueError): ...
class NotFound(Error): ...

class Refused(Error):
    status: Optional[int]
    result: int
    def __init__(
        self,
        message: str,
        change: Optional[Change] = ...,
        plan_result: Optional[PlanResult] = ...,
        status: Optional[int] = ...,
        result: int = ...,
    ) -> None: ...

class NoAnswer(Error, TimeoutError): ...
class NotVerified(Error): ...
class LocalError(Error, OSError): ...

class Device:
    uid: str
    ip: str
    mask: str
    interface: str
    local_ip: str
    local_mask: str
    conflicts: Tuple[str, ...]
    def __init__(
        self, uid: str, ip: str, mask: str, interface: str, local_ip: str, local_mask: str,
        conflicts: Tuple[str, ...] = ...,
    ) -> None: ...

class Change:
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
    reason: str
    record: Dict[str, Any]

class PlanResult:
    rows: Tuple[Dict[str, Any], ...]
    summary: Dict[str, Any]
    exit_status: int
    dry_run: bool
    @property
    def ok(self) -> bool: ...

class Event:
    kind: str
    uid: str
    ip: str
    mask: str
    interface: str
    previous: Optional[Tuple[str, str]]
    time: str
    conflicts: Tuple[str, ...]
    record: Dict[str, Any]

def scan(window_ms: int = ..., until: Optional[int] = ..., interfaces: Optional[Sequence[str]] = ...) -> List[Device]: ...
def set_ip(
    target: _Target,
    address: str,
    mask: _Mask = ...,
    *,
    verify: bool = ...,
    verify_ms: Optional[int] = ...,
    interfaces: Optional[Sequence[str]] = ...,
    log: _Log = ...,
    window_ms: int = ...,
    check: bool = ...,
    force: bool = ...,
    allow_link_local: bool = ...,
) -> Change: ...
def set_root_ip(
    target: _Target,
    address: str,
    mask: _Mask = ...,
    *,
    verify_ms: Optional[int] = ...,
    interfaces: Optional[Sequence[str]] = ...,
    log: _Log = ...,
    window_ms: int = ...,
    check: bool = ...,
    allow_link_local: bool = ...,
) -> Change: ...
def dhcp(
    target: _Target,
    on: bool,
    address: Optional[str] = ...,
    mask: _Mask = ...,
    *,
    verify: bool = ...,
    verify_ms: Optional[int] = ...,
    interfaces: Optional[Sequence[str]] = ...,
    log: _Log = ...,
    window_ms: int = ...,
    check: bool = ...,
    force: bool = ...,
    allow_link_local: bool = ...,
) -> Change: ...
def apply(
    plan: Union[str, os.PathLike[str], Iterable[_Row]],
    jobs: int = ...,
    dry_run: bool = ...,
    log: _Log = ...,
    *,
    window_ms: int = ...,
    verify_ms: Optional[int] = ...,
    interfaces: Optional[Sequence[str]] = ...,
    check: bool = ...,
    force: bool = ...,
    allow_link_local: bool = ...,
) -> PlanResult: ...
def watch(window_ms: int = ..., interfaces: Optional[Sequence[str]] = ...) -> Iterator[Event]: ...
