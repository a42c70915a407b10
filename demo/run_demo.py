"""The bookshop demo: a Django + DRF API on an embedded SQLite database, served
plainly and with vellorin_core, compared byte for byte and timed.

Generates the data (tens of thousands of rows), requests the list and detail
endpoints through Django's test client with plain DRF and then with
`vellorin_core.enable()` and vellorin_core's JSON renderer, checks that every
response body is byte-identical, and prints a table of timings.

Usage: python demo/run_demo.py [--books N] [--repeat N] [--db PATH]
"""

import argparse
import datetime
import decimal
import gc
import os
import random
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def configure(db_path):
    import django
    from django.conf import settings

    settings.configure(
        DEBUG=False,
        USE_TZ=True,
        TIME_ZONE="Europe/Berlin",
        SECRET_KEY="demo",
        ALLOWED_HOSTS=["testserver"],
        ROOT_URLCONF="bookshop.urls",
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": db_path}},
        INSTALLED_APPS=["django.contrib.contenttypes", "django.contrib.auth", "rest_framework",
                        "bookshop", "vellorin_core"],
        MIDDLEWARE=["django.middleware.common.CommonMiddleware"],
        DEFAULT_AUTO_FIELD="django.db.models.AutoField",
        REST_FRAMEWORK={
            "DEFAULT_RENDERER_CLASSES": ["rest_framework.renderers.JSONRenderer"],
            "DEFAULT_AUTHENTICATION_CLASSES": [],
            "DEFAULT_PERMISSION_CLASSES": [],
            "UNAUTHENTICATED_USER": None,
        },
        # The app config only configures the module; the demo switches
        # acceleration on and off itself.
        VELLORIN_CORE={"ENABLE": False},
    )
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
        for rows in chunks(lambda i: Review(
                book_id=i % books + 1,
                reviewer=f"{rnd.choice(names)} {rnd.choice(surnames)[0]}.",
                stars=rnd.randint(1, 5),
                text=" ".join(rnd.choice(words) for _ in range(rnd.randint(3, 40))).capitalize()
                + rnd.choice([".", "!", " \u2014 recommended.", " \U0001f4da"]),
                created=when(2018),
                verified=rnd.random() < 0.6), n_reviews, "reviews"):
            Review.objects.bulk_create(rows)
    progress.finish()


def modes():
    """(label, switch) pairs: plain DRF, then vellorin_core."""
    import vellorin_core
    from rest_framework import renderers, views
    from vellorin_core.renderers import JSONRenderer as FastJSONRenderer

    def plain():
        vellorin_core.disable()
        views.APIView.renderer_classes = [renderers.JSONRenderer]

    def fast():
        vellorin_core.enable()
        views.APIView.renderer_classes = [FastJSONRenderer]

    return [("DRF", plain), ("vellorin_core", fast)]


def measure(client, url, repeat):
    """Best time of `repeat` requests and the body of the first. The garbage
    of earlier requests is collected before each one, untimed, so that no
    request pays for another's (DRF's serializers and fields refer to each
    other and are freed only by the garbage collector)."""
    best = float("inf")
    body = None
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        response = client.get(url)
        elapsed = time.perf_counter() - start
        if response.status_code != 200:
            raise SystemExit(f"{url}: HTTP {response.status_code}\n{response.content[:500]!r}")
        if body is None:
            body = response.content
        elif response.content != body:
            raise SystemExit(f"{url}: responses of one mode differ between requests")
        best = min(best, elapsed)
    return best, body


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--books", type=int, default=20_000, help="number of books (default 20000)")
    parser.add_argument("--repeat", type=int, default=3, help="requests per endpoint and mode")
    parser.add_argument("--db", default=None, help="SQLite file (default: a temporary file)")
    args = parser.parse_args()

    tmp = None
    db_path = args.db
    if db_path is None:
        tmp = tempfile.TemporaryDirectory(prefix="vellorin-demo-")
        db_path = os.path.join(tmp.name, "bookshop.sqlite3")
    elif os.path.exists(db_path):
        os.remove(db_path)
    print(f"vellorin_core demo: a bookshop API on SQLite ({db_path})")
    configure(db_path)
    generate(args.books)

    from django.test import Client

    import vellorin_core
    from bookshop.models import Book, Review
    from bookshop.serializers import BookDetailSerializer, BookListSerializer

    print("\nStrategies chosen for the list endpoint's serializer:")
    print(vellorin_core.explain(BookListSerializer()))
    print("and for the detail endpoint's serializer:")
    print(vellorin_core.explain(BookDetailSerializer()))

    busiest = Book.objects.order_by("-pages").values_list("id", flat=True).first()
    reviews = Review.objects.count()
    books = args.books
    endpoints = [
        ("book list, 100 (default page)", "/api/books/"),
        ("book list, 1000", "/api/books/?limit=1000"),
        (f"book list, 2000 from {books // 2}", f"/api/books/?limit=2000&offset={books // 2}"),
        ("author list, 2000", "/api/authors/?limit=2000"),
        ("review list, 5000", f"/api/reviews/?limit=5000&offset={reviews // 3}"),
        ("book detail (nested)", f"/api/books/{busiest}/"),
        ("book detail, another", f"/api/books/{books // 3}/"),
    ]
    client = Client()
    results = []
    print("Requesting every endpoint with each mode "
          f"({args.repeat} requests per endpoint and mode, best kept):")
    for label, url in endpoints:
        timings = {}
        bodies = {}
        for name, switch in modes():
            switch()
            client.get(url)  # warm up: compiles serializers, fills caches
            timings[name], bodies[name] = measure(client, url, args.repeat)
        if bodies["DRF"] != bodies["vellorin_core"]:
            raise SystemExit(f"{url}: response bodies differ")
        results.append((label, url, len(bodies["DRF"]), timings["DRF"], timings["vellorin_core"]))
        print(f"  {url:<40} {len(bodies['DRF']):>9} bytes, identical")
    modes()[0][1]()

    print("\nResponse bodies are byte-identical for every endpoint.\n")
    header = f"{'endpoint':<34}{'body':>10}{'DRF':>11}{'vellorin':>11}{'speed-up':>10}"
    print(header)
    print("-" * len(header))
    for label, _url, size, plain, fast in results:
        print(f"{label:<34}{size / 1024:>8.0f}kB{plain * 1e3:>9.1f}ms{fast * 1e3:>9.1f}ms"
              f"{plain / fast:>9.2f}x")
    print("\nTimes are whole requests through Django's test client (routing, database "
          "queries,\nserialization, JSON rendering); best of each, the garbage of earlier "
          "requests collected first.")

    print("\nThe same serializers without the database: querysets evaluated (with their "
          "prefetches) first,\nthen `serializer.data` and JSON rendering timed (best of "
          f"{args.repeat}, garbage collected first;\noutput bytes checked identical):\n")
    header = f"{'serializer':<34}{'rows':>10}{'DRF':>11}{'vellorin':>11}{'speed-up':>10}"
    print(header)
    print("-" * len(header))
    for label, rows, plain, fast in serialization_only(args.repeat, books):
        print(f"{label:<34}{rows:>10}{plain * 1e3:>9.1f}ms{fast * 1e3:>9.1f}ms"
              f"{plain / fast:>9.2f}x")
    modes()[0][1]()
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    main()
