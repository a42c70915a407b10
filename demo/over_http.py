"""The bookshop over real HTTP: gunicorn (one sync worker on 127.0.0.1, a free
port), once with plain DRF and once accelerated (`VELLORIN_DEMO_ACCELERATE=1`:
`VELLORIN_CORE = {"ENABLE": True}` and vellorin_core's renderer and parser in
the settings), each on its own copy of the generated database.

First the same sequence of requests (reads, valid and invalid writes) goes to
both servers and every status code and body is compared. Then each endpoint
(list, detail, create, update) is loaded in alternating rounds with `wrk`
(one thread, one connection) or, without it, a small sequential Python
client; the order of the two modes alternates from round to round. For each
mode the round with the median requests/s is printed, with its p50/p99
latency, and beside the median ratio the range of the rounds' ratios: two
servers of the same code differ from round to round by several percent on a
shared machine, so one round's ratio says little.

The servers are stopped on the way out, errors and signals included; their
process ids are also written to $VELLORIN_DEMO_PIDFILE when set, so that the
calling shell can stop them if this process is killed outright."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 4


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Client:
    """Sequential HTTP/1.1 client: keeps its connection while the server does
    (gunicorn's sync worker closes it after every response)."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def request(self, method, path, payload=None, extra=None):
        body = None if payload is None else (
            payload if isinstance(payload, bytes) else json.dumps(payload).encode())
        # The same Host for both servers: DRF's pagination links show it.
        headers = {"Host": "localhost", **(extra or {})}
        if body is not None:
            headers["Content-Type"] = "application/json"
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        self.conn.request(method, path, body=body, headers=headers)
        response = self.conn.getresponse()
        content = response.read()
        self.last_headers = response.headers
        if response.will_close:
            self.conn.close()
            self.conn = None
        return response.status, content

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class Server:
    """gunicorn serving the demo on its own copy of the database."""

    def __init__(self, label, accelerate, db_path, tmp):
        self.label = label
        self.db = os.path.join(tmp, f"{label}.sqlite3")
        shutil.copyfile(db_path, self.db)
        self.port = free_port()
        self.log_path = os.path.join(tmp, f"{label}.log")
        env = dict(os.environ, VELLORIN_DEMO_DB=self.db,
                   VELLORIN_DEMO_ACCELERATE="1" if accelerate else "0",
                   VELLORIN_DEMO_SERVER_TIMING="1",
                   DJANGO_SETTINGS_MODULE="bookshop.settings")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "gunicorn", "--workers", "1", "--worker-class", "sync",
             "--bind", f"127.0.0.1:{self.port}", "--timeout", "120",
             "--log-level", "warning", "bookshop.wsgi:application"],
            cwd=HERE, env=env, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        pidfile = os.environ.get("VELLORIN_DEMO_PIDFILE")
        if pidfile:
            with open(pidfile, "a") as f:
                f.write(f"{self.process.pid}\n")

    def wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            try:
                status, _ = Client(self.port).request("GET", "/api/books/?limit=1")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise SystemExit(f"gunicorn ({self.label}) did not start:\n{self.tail()}")

    def tail(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read()[-2000:].decode(errors="replace")

    def stop(self):
        """SIGTERM to gunicorn's master (it stops its worker), SIGKILL to the
        server's process group if it has not stopped within 10 seconds."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()


def check_sequence(books, busiest):
    """Reads and writes, valid and not, in an order whose results depend on
    the earlier writes (ids, unique checks, an update then read back)."""
    target = books // 3 + 1
    review = {"book": target, "reviewer": "HTTP reader", "stars": 4,
              "text": "Read it on the train; could not stop.",
              "created": "2024-05-01T12:30:00.250000+02:00", "verified": True}
    book = {"title": "Lanterns Over HTTP", "isbn": "978-3-1234-5678-9", "publisher": 2,
            "authors": [3, 4], "tags": ["river-0", "stone-1"], "pages": 321, "price": "19.90",
            "rating": 4.25, "in_stock": True, "published": "2023-06-07",
            "updated": "2025-01-02T03:04:05Z", "format": "pb"}
    return [
        ("GET", "/api/books/", None),
        ("GET", f"/api/books/{busiest}/", None),
        ("POST", "/api/reviews/", review),
        ("POST", "/api/reviews/", review),  # the same reader again: unique check
        ("POST", "/api/reviews/", {**review, "reviewer": "HTTP reader 2", "stars": 1}),
        ("POST", "/api/reviews/", {**review, "reviewer": "", "stars": 6, "book": books + 5}),
        ("POST", "/api/reviews/", b'{"book": 1, "reviewer": "Broken'),
        ("PUT", f"/api/books/{target}/", book),
        ("PUT", f"/api/books/{target}/", {**book, "isbn": "123", "tags": ["no-such-tag"],
                                          "authors": []}),
        ("PATCH", "/api/reviews/1/", {"stars": 5, "text": "Better on a second reading."}),
        ("GET", f"/api/books/{target}/", None),
        ("GET", "/api/reviews/?limit=3&offset=0", None),
    ]


REVIEW_TEMPLATE = ('{"book": %d, "reviewer": "%s %d", "stars": %d, "text": "Read it twice; '
                   'the second time it was even better.", "created": '
                   '"2024-05-01T12:30:00+02:00", "verified": true}')


def load_targets(books, busiest):
    """(label, method, path, body or None, body template or None, status)."""
    book = {"title": "Lanterns Under Load", "isbn": "978-3-1234-5678-9", "publisher": 3,
            "authors": [5, 6], "tags": ["river-0", "quiet-12", "echo-6"], "pages": 123,
            "price": "9.95", "rating": 3.5, "in_stock": False, "published": "2022-02-03",
            "updated": "2025-04-05T06:07:08+02:00", "format": "hc"}
    return [
        ("book list, 100 (default page)", "GET", "/api/books/", None, None, 200),
        ("book detail (nested)", "GET", f"/api/books/{busiest}/", None, None, 200),
        ("review create (POST)", "POST", "/api/reviews/", None, REVIEW_TEMPLATE, 201),
        ("book update (PUT)", "PUT", f"/api/books/{books // 2}/", json.dumps(book), None, 200),
    ]


def review_body(prefix, n, books):
    return (REVIEW_TEMPLATE % (n % books + 1, prefix, n, n % 4 + 2)).encode()


def run_wrk(port, method, path, body, template, prefix, books, seconds, tmp):
    script = os.path.join(tmp, "load.lua")
    headers = '{["Host"] = "localhost", ["Content-Type"] = "application/json"}'
    with open(script, "w") as f:
        if template is not None:
            lua_template = template.replace("%s", prefix).replace("\\", "\\\\").replace("'", "\\'")
            f.write(f"local n = 0\nlocal template = '{lua_template}'\n"
                    "request = function()\n  n = n + 1\n"
                    f"  local body = string.format(template, n % {books} + 1, n, n % 4 + 2)\n"
                    f'  return wrk.format("{method}", "{path}", {headers}, body)\nend\n')
        else:
            f.write(f'wrk.method = "{method}"\n')
            if body is not None:
                escaped = body.replace("\\", "\\\\").replace("'", "\\'")
                f.write(f"wrk.body = '{escaped}'\n"
                        'wrk.headers["Content-Type"] = "application/json"\n')
    out = subprocess.run(["wrk", "-t1", "-c1", f"-d{seconds}s", "--timeout", "10s", "--latency",
                          "-H", "Host: localhost", "-s", script, f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, timeout=seconds + 60)
    text = out.stdout
    if out.returncode != 0 or "Requests/sec" not in text:
        raise SystemExit(f"wrk failed:\n{text}\n{out.stderr}")
    problems = re.findall(r"(Non-2xx or 3xx responses: \d+|Socket errors: .*)", text)
    if any("Non-2xx" in p or re.search(r"[1-9]", p) for p in problems):
        raise SystemExit(f"{method} {path}: {'; '.join(problems)}\n{text}")
    units = {"us": 1e-6, "ms": 1e-3, "s": 1.0}

    def percentile(p):
        value, unit = re.search(rf"^\s*{p}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
        return float(value) * units[unit]

    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    count = int(re.search(r"(\d+) requests in", text).group(1))
    return rate, percentile(50), percentile(99), count


def run_python(port, method, path, body, template, prefix, books, seconds, status):
    client = Client(port)
    latencies = []
    payload = None if body is None else body.encode()
    start = time.perf_counter()
    deadline = start + seconds
    n = 0
    try:
        while time.perf_counter() < deadline:
            n += 1
            if template is not None:
                payload = review_body(prefix, n, books)
            t0 = time.perf_counter()
            got, content = client.request(method, path, payload)
            latencies.append(time.perf_counter() - t0)
            if got != status:
                raise SystemExit(f"{method} {path}: HTTP {got}\n{content[:300]!r}")
    finally:
        client.close()
    elapsed = time.perf_counter() - start
    latencies.sort()

    def percentile(p):
        return latencies[min(len(latencies) - 1, int(round(p / 100 * (len(latencies) - 1))))]

    return len(latencies) / elapsed, percentile(50), percentile(99), len(latencies)


TIMED = 40
CATEGORIES = ("database", "ORM", "serializer", "parser", "renderer", "rest")


def server_split(servers, targets, books):
    """Each target's mean split per request in each mode, from the servers'
    Server-Timing headers (the timers are installed by the first timed
    request; the warm-up requests let the serializers be compiled again)."""
    results = []
    for label, method, path, body, template, status in targets:
        splits = {}
        for mode, server in servers.items():
            client = Client(server.port)
            sums = dict.fromkeys(CATEGORIES + ("total",), 0.0)
            for i in range(10 + TIMED):
                payload = (review_body("Timing reader", i, books) if template
                           else body and body.encode())
                got, content = client.request(method, path, payload, {"X-Demo-Timing": "1"})
                if got != status:
                    raise SystemExit(f"{method} {path}: HTTP {got}\n{content[:300]!r}")
                if i >= 10:
                    for part in client.last_headers["Server-Timing"].split(", "):
                        name, duration = part.split(";dur=")
                        sums[name] += float(duration) / 1e3
            client.close()
            split = {name.replace("-", " "): value / TIMED for name, value in sums.items()}
            splits[mode] = (split.pop("total"), split)
        results.append((label, splits))
    return results


def main(args, db_path, tmp):
    from django.db import connections

    from bookshop.models import Book

    books = args.books
    busiest = Book.objects.order_by("-pages").values_list("id", flat=True).first()
    connections.close_all()
    client_kind = args.client
    if client_kind == "auto":
        client_kind = "wrk" if shutil.which("wrk") else "python"
    elif client_kind == "wrk" and not shutil.which("wrk"):
        raise SystemExit("wrk is not installed")

    # A TERM (from the shell or a terminal) unwinds through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    servers = {}
    try:
        for label, accelerate in (("DRF", False), ("vellorin_core", True)):
            servers[label] = Server(label, accelerate, db_path, tmp)
        for server in servers.values():
            server.wait_ready()
        print(f"\nServing the shop with gunicorn (1 sync worker): DRF on 127.0.0.1:"
              f"{servers['DRF'].port}, vellorin_core on 127.0.0.1:{servers['vellorin_core'].port}"
              f"\n(each on its own copy of the database).\n")

        sequence = check_sequence(books, busiest)
        answers = {}
        for label, server in servers.items():
            client = Client(server.port)
            answers[label] = [client.request(method, path, payload)
                              for method, path, payload in sequence]
            client.close()
        print("The same requests to both servers, compared byte for byte:")
        for (method, path, _), plain, fast in zip(sequence, answers["DRF"],
                                                  answers["vellorin_core"]):
            same = "identical" if plain == fast else "DIFFERENT"
            print(f"  {method:<6}{path:<34} {plain[0]} {len(plain[1]):>7} bytes, {same}")
            if plain != fast:
                raise SystemExit(f"DRF:           {plain[0]} {plain[1][:400]!r}\n"
                                 f"vellorin_core: {fast[0]} {fast[1][:400]!r}")

        print(f"\nLoading each endpoint with {client_kind} ("
              + ("1 thread, 1 connection" if client_kind == "wrk" else "sequential requests")
              + f"), {ROUNDS} alternating rounds of {args.seconds:g}s per mode:")
        results = []
        for label, method, path, body, template, status in load_targets(books, busiest):
            rounds = {mode: [] for mode in servers}
            for round_ in range(ROUNDS):
                order = list(servers.items())
                for mode, server in (order if round_ % 2 == 0 else order[::-1]):
                    warm = Client(server.port)
                    for i in range(10):
                        payload = (review_body(f"Warm reader {round_}", i, books)
                                   if template else body and body.encode())
                        got, content = warm.request(method, path, payload)
                        if got != status:
                            raise SystemExit(f"{method} {path}: HTTP {got}\n{content[:300]!r}")
                    warm.close()
                    prefix = f"Load reader {round_}"
                    if client_kind == "wrk":
                        figures = run_wrk(server.port, method, path, body, template, prefix,
                                          books, args.seconds, tmp)
                    else:
                        figures = run_python(server.port, method, path, body, template, prefix,
                                             books, args.seconds, status)
                    rounds[mode].append(figures)
            ratios = sorted(fast[0] / plain[0]
                            for plain, fast in zip(rounds["DRF"], rounds["vellorin_core"]))
            median = {mode: sorted(figures)[len(figures) // 2] for mode, figures in rounds.items()}
            results.append((label, method, median, ratios))
            plain, fast = median["DRF"], median["vellorin_core"]
            print(f"  {method:<6}{path:<34} {plain[3]:>6} and {fast[3]:>6} requests, "
                  f"{plain[0]:.0f} and {fast[0]:.0f} requests/s", flush=True)
        splits = server_split(servers, load_targets(books, busiest), books)
    finally:
        for server in servers.values():
            server.stop()

    header = (f"{'endpoint':<31}{'DRF req/s':>11}{'vellorin':>10}{'ratio':>8}{'range':>13}"
              f"{'DRF p50':>10}{'p99':>9}{'vellorin p50':>14}{'p99':>9}")
    print("\n" + header)
    print("-" * len(header))
    for label, _method, median, ratios in results:
        plain, fast = median["DRF"], median["vellorin_core"]
        spread = f"{ratios[0]:.2f}-{ratios[-1]:.2f}x"
        ratio = (ratios[(len(ratios) - 1) // 2] + ratios[len(ratios) // 2]) / 2
        print(f"{label:<31}{plain[0]:>11.0f}{fast[0]:>10.0f}{ratio:>7.2f}x{spread:>13}"
              f"{plain[1] * 1e3:>8.2f}ms{plain[2] * 1e3:>7.2f}ms"
              f"{fast[1] * 1e3:>12.2f}ms{fast[2] * 1e3:>7.2f}ms")
    print("\nOne request at a time over loopback, so requests/s is about 1 / mean latency. "
          "Per mode the\nround with the median requests/s is shown; the ratio is the median "
          "of the rounds' ratios,\nwith their range. Latencies include the client's side of "
          "the connection (gunicorn's\nsync worker closes it after every response).")

    print(f"\nWhere a served request's time goes (after the load; mean of {TIMED} requests "
          "per endpoint and\nmode, timed inside the server by bookshop.timing.ServerTiming "
          "from the outermost middleware\nin: database = the queries, ORM = evaluating "
          "querysets, exists(), saving ..., serializer = .data,\nis_valid(), save() "
          "without those; rest = Django and DRF's view; gunicorn and the network\nare "
          "outside):\n")
    from run_demo import print_split

    print_split(splits)
