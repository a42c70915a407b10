"""The results of a benchmark run, kept for comparing runs (on two
interpreters, say, with benchmarks/compare_runs.py).

With VELLORIN_BENCH_RESULTS naming a file, each benchmark appends a JSON line
per case it measured: our time, the time of the alternative it is compared
with (plain DRF, or DRF's json.dumps path) and which versions ran them. Times
are in seconds, per the unit the benchmark prints. Without the variable
nothing is written.
"""

import json
import os
import platform


def record(bench, case, ours, baseline, against):
    path = os.environ.get("VELLORIN_BENCH_RESULTS")
    if not path:
        return
    import django
    import rest_framework

    line = {
        "bench": bench, "case": case, "ours": ours, "baseline": baseline, "against": against,
        "python": platform.python_version(), "django": django.__version__,
        "drf": rest_framework.__version__,
    }
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(line) + "\n")
