"""DRF's JSON renderer, writing the response body with the native encoder.

`JSONRenderer` is a drop-in replacement for `rest_framework.renderers.JSONRenderer`:
same media type, format, charset and settings, and the same bytes. Whenever
the native encoder cannot promise DRF's result (it raises `JsonFallback`) or
fails in any other way, the body is rendered by DRF's own code, so the bytes,
or the exception and its message, are DRF's.
"""

import copy
import json
from collections.abc import Mapping
from typing import Any

from rest_framework import renderers
from rest_framework.compat import LONG_SEPARATORS, SHORT_SEPARATORS

from . import _versions
from ._vellorin_core import to_json

__all__ = ["JSONRenderer"]

# The separators DRF passes to json.dumps without an indent, by `compact`.
_SEPARATORS = {
    True: SHORT_SEPARATORS,
    False: LONG_SEPARATORS,
}


class _DefaultRecorder:
    """Calls the encoder's `default` and remembers every (object, result) pair.

    If the native attempt fails after `default` has run, DRF's encoder replays
    these results instead of calling `default` again, so a `default` with side
    effects (one that consumes a generator, for example) runs once per object,
    exactly as it would under DRF alone.
    """

    __slots__ = ("default", "calls")

    def __init__(self, default):
        self.default = default
        self.calls = []

    def __call__(self, obj):
        result = self.default(obj)
        self.calls.append((obj, result))
        return result


def _replaying(encoder_class, calls):
    """A subclass of `encoder_class` whose `default` replays `calls`.

    The Python encoder meets objects in the same order as the native one; it
    also hands `default` the dates, datetimes, Decimals and UUIDs that the
    native encoder writes itself, which are not recorded and go to the class's
    own `default` (which has no side effects for them).
    """
    position = 0

    def default(self, obj):
        nonlocal position
        if position < len(calls) and calls[position][0] is obj:
            result = calls[position][1]
            position += 1
            return result
        return encoder_class.default(self, obj)

    return type(encoder_class.__name__, (encoder_class,), {"default": default})


# DRF's own render, taken now: `rest_framework.renderers.JSONRenderer` may later
# be this class itself (a project that installs it in DRF's place).
_DRF_RENDER = renderers.JSONRenderer.render


class JSONRenderer(renderers.JSONRenderer):
    """`rest_framework.renderers.JSONRenderer` with a native encoder."""

    def render(self, data: Any, accepted_media_type: str | None = None,
               renderer_context: Mapping[str, Any] | None = None) -> bytes:
        if data is None:
            return b""
        if not _versions.active():
            return super().render(data, accepted_media_type, renderer_context)
        if self.get_indent(accepted_media_type, renderer_context or {}) is not None:
            return super().render(data, accepted_media_type, renderer_context)
        encoder = self._encoder()
        if encoder is None:
            return super().render(data, accepted_media_type, renderer_context)
        recorder = _DefaultRecorder(encoder.default)
        try:
            return to_json(
                data,
                ensure_ascii=bool(encoder.ensure_ascii),
                compact=encoder.item_separator == ",",
                allow_nan=bool(encoder.allow_nan),
                default=recorder,
            )
        except Exception:
            pass
        if not recorder.calls:
            return super().render(data, accepted_media_type, renderer_context)
        replay = copy.copy(self)
        replay.encoder_class = _replaying(self.encoder_class, recorder.calls)
        return _DRF_RENDER(replay, data, accepted_media_type, renderer_context)

    def _encoder(self):
        """The encoder instance DRF's json.dumps call would build, when its
        output is the standard library's with only `default` changed (and no
        indent); otherwise None."""
        encoder_class = self.encoder_class
        if not (
            isinstance(encoder_class, type)
            and issubclass(encoder_class, json.JSONEncoder)
            and encoder_class.encode is json.JSONEncoder.encode
            and encoder_class.iterencode is json.JSONEncoder.iterencode
        ):
            return None
        try:
            separators = _SEPARATORS[bool(self.compact)]
            encoder = encoder_class(
                skipkeys=False,
                ensure_ascii=self.ensure_ascii,
                check_circular=True,
                allow_nan=not self.strict,
                indent=None,
                separators=separators,
                default=None,
                sort_keys=False,
            )
            usable = (
                not encoder.skipkeys
                and not encoder.sort_keys
                and encoder.indent is None
                and (encoder.item_separator, encoder.key_separator) == separators
            )
        except Exception:
            # DRF's own call raises it again, with its own traceback.
            return None
        return encoder if usable else None
