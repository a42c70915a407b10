"""`serializer.data` with many=True: plain DRF, a hand-written comprehension
and vellorin_core.

10,000 orders from an in-memory SQLite database (USE_TZ with the current zone
Europe/Paris):
(a) a flat ModelSerializer of ten fields: integer pk, three text fields,
    boolean, decimal, aware datetime, date, UUID and choice;
(b) the same with a nested author (a foreign key, select_related) and a nested
    list of labels (a prefetched many-to-many relation);
(c) (a) with one more field whose source is a Django display method
    (`get_state_display`), a callable DRF inspects before it calls it.
Each case is timed with DRF's own `Serializer(rows, many=True).data`, with a
hand-written list comprehension of dict displays that builds the identical
output (checked equal), and with the accelerated serializer. Querysets are
evaluated before timing; each timing is the best of several runs. Prints the
ratios of one run.

`payload()` returns the serialized rows of the order serializer that the
input and JSON benchmarks use (ten writable fields with a foreign key).

Usage: python benchmarks/bench_output.py [--rows N] [--repeat N]
"""

import argparse
import datetime
import decimal
import gc
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def configure():
    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure(
            USE_TZ=True,
            TIME_ZONE="Europe/Paris",
            SECRET_KEY="bench",
            DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
            INSTALLED_APPS=["django.contrib.contenttypes", "rest_framework", "benchapp"],
            DEFAULT_AUTO_FIELD="django.db.models.AutoField",
        )
        django.setup()


def fill(rows, seed=7):
    from benchapp.models import Customer, Label, Order
    from django.db import connection

    with connection.schema_editor() as editor:
        for model in (Customer, Label, Order):
            editor.create_model(model)
    rnd = random.Random(seed)
    Customer.objects.bulk_create(
        Customer(name=f"Customer {i} \u00e9", email=f"c{i}@example.org") for i in range(500))
    Label.objects.bulk_create(Label(name=f"label-{i}", color=f"#{i:06x}") for i in range(20))
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    Order.objects.bulk_create(
        Order(
            reference=f"ORD-{i:08d}",
            title=f"Order number {i} for the \u00e9t\u00e9 catalogue",
            note=rnd.choice(["", "Leave at the door.", "Call first, then \"ring\" twice."]),
            customer_id=rnd.randint(1, 500),
            quantity=rnd.randint(1, 1000),
            weight=rnd.random() * 100,
            total=decimal.Decimal(rnd.randint(0, 10**7)) / 100,
            paid=rnd.random() < 0.5,
            due=datetime.date(2024, 1, 1) + datetime.timedelta(days=rnd.randint(0, 365)),
            created=start + datetime.timedelta(seconds=rnd.randint(0, 10**7),
                                               microseconds=rnd.randint(0, 999999)),
            state=rnd.choice(["new", "paid", "sent"]),
        )
        for i in range(rows))
    through = Order.labels.through
    through.objects.bulk_create(
        through(order_id=order_id, label_id=label_id)
        for order_id in range(1, rows + 1)
        for label_id in rnd.sample(range(1, 21), rnd.randint(0, 4)))


FLAT_FIELDS = ["id", "reference", "title", "note", "paid", "total", "created", "due", "token",
               "state"]


def serializers():
    """{name: serializer class}: the order serializer of `payload()`, (a) and (b)."""
    from benchapp.models import Customer, Label, Order
    from rest_framework import serializers

    class OrderSerializer(serializers.ModelSerializer):
        class Meta:
            model = Order
            fields = ["id", "reference", "customer", "quantity", "weight", "total", "paid",
                      "due", "created", "token", "state"]

    class FlatSerializer(serializers.ModelSerializer):
        class Meta:
            model = Order
            fields = FLAT_FIELDS

    class CustomerSerializer(serializers.ModelSerializer):
        class Meta:
            model = Customer
            fields = ["id", "name", "email"]

    class LabelSerializer(serializers.ModelSerializer):
        class Meta:
            model = Label
            fields = ["id", "name", "color"]

    class NestedSerializer(FlatSerializer):
        customer = CustomerSerializer(read_only=True)
        labels = LabelSerializer(many=True, read_only=True)

        class Meta(FlatSerializer.Meta):
            fields = FLAT_FIELDS + ["customer", "labels"]

    class DisplaySerializer(FlatSerializer):
        state_label = serializers.CharField(source="get_state_display", read_only=True)

        class Meta(FlatSerializer.Meta):
            fields = FLAT_FIELDS + ["state_label"]

    return {"orders": OrderSerializer, "flat": FlatSerializer, "nested": NestedSerializer,
            "display": DisplaySerializer}


def _iso(value, zone):
    text = value.astimezone(zone).isoformat()
    return text[:-6] + "Z" if text.endswith("+00:00") else text


def comprehension_flat(rows):
    """What a developer would write by hand for (a)."""
    from django.utils import timezone

    zone = timezone.get_current_timezone()
    cents = decimal.Decimal("0.01")
    return [
        {"id": o.id, "reference": o.reference, "title": o.title, "note": o.note, "paid": o.paid,
         "total": "{:f}".format(o.total.quantize(cents)), "created": _iso(o.created, zone),
         "due": o.due.isoformat(), "token": str(o.token), "state": o.state}
        for o in rows
    ]


def comprehension_nested(rows):
    """The same for (b)."""
    from django.utils import timezone

    zone = timezone.get_current_timezone()
    cents = decimal.Decimal("0.01")
    return [
        {"id": o.id, "reference": o.reference, "title": o.title, "note": o.note, "paid": o.paid,
         "total": "{:f}".format(o.total.quantize(cents)), "created": _iso(o.created, zone),
         "due": o.due.isoformat(), "token": str(o.token), "state": o.state,
         "customer": {"id": o.customer.id, "name": o.customer.name, "email": o.customer.email},
         "labels": [{"id": label.id, "name": label.name, "color": label.color}
                    for label in o.labels.all()]}
        for o in rows
    ]


def comprehension_display(rows):
    """The same for (c)."""
    flat = comprehension_flat(rows)
    for row, o in zip(flat, rows):
        row["state_label"] = o.get_state_display()
    return flat


def accelerated(cls):
    from vellorin_core.serializers import AcceleratedSerializerMixin

    return type(cls.__name__, (AcceleratedSerializerMixin, cls), {})


def best_of(fn, repeat=5):
    """The best time of `repeat` runs of `fn`. Garbage left by the previous run
    (DRF's ReturnList and its serializer form a cycle, so a result is freed
    only by the garbage collector) is collected before each run, untimed, so
    that no run pays for another's result."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


_CACHE = {}


def cases(rows):
    """{name: (serializer class, evaluated rows, hand-written equivalent)}"""
    if rows not in _CACHE:
        configure()
        from benchapp.models import Order

        if not _CACHE:
            fill(rows)
        classes = serializers()
        _CACHE[rows] = {
            "orders": (classes["orders"], list(Order.objects.all()), None),
            "(a) flat, 10 fields": (classes["flat"], list(Order.objects.all()),
                                    comprehension_flat),
            "(b) + author, labels": (
                classes["nested"],
                list(Order.objects.select_related("customer").prefetch_related("labels")),
                comprehension_nested),
            "(c) + display method": (classes["display"], list(Order.objects.all()),
                                     comprehension_display),
        }
    return _CACHE[rows]


def payload(rows=10_000):
    """The serialized orders (plain DRF's output) that the input and JSON
    benchmarks start from."""
    cls, objects, _ = cases(rows)["orders"]
    return cls(objects, many=True).data


def main():
    parser = argparse.ArgumentParser(description="serializer.data: DRF vs vellorin_core")
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    results = []
    for name, (cls, objects, by_hand) in cases(args.rows).items():
        if by_hand is None:
            continue
        fast_cls = accelerated(cls)
        plain_data = cls(objects, many=True).data
        if fast_cls(objects, many=True).data != plain_data:
            raise SystemExit(f"{name}: accelerated output differs from DRF's")
        if by_hand(objects) != plain_data:
            raise SystemExit(f"{name}: the hand-written comprehension differs from DRF's")
        plain = best_of(lambda: cls(objects, many=True).data, args.repeat)
        hand = best_of(lambda: by_hand(objects), args.repeat)
        fast = best_of(lambda: fast_cls(objects, many=True).data, args.repeat)
        results.append((name, plain, hand, fast))

    print(f"serializer.data, many=True, {args.rows} rows "
          f"(best of {args.repeat}; outputs checked equal)")
    print(f"  {'case':<22}{'DRF':>10}{'by hand':>10}{'vellorin':>10}{'vs DRF':>9}{'vs hand':>9}")
    from _results import record

    for name, plain, hand, fast in results:
        record("output", name, fast, plain, "DRF")
        print(f"  {name:<22}{plain * 1e3:>8.1f}ms{hand * 1e3:>8.1f}ms{fast * 1e3:>8.1f}ms"
              f"{plain / fast:>8.1f}x{hand / fast:>8.1f}x")


if __name__ == "__main__":
    main()
