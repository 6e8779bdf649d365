# The compiled binding (src/module.cpp); test_unit.py holds it to the module.
from typing import Any, Dict, List, Optional

from . import Change, Device, Event, PlanResult

VERIFY_WINDOW_MS: int
LIST_WINDOW_MS: int
VANISH_MS: int
APPLY_MAX_JOBS: int
VOCABULARY_JSON: str
VOCABULARY: Dict[str, Any]

class Error(Exception):
    exit_status: int
    message: str
    advice: str
    change: Optional[Change]
    plan_result: Optional[PlanResult]
    def __init__(self, message: str, change: Optional[Change] = ..., plan_result: Optional[PlanResult] = ...) -> None: ...

class BadInput(Error, ValueError):
    @property
    def reason(self) -> str: ...

class NotFound(Error):
    uid: Optional[str]
    def __init__(
        self,
        message: str,
        change: Optional[Change] = ...,
        plan_result: Optional[PlanResult] = ...,
        uid: Optional[str] = ...,
    ) -> None: ...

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

class Watch:
    def __init__(self, vanish_ms: int, interfaces: List[bytes]) -> None: ...
    def next(self) -> Optional[Event]: ...
    def close(self) -> None: ...

def use_records(device: type, change: type, plan_result: type, event: type, plan_row: type) -> None: ...
def raise_status(status: int, message: str) -> None: ...
def scan(window_ms: int, until: int, interfaces: List[bytes]) -> List[Device]: ...
def change(
    action: str,
    target: str,
    address: str,
    mask: str,
    verify: bool,
    verify_ms: int,
    window_ms: int,
    interfaces: List[bytes],
    log: bytes,
    check: bool,
    force: bool,
    allow_link_local: bool,
) -> Change: ...
def apply(
    plan_path: bytes,
    plan_text: str,
    jobs: int,
    dry_run: bool,
    log: bytes,
    window_ms: int,
    verify_ms: int,
    interfaces: List[bytes],
    check: bool,
    force: bool,
    allow_link_local: bool,
) -> PlanResult: ...
