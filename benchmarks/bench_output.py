"""`serializer.data` with many=True: plain DRF against vellorin_core.

Two serializers over 10,000 orders from an in-memory SQLite database: a
ModelSerializer of ten fields of the common types (text, integer, float,
decimal, boolean, date, aware datetime, UUID, choice, foreign key), and the
same with a nested list of labels (a prefetched many-to-many relation).
Querysets are evaluated before timing; each timing is the best of several
runs of `Serializer(rows, many=True).data`. Prints the ratios of one run.

`payload()` returns the serialized rows, for other benchmarks.

Usage: python benchmarks/bench_output.py [--rows N]
"""

import argparse
import datetime
import decimal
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


def serializers():
    from benchapp.models import Label, Order
    from rest_framework import serializers

    class OrderSerializer(serializers.ModelSerializer):
        class Meta:
            model = Order
            fields = ["id", "reference", "customer", "quantity", "weight", "total", "paid",
                      "due", "created", "token", "state"]

    class LabelSerializer(serializers.ModelSerializer):
        class Meta:
            model = Label
            fields = ["id", "name", "color"]

    class OrderWithLabelsSerializer(OrderSerializer):
        labels = LabelSerializer(many=True, read_only=True)

        class Meta(OrderSerializer.Meta):
            fields = OrderSerializer.Meta.fields + ["labels"]

    return OrderSerializer, OrderWithLabelsSerializer


def accelerated(cls):
    from vellorin_core.serializers import AcceleratedSerializerMixin

    return type(cls.__name__, (AcceleratedSerializerMixin, cls), {})


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


_CACHE = {}


def cases(rows):
    """{name: (serializer class, evaluated rows)}"""
    if rows not in _CACHE:
        configure()
        from benchapp.models import Order

        if not _CACHE:
            fill(rows)
        flat, nested = serializers()
        _CACHE[rows] = {
            "flat, 10 fields": (flat, list(Order.objects.all())),
            "with nested list": (nested, list(Order.objects.prefetch_related("labels"))),
        }
    return _CACHE[rows]


def payload(rows=10_000, case="flat, 10 fields"):
    """The serialized rows (plain DRF's output) of one benchmark case."""
    cls, objects = cases(rows)[case]
    return cls(objects, many=True).data


def main():
    parser = argparse.ArgumentParser(description="serializer.data: DRF vs vellorin_core")
    parser.add_argument("--rows", type=int, default=10_000)
    args = parser.parse_args()

    results = []
    for name, (cls, objects) in cases(args.rows).items():
        fast_cls = accelerated(cls)
        plain_data = cls(objects, many=True).data
        fast_data = fast_cls(objects, many=True).data
        if plain_data != fast_data:
            raise SystemExit(f"{name}: outputs differ")
        plain = best_of(lambda: cls(objects, many=True).data)
        fast = best_of(lambda: fast_cls(objects, many=True).data)
        results.append((name, plain, fast))

    print(f"serializer.data, many=True, {args.rows} rows (best of 5; outputs checked equal)")
    print(f"  {'case':<20}{'DRF':>11}{'vellorin':>11}{'speed-up':>10}")
    for name, plain, fast in results:
        print(f"  {name:<20}{plain * 1e3:>9.1f}ms{fast * 1e3:>9.1f}ms{plain / fast:>9.1f}x")


if __name__ == "__main__":
    main()
