"""Native acceleration for Django REST Framework serializers.

Importing this package is cheap: it loads the native module only. The names
that need Django and DRF (`compile_serializer`, `explain`, `enable`,
`disable`, `is_enabled`) import them on first use.
"""

from typing import TYPE_CHECKING, Any

from ._vellorin_core import (
    STATUS_ERROR,
    STATUS_OK,
    STATUS_SKIP,
    CompiledSerializer,
    JsonFallback,
    __version__,
    configure,
    from_json,
    is_configured,
    to_json,
)
from ._setup import setup

if TYPE_CHECKING:
    # For type checkers only: at run time these names load on first use.
    from ._explain import compile_serializer, explain
    from .serializers import disable, enable, is_enabled

__all__ = [
    "__version__",
    "STATUS_OK",
    "STATUS_SKIP",
    "STATUS_ERROR",
    "CompiledSerializer",
    "JsonFallback",
    "configure",
    "is_configured",
    "to_json",
    "from_json",
    "setup",
    "compile_serializer",
    "explain",
    "enable",
    "disable",
    "is_enabled",
]

# Name -> submodule that defines it; loaded when the name is first read.
_LAZY = {
    "compile_serializer": "_explain",
    "explain": "_explain",
    "enable": "serializers",
    "disable": "serializers",
    "is_enabled": "serializers",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
