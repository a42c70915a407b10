# Types of the native module. Every name the module defines is here; the test
# suite checks this file against the built module with mypy's stubtest.

import datetime
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Final, TypeAlias

from typing_extensions import disjoint_base

__version__: Final[str]
STATUS_OK: Final[int]
STATUS_SKIP: Final[int]
STATUS_ERROR: Final[int]

# A time zone, or a callable returning it (called once, when a value first
# needs it); None for naive datetimes.
_CurrentTz: TypeAlias = datetime.tzinfo | Callable[[], datetime.tzinfo | None] | None
# One field's specification, as the package's strategy modules build it.
_FieldSpec: TypeAlias = Mapping[str, Any]

# Its instances have a native layout: a class cannot derive from it and from
# another such class at once.
@disjoint_base
class CompiledSerializer:
    """A DRF serializer instance compiled to native code."""

    def __new__(
        cls, read_fields: Sequence[_FieldSpec], write_fields: Sequence[_FieldSpec]
    ) -> CompiledSerializer: ...
    def to_representation(
        self, instance: Any, current_tz: _CurrentTz = None, serializer: Any = None
    ) -> dict[str, Any]: ...
    def to_representation_many(
        self, iterable: Iterable[Any], current_tz: _CurrentTz = None, serializer: Any = None
    ) -> list[dict[str, Any]]: ...
    def to_internal_value(
        self, data: dict[str, Any], current_tz: _CurrentTz = None, serializer: Any = None
    ) -> tuple[dict[str, Any], dict[str, Any] | None]: ...
    def describe(self) -> dict[str, dict[str, tuple[str, Any]]]: ...

class JsonFallback(Exception):
    """The native encoder cannot reproduce json.dumps() for this input."""

class DepthFallback(Exception):
    """Raised by a CompiledSerializer call made where native code is already
    as deep as it may go on this thread; the caller runs DRF's own code."""

def _native_depth_reached() -> bool: ...

def configure(
    *,
    empty: object,
    skip_field: type[BaseException],
    object_does_not_exist: type[BaseException],
    pk_only_object: type,
    manager_class: type,
    dict_factory: Callable[[], dict[str, Any]],
    resolve_callable: Callable[[Any, str], Any],
    run_field: Callable[..., Any],
    finish_field: Callable[..., Any],
) -> None: ...
def is_configured() -> bool: ...
def to_json(
    obj: object,
    *,
    ensure_ascii: bool = True,
    compact: bool = True,
    allow_nan: bool = False,
    default: Callable[[Any], Any] | None = None,
) -> bytes: ...
def from_json(data: bytes | bytearray | str, *, allow_nan: bool = False) -> Any: ...

# The package's own snapshots of classes (for plans kept per class).
def _class_snapshot(
    types: tuple[type, ...], containers: tuple[Any, ...], /
) -> tuple[Any, Any, Any, Any]: ...
def _class_unchanged(types: tuple[type, ...], snapshot: tuple[Any, Any, Any, Any], /) -> bool: ...
def _remake(recipe: tuple[Any, ...], /, *args: Any) -> Any: ...
