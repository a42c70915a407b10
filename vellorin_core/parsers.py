"""DRF's JSON parser, reading request bodies with the native decoder.

`JSONParser` is a drop-in replacement for `rest_framework.parsers.JSONParser`.
A UTF-8 body is parsed by `from_json`; wherever that parser and DRF's could
disagree (any document it rejects: syntax errors, invalid UTF-8, a byte order
mark, escapes of lone surrogates, NaN and the infinities under strict mode,
nesting deeper than its limit, integers too long to convert) the body goes
to DRF's own parser, so the data, or the ParseError and its message, are DRF's.
"""

import codecs
import io
from collections.abc import Mapping
from typing import Any

from rest_framework import parsers
from rest_framework.exceptions import ParseError

from . import _versions
from ._vellorin_core import from_json

__all__ = ["JSONParser"]


class JSONParser(parsers.JSONParser):
    """`rest_framework.parsers.JSONParser` with a native decoder."""

    def parse(self, stream: Any, media_type: str | None = None,
              parser_context: Mapping[str, Any] | None = None) -> Any:
        parser_context = parser_context or {}
        if not _versions.active():
            return super().parse(stream, media_type, parser_context)
        encoding = _versions.request_encoding(parser_context)
        if codecs.lookup(encoding).name != "utf-8":
            return super().parse(stream, media_type, parser_context)
        try:
            body = stream.read()
        except ValueError as exc:
            # What DRF's parser reports when reading the stream fails so.
            raise ParseError("JSON parse error - %s" % str(exc))
        if isinstance(body, (bytes, bytearray)):
            try:
                return from_json(body, allow_nan=not self.strict)
            except ValueError:
                pass
            body = io.BytesIO(body)
        else:
            body = _Body(body)
        return super().parse(body, media_type, parser_context)


class _Body:
    """A stream that gives back what was already read from the request."""

    __slots__ = ("content",)

    def __init__(self, content):
        self.content = content

    def read(self, *args):
        return self.content
