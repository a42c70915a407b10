"""`is_valid()`: plain DRF against vellorin_core.

The serializers of the output benchmark, validating the payloads that their
`.data` produced (10,000 orders): a ModelSerializer of ten writable fields of
the common types (text, integer, float, decimal, boolean, date, aware
datetime, UUID, choice, foreign key), the same with the foreign key given as
a plain integer column (so that no database query is made per payload), and
the same with a writable nested list of five labels per order. Each case is
timed with valid payloads and with invalid ones (three bad fields per order,
and one bad label in the nested case), as one `many=True` serializer over all
payloads and as one serializer per payload (a request's real cost: field
construction and compilation included). Results (`is_valid()`,
`validated_data`, `errors`) are checked equal before timing; each timing is
the best of several runs. Prints the ratios of one run.

Usage: python benchmarks/bench_input.py [--rows N] [--repeat N]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_output  # noqa: E402  (the same models, data and settings)
from _results import record  # noqa: E402


def serializers():
    from benchapp.models import Label, Order
    from rest_framework import serializers

    class OrderIn(serializers.ModelSerializer):
        class Meta:
            model = Order
            fields = ["id", "reference", "customer", "quantity", "weight", "total", "paid", "due",
                      "created", "token", "state"]

    class OrderColumnsIn(OrderIn):
        customer = serializers.IntegerField(source="customer_id", min_value=1)

        class Meta(OrderIn.Meta):
            pass

    class LabelIn(serializers.ModelSerializer):
        class Meta:
            model = Label
            fields = ["name", "color"]

    class OrderLabelsIn(OrderColumnsIn):
        labels = LabelIn(many=True)

        class Meta(OrderColumnsIn.Meta):
            fields = OrderIn.Meta.fields + ["labels"]

    return {
        "10 fields, FK": OrderIn,
        "10 fields, FK column": OrderColumnsIn,
        "+ nested list of 5": OrderLabelsIn,
    }


def payloads(rows):
    """(valid payloads, invalid payloads, valid with labels, invalid with
    labels): plain dicts as a JSON parser gives them."""
    import json

    from rest_framework.utils.encoders import JSONEncoder

    data = json.loads(json.dumps(bench_output.payload(rows), cls=JSONEncoder))
    valid = [dict(item) for item in data]
    invalid = [dict(item, quantity=f"x{index}", total="12.345", state="bogus")
               for index, item in enumerate(data)]
    labels = [{"name": f"label-{i}", "color": f"#{i:06x}"} for i in range(5)]
    valid_nested = [dict(item, labels=[dict(label) for label in labels]) for item in valid]
    invalid_nested = [dict(item, labels=[dict(label) for label in labels[:4]] +
                           [{"name": "not a slug", "color": "#123"}]) for item in invalid]
    return valid, invalid, valid_nested, invalid_nested


def accelerated(cls):
    return bench_output.accelerated(cls)


def many(cls, data):
    serializer = cls(data=data, many=True)
    ok = serializer.is_valid()
    return ok, serializer.validated_data if ok else None, serializer.errors


def each(cls, data):
    results = []
    for item in data:
        serializer = cls(data=item)
        ok = serializer.is_valid()
        results.append((ok, serializer.validated_data if ok else None, serializer.errors))
    return results


def main():
    parser = argparse.ArgumentParser(description="is_valid(): DRF vs vellorin_core")
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    bench_output.configure()
    bench_output.cases(args.rows)  # fills the database
    valid, invalid, valid_nested, invalid_nested = payloads(args.rows)
    cases = []
    for name, cls in serializers().items():
        nested = name.startswith("+")
        cases.append((name, "valid", cls, valid_nested if nested else valid))
        cases.append((name, "invalid", cls, invalid_nested if nested else invalid))

    results = []
    for name, kind, cls, data in cases:
        fast_cls = accelerated(cls)
        row = [name, kind]
        for run in (many, each):
            plain_result = run(cls, data)
            if plain_result != run(fast_cls, data):
                raise SystemExit(f"{name}, {kind}, {run.__name__}: results differ")
            if run is many and plain_result[0] != (kind == "valid"):
                raise SystemExit(f"{name}, {kind}: is_valid() is {plain_result[0]}")
            plain = bench_output.best_of(lambda: run(cls, data), args.repeat)
            fast = bench_output.best_of(lambda: run(fast_cls, data), args.repeat)
            row += [plain, fast]
        results.append(row)

    print(f"is_valid(), {args.rows} payloads (best of {args.repeat}; results checked equal)")
    print(f"  {'case':<22}{'payloads':<9}{'many=True: DRF':>15}{'vellorin':>10}{'speed-up':>9}"
          f"{'per payload: DRF':>18}{'vellorin':>10}{'speed-up':>9}")
    for name, kind, plain, fast, plain_each, fast_each in results:
        record("input", f"{name}, {kind}, many=True", fast, plain, "DRF")
        record("input", f"{name}, {kind}, per payload", fast_each, plain_each, "DRF")
        print(f"  {name:<22}{kind:<9}{plain * 1e3:>13.0f}ms{fast * 1e3:>8.0f}ms"
              f"{plain / fast:>8.1f}x{plain_each * 1e3:>16.0f}ms{fast_each * 1e3:>8.0f}ms"
              f"{plain_each / fast_each:>8.1f}x")


if __name__ == "__main__":
    main()
