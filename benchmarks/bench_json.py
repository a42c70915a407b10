"""JSON encoding and decoding speed, as ratios against the alternatives measured
in the same run.

(d) to_json vs DRF's path (json.dumps with DRF's encoder and settings, the
    U+2028/U+2029 replacement, UTF-8 encoding) and vs orjson.dumps, on the
    output of benchmarks/bench_output.py (10,000 orders), on a list of 10,000
    generated rows and on a string-heavy payload with non-ASCII text.
(e) from_json vs json.loads and vs jiter's own from_json on a ~1 MB request body.

Run: PYTHONPATH=<staged package> python benchmarks/bench_json.py
"""

import gc
import json
import os
import random
import sys
import time

import jiter

from vellorin_core._vellorin_core import from_json, to_json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _results import record  # noqa: E402

try:
    import orjson
except ImportError:  # the orjson column is skipped
    orjson = None

try:
    from rest_framework.utils.encoders import JSONEncoder as DRFEncoder
except ImportError:  # DRF's encoder adds nothing for these payloads but its class
    DRFEncoder = json.JSONEncoder


# CPU time of this thread: the ratios stay meaningful on a loaded machine,
# where wall-clock time also counts the time other processes ran.
clock = time.thread_time


def timings(fns, rounds=15, min_time=0.05):
    """Best per-call CPU time of each function. The functions take turns, one
    batch each per round, so a change in machine load affects them alike. The
    cyclic garbage collector is off while they run, as under timeit."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        return _timings(fns, rounds, min_time)
    finally:
        if enabled:
            gc.enable()


def _timings(fns, rounds, min_time):
    batches = []
    for fn in fns:
        calls = 1
        while True:
            start = clock()
            for _ in range(calls):
                fn()
            if clock() - start >= min_time:
                break
            calls *= 2
        batches.append(calls)
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for index, (fn, calls) in enumerate(zip(fns, batches)):
            start = clock()
            for _ in range(calls):
                fn()
            best[index] = min(best[index], (clock() - start) / calls)
    return best


def rows(count, seed=1):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    out = []
    for i in range(count):
        out.append(
            {
                "id": i,
                "uuid": "%032x" % rng.getrandbits(128),
                "title": " ".join(rng.choice(words) for _ in range(4)),
                "price": round(rng.uniform(1, 1000), 2),
                "rating": rng.random() * 5,
                "stock": rng.randint(0, 10_000),
                "active": rng.random() < 0.8,
                "discontinued": None if rng.random() < 0.7 else False,
                "created": "2024-%02d-%02dT%02d:%02d:%02dZ"
                % (rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)),
                "released": "2023-%02d-%02d" % (rng.randint(1, 12), rng.randint(1, 28)),
                "author": {"id": rng.randint(1, 500), "name": rng.choice(words).title(), "email": "a%d@example.com" % i},
                "tags": [rng.choice(words) for _ in range(rng.randint(0, 4))],
                "dimensions": [rng.randint(1, 100), rng.randint(1, 100), rng.randint(1, 100)],
            }
        )
    return out


def text_rows(count, seed=2):
    rng = random.Random(seed)
    samples = [
        "Größenänderung der Datei fehlgeschlagen – bitte erneut versuchen.",
        "Le café est très chaud aujourd’hui, n’est-ce pas ?",
        "Съешь же ещё этих мягких французских булок, да выпей чаю.",
        "東京都の天気は晴れのち曇り、降水確率は二十パーセントです。",
        "Η γρήγορη καφέ αλεπού πηδά πάνω από τον τεμπέλη σκύλο.",
        "Emoji mix 🙂🚀 with “quotes” and a tab\tand newline\n inside.",
        "Plain ASCII sentence with a \"quoted\" word and a back\\slash.",
    ]
    return [
        {"id": i, "title": rng.choice(samples), "body": " ".join(rng.choice(samples) for _ in range(6)), "lang": "xx"}
        for i in range(count)
    ]


def drf_dumps(data, default):
    text = json.dumps(data, cls=DRFEncoder, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    return text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029").encode()


def bench_encode(label, data):
    default = DRFEncoder().default
    ours = lambda: to_json(data, ensure_ascii=False, compact=True, allow_nan=False, default=default)  # noqa: E731
    drf = lambda: drf_dumps(data, default)  # noqa: E731
    assert ours() == drf()
    fns = [ours, drf]
    if orjson is not None:
        # orjson writes its own copy of the payload: it leaves a UTF-8 copy
        # of the text on every non-ASCII string it writes, which to_json
        # then reads instead of encoding the string, so sharing the payload
        # would time to_json on strings that real payloads (fresh from a
        # database or a request) do not have.
        orjson_data = json.loads(json.dumps(data))
        fns.append(lambda: orjson.dumps(orjson_data))
    t_ours, t_drf, *t_orjson = timings(fns)
    record("json", label, t_ours, t_drf, "json.dumps path")
    line = f"(d) {label}: to_json {t_ours * 1e3:.2f} ms | json.dumps path {t_drf * 1e3:.2f} ms -> {t_drf / t_ours:.2f}x faster"
    if t_orjson:
        line += f" | orjson {t_orjson[0] * 1e3:.2f} ms -> to_json takes {t_ours / t_orjson[0]:.2f}x orjson's time"
    else:
        line += " | orjson not installed: orjson column skipped"
    print(line)


def bench_decode():
    body = json.dumps(
        {"items": rows(2_600, seed=3), "meta": {"count": 2_600, "next": None, "note": "ünïcödé"}},
        ensure_ascii=False,
    ).encode()
    ours = lambda: from_json(body)  # noqa: E731
    loads = lambda: json.loads(body)  # noqa: E731
    direct = lambda: jiter.from_json(body, allow_inf_nan=False, cache_mode="keys", partial_mode=False, catch_duplicate_keys=False, float_mode="float")  # noqa: E731
    assert ours() == loads() == direct()
    t_ours, t_loads, t_jiter = timings([ours, loads, direct])
    record("json", f"request body {len(body) / 1e6:.2f} MB", t_ours, t_loads, "json.loads")
    print(
        f"(e) request body {len(body) / 1e6:.2f} MB: from_json {t_ours * 1e3:.2f} ms | "
        f"json.loads {t_loads * 1e3:.2f} ms -> {t_loads / t_ours:.2f}x faster | "
        f"jiter.from_json {t_jiter * 1e3:.2f} ms -> from_json takes {t_ours / t_jiter:.3f}x jiter's time"
    )


def output_rows():
    """The output of the output benchmark: DRF's `.data` of 10,000 orders."""
    import bench_output

    return bench_output.payload(10_000)


def main():
    bench_encode("output benchmark's .data (10,000 orders)", output_rows())
    bench_encode("10,000 rows", rows(10_000))
    bench_encode("string-heavy, non-ASCII (2,000 rows)", text_rows(2_000))
    bench_decode()


if __name__ == "__main__":
    main()
