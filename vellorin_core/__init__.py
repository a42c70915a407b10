"""Native acceleration for Django REST Framework serializers.

Importing this package is cheap: it loads the native module only.
"""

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
]
