"""Where a request's time goes: timers around the database, the ORM, the
serializer, the parser and the renderer, each counted exclusively (a query
run inside `is_valid()` counts as database, not serializer).

`install()` wraps DRF's `Serializer.data`, `ListSerializer.data`,
`BaseSerializer.is_valid` and `BaseSerializer.save`; the ORM's own work:
`QuerySet._fetch_all` (running a queryset and turning its rows into model
objects, prefetches included), `exists`, `count`, `bulk_create`, `update`,
`delete` and `Model.save_base`; and the given renderer and parser classes'
own `render`/`parse`. `uninstall()` puts them back.
`Split.request()` times one request and runs it under a
`connection.execute_wrapper` that times every query."""

import time

from django.db import connection
from django.db.models import Model
from django.db.models.query import QuerySet
from rest_framework import serializers

CATEGORIES = ("database", "ORM", "serializer", "parser", "renderer")


class Split:
    """Exclusive time per category: the innermost open category gets the time."""

    def __init__(self):
        self.totals = dict.fromkeys(CATEGORIES, 0.0)
        self.stack = []
        self.mark = 0.0

    def enter(self, category):
        now = time.perf_counter()
        if self.stack:
            self.totals[self.stack[-1]] += now - self.mark
        self.stack.append(category)
        self.mark = now

    def leave(self):
        now = time.perf_counter()
        self.totals[self.stack.pop()] += now - self.mark
        self.mark = now

    def timed(self, category, call, *args, **kwargs):
        self.enter(category)
        try:
            return call(*args, **kwargs)
        finally:
            self.leave()

    def _query(self, execute, sql, params, many, context):
        return self.timed("database", execute, sql, params, many, context)

    def request(self, call):
        """Run `call()` (one request) with every timer on; returns its result,
        and sets `self.total` and `self.rest` (what no timer saw)."""
        self.totals = dict.fromkeys(CATEGORIES, 0.0)
        self.stack = []
        global _current
        _current = self
        try:
            with connection.execute_wrapper(self._query):
                start = time.perf_counter()
                result = call()
                self.total = time.perf_counter() - start
        finally:
            _current = None
        self.rest = self.total - sum(self.totals.values())
        return result


_current = None
_saved = []


def _wrap(category, function):
    def timed(*args, **kwargs):
        if _current is None:
            return function(*args, **kwargs)
        return _current.timed(category, function, *args, **kwargs)
    timed.__wrapped__ = function
    return timed


def install(renderer_classes, parser_classes):
    """Wrap the serializer entry points and the classes' own render/parse."""
    targets = [(serializers.Serializer, "data", "serializer"),
               (serializers.ListSerializer, "data", "serializer"),
               (serializers.BaseSerializer, "is_valid", "serializer"),
               (serializers.BaseSerializer, "save", "serializer"),
               (Model, "save_base", "ORM")]
    targets += [(QuerySet, name, "ORM")
                for name in ("_fetch_all", "exists", "count", "bulk_create", "update", "delete")]
    targets += [(cls, "render", "renderer") for cls in renderer_classes]
    targets += [(cls, "parse", "parser") for cls in parser_classes]
    for cls, name, category in targets:
        original = cls.__dict__[name]
        _saved.append((cls, name, original))
        if isinstance(original, property):
            setattr(cls, name, property(_wrap(category, original.fget)))
        else:
            setattr(cls, name, _wrap(category, original))


def uninstall():
    while _saved:
        cls, name, original = _saved.pop()
        setattr(cls, name, original)


class ServerTiming:
    """Middleware: a request with the header `X-Demo-Timing: 1` is timed (the
    timers are installed on the first such request) and answered with a
    `Server-Timing` header holding its split in milliseconds; any other
    request passes untouched."""

    def __init__(self, get_response):
        self.get_response = get_response
        self.split = None

    def __call__(self, request):
        if request.headers.get("X-Demo-Timing") != "1":
            return self.get_response(request)
        if self.split is None:
            from rest_framework import parsers, renderers
            from vellorin_core.parsers import JSONParser as FastJSONParser
            from vellorin_core.renderers import JSONRenderer as FastJSONRenderer

            install([renderers.JSONRenderer, FastJSONRenderer],
                    [parsers.JSONParser, FastJSONParser])
            self.split = Split()
        split = self.split
        response = split.request(lambda: self.get_response(request))
        parts = [(name, value) for name, value in split.totals.items()]
        parts += [("rest", split.rest), ("total", split.total)]
        response["Server-Timing"] = ", ".join(
            f"{name.replace(' ', '-')};dur={value * 1e3:.4f}" for name, value in parts)
        return response
