"""The bookshop demo: a Django + DRF API on an embedded SQLite database, served
plainly and with vellorin_core, compared byte for byte and timed.

Generates the data (tens of thousands of rows), then requests the list and
detail endpoints and the write endpoints (review create, review and book
updates, valid and invalid payloads) through Django's test client, with plain
DRF and with `vellorin_core.enable()` and vellorin_core's JSON renderer and
parser in alternating rounds (writes rolled back after every run, so that both
modes start from the same data), checks that every status code and response
body is byte-identical, prints a table of timings, then where each request's
time goes (database, ORM, serializer, parser, renderer, the rest), and the
serializers alone.

With --http, instead serves the shop over real HTTP with gunicorn, plain and
accelerated, and loads it (see over_http.py).

Usage: python demo/run_demo.py [--books N] [--repeat N] [--db PATH]
                               [--http [--seconds S] [--client auto|wrk|python]]
"""

import argparse
import contextlib
import datetime
import decimal
import gc
import json
import os
import random
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def configure(db_path):
    """Django set up with the demo's settings (`bookshop/settings.py`), plain
    DRF: the demo switches acceleration on and off itself."""
    import django

    os.environ["VELLORIN_DEMO_DB"] = db_path
    os.environ["VELLORIN_DEMO_ACCELERATE"] = "0"
    os.environ["DJANGO_SETTINGS_MODULE"] = "bookshop.settings"
    django.setup()


class Progress:
    def __init__(self, total):
        self.total = total
        self.done = 0
        self.start = time.perf_counter()

    def add(self, what, count):
        self.done += count
        rate = self.done / max(time.perf_counter() - self.start, 1e-9)
        print(f"\r  generating data: {self.done:>7}/{self.total} rows ({what:<12}) "
              f"{rate:>8.0f} rows/s", end="", flush=True)

    def finish(self):
        print(f"\r  generated {self.done} rows in {time.perf_counter() - self.start:.1f}s"
              + " " * 40)


def generate(books, seed=2024):
    from bookshop.models import Author, AuthorProfile, Book, Publisher, Review, Tag
    from django.db import connection, transaction

    with connection.schema_editor() as editor:
        for model in (Publisher, Author, AuthorProfile, Tag, Book, Review):
            editor.create_model(model)

    rnd = random.Random(seed)
    n_publishers, n_authors, n_tags = max(books // 100, 5), max(books // 10, 20), 60
    words = ("river stone night garden silver winter echo harbor lantern paper atlas orbit "
             "quiet north ember maple violet cedar drift meadow signal hollow tide").split()
    names = ("Ana Ben Chloé Dmitri Eun-ji Fatima Gustav Hiro Inès Jonas Kofi Lena Mateo "
             "Nadia Olek Priya Quentin Rosa Søren Tomás Uma Viktor Wen Yara Zoë").split()
    surnames = ("Álvarez Berg Chen Dubois Eriksen Fischer García Haddad Ivanova Jensen Kim "
                "López Müller Nowak Okafor Petrov Rossi Sato Tanaka Urban Weber Zhang").split()
    utc = datetime.timezone.utc
    n_links = books * 2 + books * 3
    n_reviews = books * 3
    progress = Progress(n_publishers + 2 * n_authors + n_tags + books + n_links + n_reviews)
    batch = 2000

    def chunks(make, count, what):
        for start in range(0, count, batch):
            rows = [make(i) for i in range(start, min(start + batch, count))]
            yield rows
            progress.add(what, len(rows))

    def when(year0=2015):
        return datetime.datetime(year0, 1, 1, tzinfo=utc) + datetime.timedelta(
            seconds=rnd.randint(0, 10 * 365 * 86400), microseconds=rnd.randint(0, 999999))

    with transaction.atomic():
        for rows in chunks(lambda i: Publisher(
                name=f"{rnd.choice(words).title()} {rnd.choice(words).title()} Press",
                country=rnd.choice(["DE", "FR", "GB", "US", "JP", "BR", "IN"]),
                founded=datetime.date(1800 + rnd.randint(0, 220), rnd.randint(1, 12),
                                      rnd.randint(1, 28)),
                website=f"https://publisher-{i}.example.com/"), n_publishers, "publishers"):
            Publisher.objects.bulk_create(rows)
        for rows in chunks(lambda i: Author(
                name=f"{rnd.choice(names)} {rnd.choice(surnames)}",
                email=f"author{i}@example.org",
                born=(datetime.date(1930 + rnd.randint(0, 70), rnd.randint(1, 12),
                                    rnd.randint(1, 28)) if rnd.random() < 0.8 else None),
                active=rnd.random() < 0.9), n_authors, "authors"):
            Author.objects.bulk_create(rows)
        for rows in chunks(lambda i: AuthorProfile(
                author_id=i + 1,
                bio=" ".join(rnd.choice(words) for _ in range(rnd.randint(5, 30))),
                followers=rnd.randint(0, 10**6)), n_authors, "profiles"):
            AuthorProfile.objects.bulk_create(rows)
        for rows in chunks(lambda i: Tag(slug=f"{words[i % len(words)]}-{i}",
                                         label=f"{words[i % len(words)].title()} {i}"),
                           n_tags, "tags"):
            Tag.objects.bulk_create(rows)
        for rows in chunks(lambda i: Book(
                title=" ".join(rnd.choice(words) for _ in range(rnd.randint(1, 5))).title(),
                isbn=f"978-{rnd.randint(0, 9)}-{rnd.randint(1000, 9999)}-{rnd.randint(1000, 9999)}-{rnd.randint(0, 9)}",
                publisher_id=rnd.randint(1, n_publishers),
                pages=rnd.randint(40, 1200),
                price=decimal.Decimal(rnd.randint(199, 9999)) / 100,
                rating=round(rnd.uniform(1, 5), 2) if rnd.random() < 0.85 else None,
                in_stock=rnd.random() < 0.7,
                published=datetime.date(1950 + rnd.randint(0, 74), rnd.randint(1, 12),
                                        rnd.randint(1, 28)),
                created=when(),
                updated=when(2020) if rnd.random() < 0.5 else None,
                format=rnd.choice(["hc", "pb", "eb", "ab"])), books, "books"):
            Book.objects.bulk_create(rows)
        book_authors, book_tags = Book.authors.through, Book.tags.through
        links = []
        for book_id in range(1, books + 1):
            for author_id in rnd.sample(range(1, n_authors + 1), 2):
                links.append(book_authors(book_id=book_id, author_id=author_id))
        for rows in chunks(lambda i: links[i], len(links), "book authors"):
            book_authors.objects.bulk_create(rows)
        links = []
        for book_id in range(1, books + 1):
            for tag_id in rnd.sample(range(1, n_tags + 1), 3):
                links.append(book_tags(book_id=book_id, tag_id=tag_id))
        for rows in chunks(lambda i: links[i], len(links), "book tags"):
            book_tags.objects.bulk_create(rows)
        readers = {}

        def reader(book_id):
            # One review per reader and book (the model's unique constraint).
            taken = readers.setdefault(book_id, set())
            while True:
                name = f"{rnd.choice(names)} {rnd.choice(surnames)[0]}."
                if name not in taken:
                    taken.add(name)
                    return name

        for rows in chunks(lambda i: Review(
                book_id=i % books + 1,
                reviewer=reader(i % books + 1),
                stars=rnd.randint(1, 5),
                text=" ".join(rnd.choice(words) for _ in range(rnd.randint(3, 40))).capitalize()
                + rnd.choice([".", "!", " \u2014 recommended.", " \U0001f4da"]),
                created=when(2018),
                verified=rnd.random() < 0.6), n_reviews, "reviews"):
            Review.objects.bulk_create(rows)
    progress.finish()


def modes():
    """(label, switch) pairs: plain DRF, then vellorin_core (every serializer
    accelerated, its JSON renderer and parser)."""
    import vellorin_core
    from rest_framework import parsers, renderers, views
    from vellorin_core.parsers import JSONParser as FastJSONParser
    from vellorin_core.renderers import JSONRenderer as FastJSONRenderer

    def plain():
        vellorin_core.disable()
        views.APIView.renderer_classes = [renderers.JSONRenderer]
        views.APIView.parser_classes = [parsers.JSONParser]

    def fast():
        vellorin_core.enable()
        views.APIView.renderer_classes = [FastJSONRenderer]
        views.APIView.parser_classes = [FastJSONParser]

    return [("DRF", plain), ("vellorin_core", fast)]


class Endpoint:
    """One row of the tables: a sequence of requests, (method, url, payload,
    expected status). A sequence that writes runs in a transaction rolled back
    afterwards, so that every run (and each mode) starts from the same data:
    the same ids, the same unique checks."""

    def __init__(self, label, requests):
        self.label = label
        self.requests = requests
        self.writes = any(method != "GET" for method, *_ in requests)

    def run(self, client, timer=None):
        """The responses [(status, body)] and the mean time per request. The
        garbage of earlier requests is collected before each one, untimed, so
        that no request pays for another's (DRF's serializers and fields refer
        to each other and are freed only by the garbage collector). With a
        `timer` (timing.Split), also the mean split per request."""
        from django.db import transaction

        responses, elapsed = [], 0.0
        split = {}
        with transaction.atomic() if self.writes else contextlib.nullcontext():
            for method, url, payload, status in self.requests:
                def call():
                    if method == "GET":
                        return client.get(url)
                    return client.generic(method, url, json.dumps(payload),
                                          content_type="application/json")
                gc.collect()
                if timer is None:
                    start = time.perf_counter()
                    response = call()
                    elapsed += time.perf_counter() - start
                else:
                    response = timer.request(call)
                    elapsed += timer.total
                    for key, value in timer.totals.items():
                        split[key] = split.get(key, 0.0) + value
                    split["rest"] = split.get("rest", 0.0) + timer.rest
                if response.status_code != status:
                    raise SystemExit(f"{method} {url}: HTTP {response.status_code}, expected "
                                     f"{status}\n{response.content[:500]!r}")
                responses.append((response.status_code, response.content))
            if self.writes:
                transaction.set_rollback(True)
        n = len(self.requests)
        return responses, elapsed / n, {key: value / n for key, value in split.items()}


def compare(endpoints_, client, repeat, timer=None, budget=2.0, cap=20):
    """Each endpoint in alternating rounds, one run per mode and round (after
    an untimed run per mode that compiles serializers and fills caches), at
    least `repeat` rounds and more while the endpoint has taken less than
    `budget` seconds, three times that for writes (at most `cap`): a write
    run of the same code varies by a quarter from round to round here, so
    the best of a few rounds says little. Yields (endpoint, {mode:
    responses}, {mode: best time per request}, {mode: [split per request of
    each run]})."""
    for endpoint in endpoints_:
        responses, best, splits = {}, {}, {}
        started = time.perf_counter()
        rounds = 0
        allowed = budget * (3 if endpoint.writes else 1)
        while rounds < repeat or (time.perf_counter() - started < allowed and rounds < cap):
            rounds += 1
            for name, switch in modes():
                switch()
                if name not in responses:
                    responses[name] = endpoint.run(client)[0]
                got, elapsed, split = endpoint.run(client, timer)
                if got != responses[name]:
                    raise SystemExit(f"{endpoint.label}: responses of one mode differ "
                                     "between runs")
                if elapsed < best.get(name, float("inf")):
                    best[name] = elapsed
                splits.setdefault(name, []).append(split)
        modes()[0][1]()
        yield endpoint, responses, best, splits


def write_payloads(books):
    """Deterministic write requests from the generated data: valid and invalid
    reviews, a duplicate, review and book updates."""
    from bookshop.models import Author, Book, Publisher, Review, Tag

    rnd = random.Random(7)
    n_publishers, n_authors = Publisher.objects.count(), Author.objects.count()
    slugs = list(Tag.objects.values_list("slug", flat=True))
    zones = ["+02:00", "Z", "-05:30", ".123456+01:00"]

    def review(i, stars=None, text=None):
        return {"book": rnd.randint(1, books), "reviewer": f"Demo reader {i}",
                "stars": stars or rnd.randint(1, 5),
                "text": text or "Read it twice, and the second time it was even better; "
                                f"chapter {rnd.randint(1, 40)} stays with you.",
                "created": f"2024-0{rnd.randint(1, 9)}-1{rnd.randint(0, 9)}T1{rnd.randint(0, 9)}:"
                           f"3{rnd.randint(0, 9)}:00{rnd.choice(zones)}",
                "verified": rnd.random() < 0.5}

    create = [("POST", "/api/reviews/", review(i), 201) for i in range(20)]
    invalid = [("POST", "/api/reviews/", payload, 400) for payload in (
        {**review(100), "stars": 9},
        {**review(101), "book": books + 1000, "text": ""},
        {**review(102), "stars": 1, "text": "Dull."},
        {"reviewer": "X", "created": "yesterday", "verified": "perhaps"},
        {**review(103), "stars": "many", "book": "one"},
    )]
    taken = Review.objects.order_by("id").values("book_id", "reviewer")[:10]
    duplicate = [("POST", "/api/reviews/", {**review(200 + i), "book": row["book_id"],
                                            "reviewer": row["reviewer"]}, 400)
                 for i, row in enumerate(taken)]
    patch = [("PATCH", f"/api/reviews/{rnd.randint(1, 3 * books)}/",
              {"stars": rnd.randint(2, 5), "text": f"Second thoughts, after {i + 2} readings."},
              200) for i in range(20)]

    def book(i):
        return {"title": f"Revised Edition {i}",
                "isbn": f"978-{rnd.randint(0, 9)}-{rnd.randint(1000, 9999)}-"
                        f"{rnd.randint(1000, 9999)}-{rnd.randint(0, 9)}",
                "publisher": rnd.randint(1, n_publishers),
                "authors": rnd.sample(range(1, n_authors + 1), 2),
                "tags": rnd.sample(slugs, 3), "pages": rnd.randint(40, 1200),
                "price": f"{rnd.randint(199, 9999) / 100:.2f}",
                "rating": round(rnd.uniform(1, 5), 2), "in_stock": rnd.random() < 0.5,
                "published": f"20{rnd.randint(10, 24)}-0{rnd.randint(1, 9)}-1{rnd.randint(0, 9)}",
                "updated": f"2025-03-1{rnd.randint(0, 9)}T08:15:00+01:00",
                "format": rnd.choice(["hc", "pb", "eb", "ab"])}

    put = [("PUT", f"/api/books/{rnd.randint(1, books)}/", book(i), 200) for i in range(20)]
    return create, invalid, duplicate, patch, put


def endpoints(books):
    from bookshop.models import Book, Review

    busiest = Book.objects.order_by("-pages").values_list("id", flat=True).first()
    reviews = Review.objects.count()
    create, invalid, duplicate, patch, put = write_payloads(books)

    def get(label, url):
        return Endpoint(label, [("GET", url, None, 200)])

    return [
        get("book list, 100 (default page)", "/api/books/"),
        get("book list, 1000", "/api/books/?limit=1000"),
        get(f"book list, 2000 from {books // 2}", f"/api/books/?limit=2000&offset={books // 2}"),
        get("author list, 2000", "/api/authors/?limit=2000"),
        get("review list, 5000", f"/api/reviews/?limit=5000&offset={reviews // 3}"),
        get("book detail (nested)", f"/api/books/{busiest}/"),
        get("book detail, another", f"/api/books/{books // 3}/"),
        Endpoint("review create (POST)", create),
        Endpoint("review create, invalid (400)", invalid),
        Endpoint("review create, duplicate (400)", duplicate),
        Endpoint("review update (PATCH)", patch),
        Endpoint("book update (PUT)", put),
    ]


def serialization_only(repeat, books):
    from bookshop import views
    from rest_framework import views as drf_views

    cases = [
        ("BookListSerializer, many", views.BookList, 5000, books // 4, True),
        ("AuthorSerializer, many", views.AuthorList, 2000, 0, True),
        ("ReviewSerializer, many", views.ReviewList, 10000, 0, True),
        ("BookDetailSerializer, one by one", views.BookDetail, 300, 0, False),
    ]
    results = []
    for label, view, count, offset, many in cases:
        objects = list(view.queryset.all()[offset:offset + count])
        serializer = view.serializer_class

        def work():
            renderer = drf_views.APIView.renderer_classes[0]()
            if many:
                return renderer.render(serializer(objects, many=True).data)
            return b"".join(renderer.render(serializer(obj).data) for obj in objects)

        timings, outputs = {}, {}
        for name, switch in modes():
            switch()
            outputs[name] = work()
            best = float("inf")
            for _ in range(repeat):
                gc.collect()
                start = time.perf_counter()
                work()
                best = min(best, time.perf_counter() - start)
            timings[name] = best
        if outputs["DRF"] != outputs["vellorin_core"]:
            raise SystemExit(f"{label}: outputs differ")
        results.append((label, len(objects), timings["DRF"], timings["vellorin_core"]))
    return results


def time_split(client, rows, repeat):
    """Each endpoint's requests again, in each mode, with timers around the
    database, the ORM, the serializer, the parser and the renderer: the
    median of each part over the runs (per request), so that one run's
    hiccup does not land in one part; the request's time is their sum."""
    from bookshop import timing
    from rest_framework import parsers, renderers
    from vellorin_core.parsers import JSONParser as FastJSONParser
    from vellorin_core.renderers import JSONRenderer as FastJSONRenderer

    timer = timing.Split()
    results = []
    timing.install([renderers.JSONRenderer, FastJSONRenderer],
                   [parsers.JSONParser, FastJSONParser])
    try:
        for endpoint, _responses, _best, splits in compare(rows, client, repeat, timer,
                                                           budget=1.0):
            medians = {}
            for name, runs in splits.items():
                split = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
                medians[name] = (sum(split.values()), split)
            results.append((endpoint.label, medians))
    finally:
        timing.uninstall()
    return results


def print_split(results):
    columns = ("database", "ORM", "serializer", "parser", "renderer", "rest")
    header = (f"{'endpoint':<31}{'mode':<9}{'request':>10}"
              + "".join(f"{c:>14}" for c in columns) + f"{'ser+rend':>10}")
    print(header)
    print("-" * len(header))
    for label, splits in results:
        for i, (name, (total, split)) in enumerate(splits.items()):
            cells = "".join(f"{split[c] * 1e3:>8.2f}ms{split[c] / total * 100:>3.0f}%"
                            for c in columns)
            share = (split["serializer"] + split["renderer"]) / total * 100
            print(f"{label if i == 0 else '':<31}{'DRF' if name == 'DRF' else 'vellorin':<9}"
                  f"{total * 1e3:>8.2f}ms{cells}{share:>9.0f}%")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0].replace("\n", " "),
        epilog="--http: instead of the in-process tables, serve the shop with gunicorn "
               "(one sync worker on 127.0.0.1, a free port), once plain and once "
               "accelerated, check that the responses are identical and load each "
               "endpoint for a few seconds with wrk (or a small Python client).")
    parser.add_argument("--books", type=int, default=20_000, help="number of books (default 20000)")
    parser.add_argument("--repeat", type=int, default=5,
                        help="at least this many alternating rounds per endpoint (default 5)")
    parser.add_argument("--db", default=None, help="SQLite file (default: a temporary file)")
    parser.add_argument("--http", action="store_true",
                        help="serve over real HTTP with gunicorn and load it (see below)")
    parser.add_argument("--seconds", type=int, default=3,
                        help="with --http: seconds per round of load (four rounds per endpoint "
                             "and mode; default 3)")
    parser.add_argument("--client", choices=["auto", "wrk", "python"], default="auto",
                        help="with --http: load generator (default: wrk if installed)")
    args = parser.parse_args()

    tmp = tempfile.TemporaryDirectory(prefix="vellorin-demo-")
    try:
        run(args, tmp.name)
    finally:
        tmp.cleanup()


def run(args, tmp):
    db_path = args.db
    if db_path is None:
        db_path = os.path.join(tmp, "bookshop.sqlite3")
    elif os.path.exists(db_path):
        os.remove(db_path)
    print(f"vellorin_core demo: a bookshop API on SQLite ({db_path})")
    configure(db_path)
    generate(args.books)
    books = args.books

    if args.http:
        import over_http

        over_http.main(args, db_path, tmp)
        return

    from django.test import Client

    import vellorin_core
    from bookshop.serializers import (BookDetailSerializer, BookListSerializer,
                                      ReviewWriteSerializer)

    print("\nStrategies chosen for the list endpoint's serializer:")
    print(vellorin_core.explain(BookListSerializer()))
    print("for the detail endpoint's serializer:")
    print(vellorin_core.explain(BookDetailSerializer()))
    print("and for the review create endpoint's serializer (is_valid()):")
    print(vellorin_core.explain(ReviewWriteSerializer(), side="input"))

    rows = endpoints(books)
    client = Client()
    results = []
    print("Requesting every endpoint in alternating rounds, one run per mode and round "
          f"(at least {args.repeat},\nmore for fast endpoints and writes, best kept; writes "
          "rolled back after each run):")
    for endpoint, responses, timings, _ in compare(rows, client, args.repeat):
        if responses["DRF"] != responses["vellorin_core"]:
            for (s1, b1), (s2, b2) in zip(responses["DRF"], responses["vellorin_core"]):
                if (s1, b1) != (s2, b2):
                    print(f"DRF:           {s1} {b1[:400]!r}\nvellorin_core: {s2} {b2[:400]!r}")
                    break
            raise SystemExit(f"{endpoint.label}: responses differ")
        size = sum(len(body) for _, body in responses["DRF"]) / len(endpoint.requests)
        results.append((endpoint.label, size, timings["DRF"], timings["vellorin_core"]))
        method, url = endpoint.requests[0][:2]
        shown = url if len(endpoint.requests) == 1 else f"{len(endpoint.requests)} x {method} {url}"
        print(f"  {shown:<40} {size:>9.0f} bytes, identical", flush=True)
    modes()[0][1]()

    print("\nResponse bodies and status codes are byte-identical for every endpoint.\n")
    header = f"{'endpoint':<34}{'body':>10}{'DRF':>11}{'vellorin':>11}{'speed-up':>10}"
    print(header)
    print("-" * len(header))
    for label, size, plain, fast in results:
        body = f"{size / 1024:>8.0f}kB" if size >= 1024 else f"{size:>9.0f}B"
        print(f"{label:<34}{body}{plain * 1e3:>9.2f}ms{fast * 1e3:>9.2f}ms"
              f"{plain / fast:>9.2f}x")
    print("\nTimes are whole requests through Django's test client (routing, database "
          "queries,\nserialization, JSON rendering); best of each, the garbage of earlier "
          "requests collected first.\nRows of several requests (writes) show the mean per "
          "request of the best run.")

    print("\nWhere a request's time goes: the same requests again with timers around the "
          "database\n(the queries, connection.execute_wrapper), the ORM (evaluating querysets "
          "into model objects,\nprefetches included, exists(), count(), saving, bulk inserts, "
          "updates, deletes), the serializer\n(.data, is_valid(), save()), the parser and the "
          "renderer, each counted without what is nested\nin it; rest = Django, DRF's view, "
          "the test client. Median of each part over the runs, per\nrequest; the request "
          "is their sum:\n")
    print_split(time_split(client, rows, args.repeat))

    print("\nThe same serializers without the database: querysets evaluated (with their "
          "prefetches) first,\nthen `serializer.data` and JSON rendering timed (best of "
          f"{args.repeat}, garbage collected first;\noutput bytes checked identical):\n")
    header = f"{'serializer':<34}{'rows':>10}{'DRF':>11}{'vellorin':>11}{'speed-up':>10}"
    print(header)
    print("-" * len(header))
    for label, count, plain, fast in serialization_only(args.repeat, books):
        print(f"{label:<34}{count:>10}{plain * 1e3:>9.1f}ms{fast * 1e3:>9.1f}ms"
              f"{plain / fast:>9.2f}x")
    modes()[0][1]()


if __name__ == "__main__":
    main()
