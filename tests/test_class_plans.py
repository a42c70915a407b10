"""Serializers whose plan is kept per class give DRF's results: each case is
run on the same objects with plain DRF and then accelerated (twice, on new
serializers: the first use makes the class's plan, the second reuses it),
and `.data`, `is_valid()`, `validated_data`, `errors` and exceptions are
compared, as are the calls of user code (`__init__`, `get_fields`, methods,
validators). Where it matters the tests also check whether the instance ran
its class's plan (`_bind.output_plan`) or was rightly refused it: user code
that changes an instance's fields, classes and methods changed after a plan
was made, instance attributes that shadow the class's."""

import datetime
import sys
import threading
import types
from collections import Counter

import pytest
from django.urls import path
from rest_framework import serializers as s
from rest_framework.exceptions import ErrorDetail
from rest_framework.request import Request
from rest_framework.test import APIRequestFactory
from rest_framework.utils.serializer_helpers import ReturnDict, ReturnList
from rest_framework.validators import UniqueTogetherValidator
from vc_testapp.models import Author, Book, Member, Profile, Seat, Tag

import vellorin_core
from vellorin_core import _bind
from vellorin_core.serializers import AcceleratedSerializerMixin

pytestmark = [
    pytest.mark.filterwarnings("error::vellorin_core._compile.CompileWarning"),
    pytest.mark.django_db,
]

UTC = datetime.timezone.utc


def _view(request, pk):  # only reversed, never called
    raise AssertionError("not served")


# The URLs that the hyperlinked fields reverse (`pytest.mark.urls`).
urlpatterns = [
    path("authors/<int:pk>/", _view, name="author-detail"),
    path("books/<int:pk>/", _view, name="book-detail"),
    path("tags/<int:pk>/", _view, name="tag-detail"),
]


# ---------------------------------------------------------------------------
# Comparison


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # the exception itself is what is compared
        return ("raised", type(exc), str(exc))


def assert_same(plain, fast, path="$"):
    """Equal values of identical types (ReturnDict, ReturnList, ErrorDetail
    included), dict keys in the same order, error details with the same code."""
    assert type(plain) is type(fast), (path, plain, fast)
    if isinstance(plain, ErrorDetail):
        assert (str(plain), plain.code) == (str(fast), fast.code), path
    elif isinstance(plain, dict):
        assert list(plain) == list(fast), (path, plain, fast)
        for key in plain:
            assert_same(plain[key], fast[key], f"{path}.{key}")
    elif isinstance(plain, (list, tuple)):
        assert len(plain) == len(fast), (path, plain, fast)
        for index, (a, b) in enumerate(zip(plain, fast)):
            assert_same(a, b, f"{path}[{index}]")
    else:
        assert plain == fast, (path, plain, fast)


def assert_same_outcome(plain, fast):
    assert plain[0] == fast[0], (plain, fast)
    if plain[0] == "ok":
        assert_same(plain[1], fast[1])
    else:
        assert plain[1:] == fast[1:]


def data_of(serializer):
    data = serializer.data
    assert type(data) in (ReturnDict, ReturnList) and data.serializer is serializer
    return data


def validation_of(serializer):
    valid = serializer.is_valid()
    return valid, serializer.validated_data, serializer.errors


def bound_target(serializer):
    return serializer.child if isinstance(serializer, s.ListSerializer) else serializer


def differential(make, use, calls, uses=2, probe=True):
    """`use(make())` with plain DRF, then `uses` times with `enable()`, each on
    a new serializer: the outcomes are the same, and the user code counted
    in `calls` ran as often. Returns, for each accelerated use, whether its
    serializer (or list child) was bound to its class's output plan
    (asked before `use` when `probe`)."""
    vellorin_core.disable()
    calls.clear()
    plain = outcome(lambda: use(make()))
    plain_calls = Counter(calls)
    bound = []

    def fast_use():
        serializer = make()
        if probe:
            bound.append(_bind.output_plan(bound_target(serializer)) is not None)
        return use(serializer)

    vellorin_core.enable()
    try:
        for _ in range(uses):
            calls.clear()
            fast = outcome(fast_use)
            assert_same_outcome(plain, fast)
            assert Counter(calls) == plain_calls
    finally:
        vellorin_core.disable()
    return bound


@pytest.fixture
def calls():
    return Counter()


@pytest.fixture
def shop(db):
    tags = [Tag.objects.create(label=f"tag-{i}") for i in range(3)]
    ann = Author.objects.create(name="Ann Lee", email="ann@x.org", born=datetime.date(1950, 2, 3))
    bob = Author.objects.create(name="Bob Roe", email="")
    Profile.objects.create(author=ann, bio="first")
    books = []
    for i in range(4):
        book = Book.objects.create(
            title=f"Book {i}", author=ann if i % 2 else bob, editor=bob if i == 1 else None,
            pages=10 * i, price="1.50" if i else None,
            created=datetime.datetime(2020, 1, 1 + i, 12, tzinfo=UTC))
        book.tags.set(tags[:i])
        books.append(book)
    return types.SimpleNamespace(tags=tags, authors=[ann, bob], books=books)


def books_of(shop):
    return list(Book.objects.select_related("author", "editor").prefetch_related("tags"))


def query_request(query=""):
    return Request(APIRequestFactory().get("/books/" + query))


# ---------------------------------------------------------------------------
# `__init__` that changes the fields, or sets attributes only


def _dropping_init(calls):
    class Dropping(s.ModelSerializer):
        """Drops the fields named in the context or in the request's query."""

        def __init__(self, *args, **kwargs):
            calls["__init__"] += 1
            super().__init__(*args, **kwargs)
            omit = set(self.context.get("omit", ()))
            request = self.context.get("request")
            if request is not None and "omit" in request.query_params:
                omit.update(request.query_params["omit"].split(","))
            for name in omit:
                self.fields.pop(name, None)

        class Meta:
            model = Book
            fields = ["id", "title", "pages", "price", "author", "created"]

    return Dropping, True


def _attributes_init(calls):
    class Flavoured(s.ModelSerializer):
        """Sets attributes DRF never reads."""

        def __init__(self, *args, flavour="plain", **kwargs):
            calls["__init__"] += 1
            self.flavour = flavour
            self.seen_context = kwargs.get("context", {})
            super().__init__(*args, **kwargs)

        class Meta:
            model = Book
            fields = ["id", "title", "pages", "price", "author", "created"]

    return Flavoured, False


INITS = {"dropping": _dropping_init, "attributes only": _attributes_init}
# (arguments, whether a dropping __init__ reads `fields`)
INIT_CONTEXTS = {
    "no context": ({}, False),
    "omit in context": ({"context": {"omit": ["price", "author"]}}, True),
    "omit in query": ({"context": {"request": query_request("?omit=title,created")}}, True),
    "request without omit": ({"context": {"request": query_request("?x=1")}}, False),
    "unknown name": ({"context": {"omit": ["nothing"]}}, True),
}


@pytest.mark.parametrize("context", INIT_CONTEXTS.values(), ids=INIT_CONTEXTS)
@pytest.mark.parametrize("init", INITS.values(), ids=INITS)
def test_init_output(shop, calls, init, context):
    cls, drops = init(calls)
    context, reads_fields = context
    book = shop.books[1]
    bound = differential(lambda: cls(book, **context), data_of, calls)
    # An instance whose __init__ read (and changed) its fields keeps a plan
    # of its own; one that did not runs its class's.
    expected = not (drops and reads_fields)
    assert bound == [expected] * 2
    many = differential(lambda: cls(books_of(shop), many=True, **context), data_of, calls)
    assert many == [expected] * 2


@pytest.mark.parametrize("context", INIT_CONTEXTS.values(), ids=INIT_CONTEXTS)
@pytest.mark.parametrize("init", INITS.values(), ids=INITS)
@pytest.mark.parametrize("payload", [
    {"title": "New", "pages": 3, "price": "2.50", "author": 1,
     "created": "2021-02-03T04:05:06Z"},
    {"title": "", "pages": "x", "author": 999},
], ids=["valid", "invalid"])
def test_init_input(shop, calls, init, context, payload):
    cls, _ = init(calls)
    context, _ = context
    payload = dict(payload, author=shop.authors[0].pk if payload["author"] == 1 else 999)
    differential(lambda: cls(data=payload, **context), validation_of, calls, probe=False)
    # Update, partial.
    differential(lambda: cls(shop.books[0], data={"pages": "7"}, partial=True, **context),
                 validation_of, calls, probe=False)
