"""Compares benchmark runs kept by benchmarks/_results.py (VELLORIN_BENCH_RESULTS),
case by case, each against the first: our time, the alternative's time and
the ratio in each run, then how much our time and the alternative's moved.

A ratio is (the alternative's time) / (our time), so between two runs it
moves by the alternative's change divided by ours: where our time stayed and
the alternative got faster (a newer interpreter running DRF's Python
faster), the ratio falls by exactly the alternative's gain. The last two
columns separate the two.

Usage: python benchmarks/compare_runs.py REFERENCE.jsonl OTHER.jsonl [...]
"""

import json
import sys


def load(path):
    """{(bench, case): line} of one run (a case measured twice keeps its last line)."""
    cases = {}
    with open(path, encoding="utf-8") as lines:
        for text in lines:
            if text.strip():
                line = json.loads(text)
                cases[line["bench"], line["case"]] = line
    return cases


def label(run):
    line = next(iter(run.values()))
    return f"Python {line['python']}, Django {line['django']}, DRF {line['drf']}"


def fmt_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f}ms"
    return f"{seconds * 1e6:.1f}us"


def main(paths):
    if len(paths) < 2:
        raise SystemExit(__doc__)
    runs = [load(path) for path in paths]
    reference = runs[0]
    for path, run in zip(paths[1:], runs[1:]):
        print(f"A: {label(reference)}  ({paths[0]})")
        print(f"B: {label(run)}  ({path})")
        print(f"  {'case':<52}{'A: ours':>10}{'alt.':>10}{'ratio':>7}"
              f"{'B: ours':>10}{'alt.':>10}{'ratio':>7}{'ours B/A':>10}{'alt. B/A':>10}")
        for key, a in reference.items():
            b = run.get(key)
            if b is None:
                continue
            name = f"{key[0]}: {key[1]}"[:51]
            print(f"  {name:<52}{fmt_time(a['ours']):>10}{fmt_time(a['baseline']):>10}"
                  f"{a['baseline'] / a['ours']:>6.1f}x{fmt_time(b['ours']):>10}"
                  f"{fmt_time(b['baseline']):>10}{b['baseline'] / b['ours']:>6.1f}x"
                  f"{b['ours'] / a['ours']:>10.2f}{b['baseline'] / a['baseline']:>10.2f}")
        missing = [key for key in reference if key not in run]
        if missing:
            print(f"  (not in B: {', '.join(f'{k[0]}: {k[1]}' for k in missing)})")
        print()


if __name__ == "__main__":
    main(sys.argv[1:])
