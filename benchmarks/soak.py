"""Soak: memory and object growth per 1e5 calls of every entry point, error
paths included. Not a speed benchmark and not run by CI.

For each entry point: a warm-up, then CALLS calls; before and after them a
full collection, the memory traced by tracemalloc, the number of objects the
collector tracks, and the process's resident size. Growth is printed per
1e5 calls; a sustained leak of even one object per call shows as 1e5.

Usage: python benchmarks/soak.py [--calls N] [NAME ...]
"""

import argparse
import datetime
import decimal
import gc
import io
import os
import sys
import tracemalloc

import django
from django.conf import settings

settings.configure(USE_TZ=True, TIME_ZONE="UTC", SECRET_KEY="soak",
                   INSTALLED_APPS=["rest_framework"])
django.setup()

from rest_framework import serializers as s  # noqa: E402
from rest_framework.exceptions import ParseError  # noqa: E402

import vellorin_core  # noqa: E402
from vellorin_core import JsonFallback, from_json, to_json  # noqa: E402
from vellorin_core.parsers import JSONParser  # noqa: E402
from vellorin_core.renderers import JSONRenderer  # noqa: E402


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class TagS(s.Serializer):
    name = s.CharField()
    weight = s.FloatField()


class BookS(s.Serializer):
    id = s.IntegerField()
    title = s.CharField(max_length=50)
    price = s.DecimalField(max_digits=6, decimal_places=2)
    when = s.DateTimeField()
    tags = TagS(many=True)
    codes = s.ListField(child=s.IntegerField())


class Raising:
    id = 1

    @property
    def title(self):
        raise KeyError("title")


BOOK = Obj(id=1, title="T", price=decimal.Decimal("9.50"),
           when=datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
           tags=[Obj(name="a", weight=1.5), Obj(name="b", weight=2.0)], codes=[1, 2, 3])
BOOKS = [BOOK] * 20
VALID = {"id": 1, "title": "T", "price": "9.50", "when": "2024-01-02T00:00:00Z",
         "tags": [{"name": "a", "weight": 1.5}], "codes": [1, 2]}
INVALID = {"id": "x", "title": "T" * 60, "price": "bad", "when": "never",
           "tags": [{"name": "a"}], "codes": ["z"]}
PAYLOAD = {"rows": [{"a": 1, "b": "text", "c": [1.5, None, True]}] * 20}
RAW = to_json(PAYLOAD)


def expect(exc, call):
    def run():
        try:
            call()
        except exc:
            return
        raise AssertionError(f"{exc.__name__} not raised")
    return run


def deep_chain(depth):
    cls = TagS
    for level in range(depth):
        cls = type(f"Deep{level}", (s.Serializer,), {"name": s.CharField(), "child": cls()})
    instance = Obj(name="a", weight=1.0)
    for _ in range(depth):
        instance = Obj(name="a", child=instance)
    return cls, instance


# Past the native level limit (200): the last levels run DRF's own
# code, reached through DepthFallback. DRF's binding of a chain this deep is
# slow, so this entry runs DEEP_CALLS calls and is scaled to 1e5.
DEEP_CLS, DEEP = deep_chain(1003)
DEEP_SERIALIZER = DEEP_CLS(DEEP)
DEEP_CALLS = 300
renderer, parser = JSONRenderer(), JSONParser()

ENTRIES = {
    "data (nested, one object)": lambda: BookS(BOOK).data,
    "data (many=True, 20 rows)": lambda: BookS(BOOKS, many=True).data,
    "data raising KeyError": expect(KeyError, lambda: BookS(Raising()).data),
    "is_valid (valid)": lambda: BookS(data=VALID).is_valid(raise_exception=True),
    "is_valid (six errors)": lambda: not BookS(data=INVALID).is_valid() or 1 / 0,
    "is_valid (many=True)": lambda: BookS(data=[VALID] * 5, many=True).is_valid(raise_exception=True),
    "to_representation past the limit": lambda: DEEP_SERIALIZER.to_representation(DEEP),
    "to_json": lambda: to_json(PAYLOAD),
    "to_json JsonFallback": expect(JsonFallback, lambda: to_json(["x\ud800"])),
    "to_json TypeError": expect(TypeError, lambda: to_json([object()])),
    "to_json default raising": expect(ZeroDivisionError, lambda: to_json([object()], default=lambda o: 1 / 0)),
    "from_json": lambda: from_json(RAW),
    "from_json ValueError": expect(ValueError, lambda: from_json(b'{"a": [1, 2')),
    # DRF's renderer raises too: its text holds the lone surrogate.
    "renderer UnicodeEncodeError": expect(
        UnicodeEncodeError, lambda: renderer.render({"a": "x\ud800"}, renderer_context={})),
    "renderer": lambda: renderer.render(PAYLOAD, renderer_context={}),
    "parser ParseError": expect(ParseError, lambda: parser.parse(io.BytesIO(b"[1,"))),
    "explain TypeError": expect(TypeError, lambda: vellorin_core.explain(BookS)),
}


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def measure():
    gc.collect()
    return tracemalloc.get_traced_memory()[0], len(gc.get_objects()), rss_kib()


def soak(call, calls):
    for _ in range(min(calls // 10, 5000)):
        call()
    before = measure()
    for _ in range(calls):
        call()
    after = measure()
    scale = 1e5 / calls
    return [(a - b) * scale for a, b in zip(after, before)]


def main():
    parser_ = argparse.ArgumentParser()
    parser_.add_argument("--calls", type=int, default=100_000)
    parser_.add_argument("names", nargs="*")
    args = parser_.parse_args()
    sys.setrecursionlimit(10_000)
    vellorin_core.enable()
    tracemalloc.start()
    print(f"growth per 1e5 calls ({args.calls} calls each, after a warm-up)")
    print(f"{'entry point':32} {'traced bytes':>13} {'gc objects':>11} {'RSS KiB':>9}")
    for name, call in ENTRIES.items():
        if args.names and name not in args.names:
            continue
        calls = min(args.calls, DEEP_CALLS) if call is ENTRIES["to_representation past the limit"] else args.calls
        traced, objects, rss = soak(call, calls)
        print(f"{name:32} {traced:13.0f} {objects:11.0f} {rss:9.0f}  ({calls} calls)", flush=True)


if __name__ == "__main__":
    main()
