"""Request-sized work: one new serializer per object, as a retrieve, create or
update endpoint makes one. Plain DRF against vellorin_core (and, for the flat
output, a hand-written function that builds the identical dict).

Output (`serializer.data`, the orders of the output benchmark, USE_TZ with
the current zone Europe/Paris):
- the flat ten-field ModelSerializer, one serializer per object;
- the same with a nested customer and labels (select_related and
  prefetch_related), one serializer per object;
- a page of 100 objects, one new `many=True` serializer per page.
Input (`is_valid()`, one serializer per payload):
- a valid payload of ten writable fields and no validator that queries the
  database;
- a valid payload of a voucher with a foreign key and a unique code (two
  queries per payload, in DRF and here alike);
- an invalid payload (three bad fields) of the first serializer.
Where the field loop stays DRF's own or runs in Python, so that only the
making of the fields is faster (from the class plan, without model
introspection, and from each field's recipe):
- the valid payloads of the first serializer as form data (a QueryDict),
  which take DRF's own input loop;
- `.data` of a serializer whose ten fields are a custom field class that
  overrides `to_representation` (each runs in Python).

Results are checked equal before timing. Each round times plain DRF and
vellorin_core back to back (best of three runs each); the rounds alternate
which goes first. Prints, per case, the time per object or payload, the
median ratio over the rounds and its range, so that the variation between
rounds is visible.

Usage: python benchmarks/bench_single.py [--objects N] [--rounds N]
"""

import argparse
import gc
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_output  # noqa: E402  (the same models, data and settings)
from _results import record  # noqa: E402


def _timed(fn):
    best = float("inf")
    for _ in range(3):
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def _voucher_model():
    from benchapp.models import Voucher
    from django.db import connection

    with connection.schema_editor() as editor:
        editor.create_model(Voucher)
    return Voucher


def cases(count):
    """[(name, unit, plain callable, fast callable, hand-written or None, n)]"""
    from benchapp.models import Order
    from rest_framework import serializers

    accelerated = bench_output.accelerated
    classes = bench_output.serializers()
    all_cases = bench_output.cases(max(count, 100))
    flat, flat_rows, flat_by_hand = all_cases["(a) flat, 10 fields"]
    nested, nested_rows, _ = all_cases["(b) + author, labels"]
    flat_rows, nested_rows = flat_rows[:count], nested_rows[:count]
    page = flat_rows[:100]

    class OrderIn(serializers.ModelSerializer):
        class Meta:
            model = Order
            fields = ["reference", "title", "note", "quantity", "weight", "total", "paid",
                      "due", "created", "token", "state"]

    Voucher = _voucher_model()

    class VoucherIn(serializers.ModelSerializer):
        class Meta:
            model = Voucher
            fields = ["code", "customer", "amount", "expires"]

    # A third of the orders have a blank note, which the serializer rejects.
    payloads = [dict(p, note=p["note"] or "-") for p in OrderIn(flat_rows, many=True).data]
    bad = [dict(p, quantity="many", total="1.2.3", due="tomorrow") for p in payloads]
    vouchers = [{"code": f"V-{i:06d}", "customer": 1 + i % 500, "amount": f"{i % 90}.50",
                 "expires": "2025-12-31"} for i in range(count)]

    def output(cls):
        return lambda: [cls(o).data for o in flat_rows]

    def nested_output(cls):
        return lambda: [cls(o).data for o in nested_rows]

    def page_output(cls):
        # Ten requests per run: one page alone is too short to time.
        return lambda: [cls(page, many=True).data for _ in range(10)]

    def validate(cls, data):
        def run():
            out = []
            for payload in data:
                s = cls(data=payload)
                out.append((s.is_valid(), s.validated_data, s.errors))
            return out
        return run

    def by_hand():
        return [flat_by_hand([o])[0] for o in flat_rows]

    from urllib.parse import urlencode

    from django.http import QueryDict

    forms = [QueryDict(urlencode(p)) for p in payloads]

    class Shout(serializers.CharField):
        def to_representation(self, value):
            return str(value).upper()

    # The flat serializer's ten fields, each a Shout.
    Custom = type("Custom", (serializers.Serializer,),
                  {name: Shout(read_only=True) for name in bench_output.FLAT_FIELDS})

    from benchapp.models import Customer

    def voucher_queries():
        # What DRF's PrimaryKeyRelatedField and UniqueValidator ask the
        # database for each voucher, through the same managers.
        for voucher in vouchers:
            Customer._default_manager.all().get(pk=voucher["customer"])
            Voucher._default_manager.all().filter(code=voucher["code"]).exists()

    n = len(flat_rows)
    cases.voucher_queries = voucher_queries
    return [
        ("flat .data, one per object", "object", output(flat), output(accelerated(flat)),
         by_hand, n),
        ("nested .data, one per object", "object", nested_output(nested),
         nested_output(accelerated(nested)), None, len(nested_rows)),
        ("page of 100, many=True", "page", page_output(flat), page_output(accelerated(flat)),
         None, 10),
        ("valid payload, no DB validator", "payload", validate(OrderIn, payloads),
         validate(accelerated(OrderIn), payloads), None, n),
        ("valid payload, FK + unique", "payload", validate(VoucherIn, vouchers),
         validate(accelerated(VoucherIn), vouchers), None, n),
        ("invalid payload, 3 bad fields", "payload", validate(OrderIn, bad),
         validate(accelerated(OrderIn), bad), None, n),
        ("form payload (QueryDict)", "payload", validate(OrderIn, forms),
         validate(accelerated(OrderIn), forms), None, n),
        ("10 custom fields, .data", "object", output(Custom), output(accelerated(Custom)),
         None, n),
    ], classes


def main():
    parser = argparse.ArgumentParser(description="one serializer per object: DRF vs vellorin_core")
    parser.add_argument("--objects", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    bench_output.configure()
    table, _ = cases(args.objects)
    rows = []
    for name, unit, plain, fast, hand, n in table:
        expected = plain()
        if fast() != expected:
            raise SystemExit(f"{name}: vellorin_core's result differs from DRF's")
        if hand is not None and hand() != expected:
            raise SystemExit(f"{name}: the hand-written function differs from DRF's")
        ratios, plain_times, fast_times, hand_times = [], [], [], []
        for round_no in range(args.rounds):
            if round_no % 2:
                tf, tp = _timed(fast), _timed(plain)
            else:
                tp, tf = _timed(plain), _timed(fast)
            ratios.append(tp / tf)
            plain_times.append(tp / n)
            fast_times.append(tf / n)
            if hand is not None:
                hand_times.append(_timed(hand) / n)
        rows.append((name, unit, min(plain_times), min(fast_times),
                     min(hand_times) if hand_times else None, ratios))

    print(f"one serializer per {args.objects} objects/payloads ({args.rounds} rounds, "
          "results checked equal)")
    print(f"  {'case':<32}{'DRF':>10}{'vellorin':>10}{'by hand':>10}{'vs DRF':>9}"
          f"{'range':>14}")
    for name, unit, plain, fast, hand, ratios in rows:
        record("single", name, fast, plain, "DRF")
        hand_text = f"{hand * 1e6:>8.1f}us" if hand is not None else f"{'-':>10}"
        spread = f"{min(ratios):.1f}-{max(ratios):.1f}x"
        print(f"  {name:<32}{plain * 1e6:>8.1f}us{fast * 1e6:>8.1f}us{hand_text}"
              f"{statistics.median(ratios):>8.1f}x{spread:>14}")
    print("  (times per object or payload, per page for the page; best round)")
    queries = min(_timed(cases.voucher_queries) for _ in range(args.rounds)) / args.objects
    plain_fk = next(row[2] for row in rows if row[0] == "valid payload, FK + unique")
    print(f"  the FK + unique payload's two queries alone (Django's ORM, as DRF's field and "
          f"validator run them):\n  {queries * 1e6:.1f}us, so no path that runs them is more "
          f"than {plain_fk / queries:.1f}x faster than DRF there")


if __name__ == "__main__":
    main()
