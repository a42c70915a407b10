"""Hostile inputs to every entry point, each case in its own child process so
that a crash is a failed case, not the end of the run. Every case compares
plain DRF (or the json module) with the accelerated path: the same result,
or the same exception type. Run by CI after the test suite:

    python tests/hostile.py [-j JOBS] [NAME ...]
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = textwrap.dedent('''
    import sys, json
    sys.path.insert(0, {here!r})
    from _deep import compare, flat, outcome, chain, nested_lists
    import vellorin_core
    from vellorin_core.renderers import JSONRenderer
    from vellorin_core.parsers import JSONParser
    from rest_framework import renderers as drf_renderers, parsers as drf_parsers
    from rest_framework import serializers as s
    import io

    def same(plain_call, fast_call):
        plain, fast = outcome(plain_call), outcome(fast_call)
        # Exceptions compare by type only.
        if plain[0] != "ok" or fast[0] != "ok":
            plain, fast = plain[:2], fast[:2]
        print("same" if plain == fast else "differ", plain[0], fast[0])
        if plain != fast:
            print(repr(plain)[:400], repr(fast)[:400])

    def accelerated(call):
        def run():
            vellorin_core.enable()
            try:
                return call()
            finally:
                vellorin_core.disable()
        return run

    def render_both(data, **kw):
        same(lambda: drf_renderers.JSONRenderer().render(data(), **kw),
             lambda: JSONRenderer().render(data(), **kw))

    def parse_both(raw):
        same(lambda: drf_parsers.JSONParser().parse(io.BytesIO(raw)),
             lambda: JSONParser().parse(io.BytesIO(raw)))

    class Obj:
        def __init__(self, **kw):
            self.__dict__.update(kw)
''')

CASES = {
    # Deep: far past the native depth limit, with the recursion limit raised.
    # 20,000 levels of serializers: tests/test_depth.py (the README's test command).
    "deep output 3000": "sys.setrecursionlimit(10**6); p, f = compare('output', 3000); print('same' if p == f else 'differ', p[0], f[0])",
    "deep input 3000": "sys.setrecursionlimit(10**6); p, f = compare('input', 3000); print('same' if p == f else 'differ', p[0], f[0])",
    "deep render 20000": "sys.setrecursionlimit(10**6); render_both(lambda: nested_lists(20000))",
    "deep render default limit": "render_both(lambda: nested_lists(5000))",
    "deep output default limit": "p, f = compare('output', 2000); print('same' if p[0] == f[0] else 'differ', p[0], f[0])",
    "deep parse": "parse_both(b'[' * 100000 + b']' * 100000)",
    # Mutating: user code that changes the data being worked on.
    "mutating default adds key": textwrap.dedent('''
        class D: pass
        def make():
            data = {"a": D(), "b": 1}
            return data
        import rest_framework.utils.encoders as enc
        class Enc(enc.JSONEncoder):
            def default(self, o):
                if isinstance(o, D):
                    box[0]["zz"] = 2
                    return "D"
                return super().default(o)
        box = [None]
        def data():
            box[0] = make(); return box[0]
        class R(drf_renderers.JSONRenderer): encoder_class = Enc
        class V(JSONRenderer): encoder_class = Enc
        same(lambda: R().render(data()), lambda: V().render(data()))
    '''),
    "mutating default removes key": textwrap.dedent('''
        class D: pass
        import rest_framework.utils.encoders as enc
        box = [None]
        class Enc(enc.JSONEncoder):
            def default(self, o):
                if isinstance(o, D):
                    box[0].pop("b", None)
                    return "D"
                return super().default(o)
        def data():
            box[0] = {"a": D(), "b": 1}; return box[0]
        class R(drf_renderers.JSONRenderer): encoder_class = Enc
        class V(JSONRenderer): encoder_class = Enc
        same(lambda: R().render(data()), lambda: V().render(data()))
    '''),
    "mutating method field clears list": textwrap.dedent('''
        rows = []
        class S(s.Serializer):
            x = s.IntegerField()
            m = s.SerializerMethodField()
            def get_m(self, obj):
                rows.clear(); return 1
        def run():
            rows[:] = [Obj(x=i) for i in range(5)]
            return S(rows, many=True).data
        same(run, accelerated(run))
    '''),
    "mutating validator changes input": textwrap.dedent('''
        class S(s.Serializer):
            a = s.IntegerField()
            b = s.CharField()
            def validate_a(self, value):
                self.initial_data.clear(); return value
        def run():
            x = S(data={"a": 1, "b": "t"}); return x.is_valid(), x.errors, dict(x.validated_data)
        same(run, accelerated(run))
    '''),
    # Raising: user code that raises in the middle of the work.
    "raising get_attribute": textwrap.dedent('''
        class Bad:
            @property
            def x(self): raise KeyError("boom")
        class S(s.Serializer):
            x = s.IntegerField()
        run = lambda: S(Bad()).data
        same(run, accelerated(run))
    '''),
    "raising iterator in many": textwrap.dedent('''
        class S(s.Serializer):
            x = s.IntegerField()
        def rows():
            yield Obj(x=1); raise ValueError("stop")
        run = lambda: S(rows(), many=True).data
        same(run, accelerated(run))
    '''),
    "raising default": textwrap.dedent('''
        import rest_framework.utils.encoders as enc
        class Enc(enc.JSONEncoder):
            def default(self, o): raise ZeroDivisionError
        class R(drf_renderers.JSONRenderer): encoder_class = Enc
        class V(JSONRenderer): encoder_class = Enc
        same(lambda: R().render([1, object()]), lambda: V().render([1, object()]))
    '''),
    "raising validator": textwrap.dedent('''
        class S(s.Serializer):
            a = s.IntegerField()
            def validate_a(self, value): raise LookupError("x")
        run = lambda: S(data={"a": 1}).is_valid()
        same(run, accelerated(run))
    '''),
    # Huge: sizes and magnitudes.
    "huge many=True rows": textwrap.dedent('''
        class S(s.Serializer):
            x = s.IntegerField()
            t = s.CharField()
        rows = [Obj(x=i, t=str(i)) for i in range(100000)]
        run = lambda: S(rows, many=True).data
        same(run, accelerated(run))
    '''),
    "huge string render": "render_both(lambda: {'a': 'x\\u2028' * 3000000})",
    "huge int render": "render_both(lambda: [10 ** 5000])",
    "huge int input": textwrap.dedent('''
        class S(s.Serializer):
            a = s.IntegerField()
        run = lambda: (lambda x: (x.is_valid(), x.errors))(S(data={"a": "9" * 5000}))
        same(run, accelerated(run))
    '''),
    "huge parse": "parse_both(b'[' + b','.join([b'1.5e308'] * 200000) + b']')",
    # One-shot: iterables that can be walked once.
    "one-shot list subclass then fallback": textwrap.dedent('''
        class Once(list):
            def __init__(self, items): super().__init__(); self.items = iter(items)
            def __iter__(self): return self.items
            def __len__(self): return 3
        render_both(lambda: [Once([1, 2, 3]), nested_lists(600)])
    '''),
    "one-shot list subclass then surrogate": textwrap.dedent('''
        class Once(list):
            def __init__(self, items): super().__init__(); self.items = iter(items)
            def __iter__(self): return self.items
        render_both(lambda: [Once([1, 2, 3]), "\\ud800"])
    '''),
    "one-shot generator many=True": textwrap.dedent('''
        class S(s.Serializer):
            x = s.IntegerField()
        run = lambda: S((Obj(x=i) for i in range(3)), many=True).data
        same(run, accelerated(run))
    '''),
}


def run_case(name, code):
    source = PRELUDE.format(here=HERE) + "\n" + code
    start = time.monotonic()
    try:
        proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                              timeout=900, cwd=HERE)
    except subprocess.TimeoutExpired:
        return name, False, "timeout", time.monotonic() - start
    out = proc.stdout.strip()
    ok = proc.returncode == 0 and out.startswith("same")
    detail = out if proc.returncode == 0 else f"exit {proc.returncode}: {proc.stderr.strip()[-300:]}"
    return name, ok, detail, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-j", "--jobs", type=int, default=2)
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    names = args.names or list(CASES)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, ok, detail, seconds in pool.map(lambda n: run_case(n, CASES[n]), names):
            failed += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {seconds:6.1f}s  {name}: {detail.splitlines()[0] if detail else ''}",
                  flush=True)
            if not ok:
                print(textwrap.indent(detail, "      "), flush=True)
    print(f"{len(names) - failed} of {len(names)} hostile cases give DRF's result")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
