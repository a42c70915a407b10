"""The Django and DRF versions the package accelerates, and the differences
between the supported DRF versions that its Python layer follows.

Acceleration runs only on the supported versions. On any other version of
Django or DRF, `enable()`, the app's start-up and the mixin leave everything
to DRF after one warning: the native kinds reproduce what the supported
versions' code does, and another version's code may differ anywhere.

Where the supported DRF versions differ in something the package reproduces,
the difference is read from the installed DRF itself (its settings and
classes), not from its version number.
"""

import re
import warnings

# Inclusive (major, minor) ranges, tested by the version matrix.
SUPPORTED = {
    "Django": ((5, 2), (6, 1)),
    "djangorestframework": ((3, 16), (3, 18)),
}


class UnsupportedVersionWarning(RuntimeWarning):
    """Django or DRF is a version the package does not accelerate; DRF's own
    code runs everywhere."""


def _minor(text):
    """(major, minor) of a version text such as "6.1.2" or "6.1a1"."""
    match = re.match(r"(\d+)\.(\d+)", str(text))
    return (int(match.group(1)), int(match.group(2))) if match else None


def _installed():
    import django
    import rest_framework

    return {
        "Django": _minor(django.__version__),
        "djangorestframework": _minor(rest_framework.VERSION),
    }, {"Django": django.__version__, "djangorestframework": rest_framework.VERSION}


def unsupported_reason():
    """Why the installed Django or DRF is not accelerated, or None."""
    minors, texts = _installed()
    for name, (low, high) in SUPPORTED.items():
        minor = minors[name]
        if minor is None or not low <= minor <= high:
            return (f"{name} {texts[name]} is not supported by vellorin_core "
                    f"(supported: {name} {low[0]}.{low[1]} to {high[0]}.{high[1]})")
    return None


_verdict = None


def active():
    """Whether acceleration may run; the first call on an unsupported version
    warns once, and every call after it answers False without a word."""
    global _verdict
    if _verdict is None:
        reason = unsupported_reason()
        if reason is not None:
            warnings.warn(f"{reason}; acceleration is switched off and DRF's own code runs.",
                          UnsupportedVersionWarning, stacklevel=3)
        _verdict = reason is None
    return _verdict


# --- differences between the supported DRF versions -------------------------


def drf_classes(module, *names):
    """The classes of `module` among `names` that the installed DRF has
    (BigIntegerField came with DRF 3.17)."""
    return tuple(getattr(module, name) for name in names if hasattr(module, name))


def list_errors_as_dict():
    """Whether `ListSerializer.to_internal_value` reports item errors as a
    dict by index: DRF 3.18 with its LIST_SERIALIZER_ERRORS_AS_DICT setting
    on. DRF 3.16 and 3.17 have no such setting and always give a list with an
    empty dict for each valid item."""
    from rest_framework.settings import DEFAULTS, api_settings

    if "LIST_SERIALIZER_ERRORS_AS_DICT" not in DEFAULTS:
        return False
    return api_settings.LIST_SERIALIZER_ERRORS_AS_DICT


def list_errors_warning():
    """The warning class DRF's list loop raises when it gives the list form of
    item errors, or None where that form is DRF's only one (3.16, 3.17)."""
    from rest_framework.settings import DEFAULTS

    if "LIST_SERIALIZER_ERRORS_AS_DICT" not in DEFAULTS:
        return None
    from rest_framework.deprecation import RemovedInDRF320Warning

    return RemovedInDRF320Warning


def request_encoding(parser_context):
    """The charset DRF's parsers decode a request body with: DRF 3.18's
    `get_encoding` (which rejects non-text codecs with a ParseError), or
    before it the context's encoding or DEFAULT_CHARSET unchecked."""
    from rest_framework import parsers

    get_encoding = getattr(parsers, "get_encoding", None)
    if get_encoding is not None:
        return get_encoding(parser_context)
    from django.conf import settings

    return parser_context.get("encoding", settings.DEFAULT_CHARSET)
