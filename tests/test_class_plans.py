"""Serializers whose plan is kept per class give DRF's results: each case is
run on the same objects with plain DRF and then accelerated (twice, on new
serializers: the first use makes the class's plan, the second reuses it),
and `.data`, `is_valid()`, `validated_data`, `errors` and exceptions are
compared, as are the calls of user code (`__init__`, `get_fields`, methods,
validators). Where it matters the tests also check whether the instance ran
its class's plan (`_bind.output_plan`, `_bind.input_plan`) or was rightly
refused it: user code that changes an instance's fields, classes and methods
changed after a plan was made, instance attributes that shadow the class's.
Cases that change classes between uses run as scripts, accelerated
throughout, so that the change meets a plan made before it."""

import datetime
import sys
import threading
import types
import warnings
from collections import Counter
from urllib.parse import urlencode

import pytest
from django.db import models
from django.http import QueryDict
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
from vellorin_core._plans import CompileWarning
from vellorin_core.serializers import AcceleratedSerializerMixin

pytestmark = [
    pytest.mark.filterwarnings("error::vellorin_core._plans.CompileWarning"),
    pytest.mark.django_db,
]

UTC = datetime.timezone.utc


def _view(request, pk):  # only reversed, never called
    raise AssertionError("not served")


# The URLs that the hyperlinked fields reverse (the `urls` fixture).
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


def validation_and_data(serializer):
    """`is_valid()` and what `.data` is afterwards (the validated data, the
    instance or the initial data represented)."""
    return validation_of(serializer), data_of(serializer)


def bound_target(serializer):
    return serializer.child if isinstance(serializer, s.ListSerializer) else serializer


class Bound(list):
    """For each accelerated use, whether its serializer was bound to its
    class's output plan; `plain` is DRF's outcome."""

    plain = None


PROBES = {"output": _bind.output_plan, "input": _bind.input_plan}


def differential(make, use, calls, uses=2, probe="output"):
    """`use(make())` with plain DRF, then `uses` times with `enable()`, each on
    a new serializer: the outcomes are the same, and the user code counted
    in `calls` ran as often. Returns a `Bound`: for each accelerated use,
    whether its serializer (or list child) was bound to its class's plan
    for the side `probe` ("output", "input"; asked before `use`)."""
    vellorin_core.disable()
    calls.clear()
    plain = outcome(lambda: use(make()))
    plain_calls = Counter(calls)
    bound = Bound()
    bound.plain = plain

    def fast_use():
        serializer = make()
        if probe:
            bound.append(PROBES[probe](bound_target(serializer)) is not None)
        return use(serializer)

    vellorin_core.enable()
    try:
        for _ in range(uses):
            calls.clear()
            fast = outcome(fast_use)
            assert_same_outcome(plain, fast)
            assert Counter(calls) == plain_calls, (len(bound), Counter(calls), plain_calls)
    finally:
        vellorin_core.disable()
    return bound


def scripted(script, calls, probe="output"):
    """Runs `script(step)` with plain DRF, then with `enable()` throughout (so
    that classes it defines or changes between steps do so while their
    plans exist). Each `step(make, use=data_of)` is compared between the two
    runs: outcome and user-code calls. Returns, for each accelerated step,
    whether its serializer was bound to its class's plan for the side
    `probe`."""
    runs = []
    bound = []
    for fast in (False, True):
        steps = []

        def step(make, use=data_of):
            def run():
                serializer = make()
                if fast:
                    bound.append(PROBES[probe](bound_target(serializer)) is not None)
                return use(serializer)

            calls.clear()
            steps.append((outcome(run), Counter(calls)))

        if fast:
            vellorin_core.enable()
        try:
            script(step)
        finally:
            vellorin_core.disable()
        runs.append(steps)
    plain, fast = runs
    assert len(plain) == len(fast)
    for (plain_outcome, plain_calls), (fast_outcome, fast_calls) in zip(plain, fast):
        assert_same_outcome(plain_outcome, fast_outcome)
        assert fast_calls == plain_calls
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
@pytest.mark.parametrize("form", [False, True], ids=["dict", "form"])
def test_init_input(shop, calls, init, context, payload, form):
    cls, drops = init(calls)
    context, reads_fields = context
    expected = [not (drops and reads_fields)] * 2
    payload = dict(payload, author=shop.authors[0].pk if payload["author"] == 1 else 999)
    partial = {"pages": "7"}
    if form:
        # Form input takes DRF's own loop, over fields made from the class
        # plan's copies where the instance may run the plan.
        payload, partial = QueryDict(urlencode(payload)), QueryDict(urlencode(partial))
    assert differential(lambda: cls(data=payload, **context), validation_and_data, calls,
                        probe="input") == expected
    # Update, partial.
    assert differential(lambda: cls(shop.books[0], data=partial, partial=True, **context),
                        validation_and_data, calls, probe="input") == expected
    if form:
        vellorin_core.enable()
        try:
            serializer = cls(data=payload, **context)
            serializer.is_valid()
        finally:
            vellorin_core.disable()
        assert (_bind.BUILT_ATTR in serializer.__dict__) == expected[0]


# ---------------------------------------------------------------------------
# Fields built by user code: get_fields, build_field, build_standard_field


class Shouting(s.CharField):
    def to_representation(self, value):
        return super().to_representation(value).upper()


def _get_fields_override(calls):
    class ContextFields(s.ModelSerializer):
        def get_fields(self):
            calls["get_fields"] += 1
            fields = super().get_fields()
            if self.context.get("short"):
                del fields["created"], fields["price"]
            fields["shout"] = Shouting(source="title", read_only=True)
            return fields

        class Meta:
            model = Book
            fields = ["id", "title", "pages", "price", "author", "created"]

    return ContextFields


def _build_field_override(calls):
    class Built(s.ModelSerializer):
        def build_field(self, field_name, info, model_class, nested_depth):
            calls["build_field", field_name] += 1
            cls, kwargs = super().build_field(field_name, info, model_class, nested_depth)
            if field_name == "pages":
                kwargs["max_value"] = 50
            return cls, kwargs

        class Meta:
            model = Book
            fields = ["id", "title", "pages", "price", "author", "created"]

    return Built


def _build_standard_field_override(calls):
    class Standard(s.ModelSerializer):
        def build_standard_field(self, field_name, model_field):
            calls["build_standard_field", field_name] += 1
            cls, kwargs = super().build_standard_field(field_name, model_field)
            if cls is s.CharField:
                cls = Shouting
            return cls, kwargs

        class Meta:
            model = Book
            fields = ["id", "title", "pages", "price", "author", "created"]

    return Standard


FIELD_BUILDERS = {
    "get_fields": _get_fields_override,
    "build_field": _build_field_override,
    "build_standard_field": _build_standard_field_override,
}
BUILDER_CONTEXTS = {"no context": {}, "short": {"context": {"short": True}}}


@pytest.mark.parametrize("context", BUILDER_CONTEXTS.values(), ids=BUILDER_CONTEXTS)
@pytest.mark.parametrize("make_class", FIELD_BUILDERS.values(), ids=FIELD_BUILDERS)
def test_fields_built_by_user_code_output(shop, calls, make_class, context):
    cls = make_class(calls)
    # A class that builds its fields with its own code has no class plan.
    assert differential(lambda: cls(shop.books[2], **context), data_of, calls) == [False] * 2
    assert differential(lambda: cls(books_of(shop), many=True, **context), data_of,
                        calls) == [False] * 2


@pytest.mark.parametrize("context", BUILDER_CONTEXTS.values(), ids=BUILDER_CONTEXTS)
@pytest.mark.parametrize("make_class", FIELD_BUILDERS.values(), ids=FIELD_BUILDERS)
@pytest.mark.parametrize("payload", [
    {"title": "abc", "pages": 30, "price": "2.50", "created": "2021-02-03T04:05:06Z"},
    {"title": "abc", "pages": 70, "price": "x", "created": "2021-02-03T04:05:06Z"},
    {"pages": -1, "shout": "ignored"},
], ids=["valid", "invalid", "missing"])
def test_fields_built_by_user_code_input(shop, calls, make_class, context, payload):
    cls = make_class(calls)
    payload = dict(payload, author=shop.authors[1].pk)
    assert differential(lambda: cls(data=payload, **context), validation_of, calls,
                        probe="input") == [False] * 2


# ---------------------------------------------------------------------------
# Fields changed per instance


def _required(fields):
    fields["pages"].required = False
    fields["title"].required = False


def _error_messages(fields):
    fields["pages"].error_messages = dict(fields["pages"].error_messages,
                                          invalid="pages, please", max_value="too many")
    fields["title"].error_messages["required"] = "a title, please"


def _validators(fields):
    def even(value):
        if value % 2:
            raise s.ValidationError("odd", code="odd")

    fields["pages"].validators = [even]
    fields["title"].validators.append(lambda value: None)


def _read_only(fields):
    fields["pages"].read_only = True
    fields["created"].read_only = True


def _write_only(fields):
    fields["price"].write_only = True


FIELD_CHANGES = {
    "required": _required,
    "error_messages": _error_messages,
    "validators": _validators,
    "read_only": _read_only,
    "write_only": _write_only,
}


def _changing(calls, change, in_init):
    class Changed(s.ModelSerializer):
        def __init__(self, *args, **kwargs):
            calls["__init__"] += 1
            super().__init__(*args, **kwargs)
            if in_init:
                change(self.fields)

        class Meta:
            model = Book
            fields = ["id", "title", "pages", "price", "author", "created"]
            extra_kwargs = {"pages": {"max_value": 100}}

    if in_init:
        return Changed

    def make(*args, **kwargs):
        serializer = Changed(*args, **kwargs)
        change(bound_target(serializer).fields)
        return serializer

    return make


CHANGE_PAYLOADS = {
    "valid": {"title": "abc", "pages": 30, "price": "2.50", "created": "2021-02-03T04:05:06Z"},
    "invalid": {"title": "abc", "pages": "many", "price": "x"},
    "odd, too many": {"pages": 101},
    "missing": {"price": "1.00"},
}


@pytest.mark.parametrize("in_init", [True, False], ids=["in __init__", "after construction"])
@pytest.mark.parametrize("change", FIELD_CHANGES.values(), ids=FIELD_CHANGES)
def test_fields_changed_per_instance_output(shop, calls, change, in_init):
    make = _changing(calls, change, in_init)
    assert differential(lambda: make(shop.books[3]), data_of, calls) == [False] * 2
    assert differential(lambda: make(books_of(shop), many=True), data_of, calls) == [False] * 2
    # Other instances of the class are not affected.
    plain = _changing(calls, lambda fields: None, in_init)
    differential(lambda: plain(shop.books[3]), data_of, calls)


@pytest.mark.parametrize("payload", CHANGE_PAYLOADS.values(), ids=CHANGE_PAYLOADS)
@pytest.mark.parametrize("in_init", [True, False], ids=["in __init__", "after construction"])
@pytest.mark.parametrize("change", FIELD_CHANGES.values(), ids=FIELD_CHANGES)
def test_fields_changed_per_instance_input(shop, calls, change, in_init, payload):
    make = _changing(calls, change, in_init)
    payload = dict(payload, author=shop.authors[0].pk)
    assert differential(lambda: make(data=payload), validation_and_data, calls,
                        probe="input") == [False] * 2
    assert differential(lambda: make(shop.books[0], data=payload, partial=True), validation_of,
                        calls, probe="input") == [False] * 2
    assert differential(lambda: make(data=[payload, {}], many=True), validation_of, calls,
                        probe="input") == [False] * 2


def raising_validation(serializer):
    """`is_valid(raise_exception=True)`: True, or the ValidationError (its
    detail compared by `outcome`)."""
    return serializer.is_valid(raise_exception=True), serializer.validated_data


@pytest.mark.parametrize("kwargs", [
    {"read_only": True}, {"partial": True}, {"required": False}, {"allow_null": True},
], ids=lambda kwargs: next(iter(kwargs)))
def test_per_instance_arguments(shop, calls, kwargs):
    """Arguments of one instance that DRF keeps on it."""

    class Plain(s.ModelSerializer):
        class Meta:
            model = Book
            fields = ["id", "title", "pages", "author"]

    assert differential(lambda: Plain(shop.books[1], **kwargs), data_of, calls) == [True] * 2
    differential(lambda: Plain(books_of(shop), many=True, **kwargs), data_of, calls)
    for payload in ({"title": "t", "pages": 2, "author": shop.authors[0].pk}, {"pages": "x"}):
        for use in (validation_and_data, raising_validation):
            differential(lambda: Plain(data=payload, **kwargs), use, calls, probe="input")


@pytest.mark.parametrize("kwargs", [
    {"allow_empty": False}, {"max_length": 1}, {"min_length": 2}, {"partial": True},
], ids=lambda kwargs: next(iter(kwargs)))
@pytest.mark.parametrize("items", [0, 1, 2], ids=["empty", "one item", "two items"])
def test_list_arguments(shop, calls, kwargs, items):
    """Arguments that `many=True` gives the list serializer."""

    class Plain(s.ModelSerializer):
        class Meta:
            model = Book
            fields = ["id", "title", "pages"]

    payload = [{"title": "t", "pages": 2}, {"title": "", "pages": "x"}][:items]
    for use in (validation_and_data, raising_validation):
        differential(lambda: Plain(data=payload, many=True, **kwargs), use, calls,
                     probe="input")
    differential(lambda: Plain(books_of(shop)[:items], many=True, **kwargs), data_of, calls)


# ---------------------------------------------------------------------------
# SerializerMethodField reading self.context, top level and nested


def _method_classes(calls, seen):
    class TagC(s.ModelSerializer):
        mark = s.SerializerMethodField()

        class Meta:
            model = Tag
            fields = ["id", "label", "mark"]

        def get_mark(self, obj):
            calls["TagC.get_mark"] += 1
            seen.append(("TagC", self))
            return f"{self.context.get('suffix', '-')}:{obj.label}"

    class AuthorC(s.ModelSerializer):
        greeting = s.SerializerMethodField(method_name="greet")

        class Meta:
            model = Author
            fields = ["id", "name", "greeting"]

        def greet(self, obj):
            calls["AuthorC.greet"] += 1
            seen.append(("AuthorC", self))
            request = self.context.get("request")
            who = request.query_params.get("who", "?") if request is not None else None
            return [obj.name, who, sorted(self.context)]

    class BookC(s.ModelSerializer):
        author = AuthorC(read_only=True)
        tags = TagC(many=True, read_only=True)
        summary = s.SerializerMethodField()

        class Meta:
            model = Book
            fields = ["id", "title", "author", "tags", "summary"]

        def get_summary(self, obj):
            calls["BookC.get_summary"] += 1
            seen.append(("BookC", self))
            return {"title": obj.title, "suffix": self.context.get("suffix")}

    return BookC


METHOD_CONTEXTS = {
    "no context": {},
    "suffix": {"context": {"suffix": "!"}},
    "request": {"context": {"request": query_request("?who=me"), "suffix": "?"}},
}


def _owner_check(serializer, seen):
    """The methods ran on this serializer and on its own nested serializers
    (those of its `fields`, built by DRF)."""
    for name, owner in seen:
        root = owner
        while root.parent is not None:
            root = root.parent
        assert root is serializer, name
        if name == "AuthorC":
            child = bound_target(serializer)
            if isinstance(serializer, s.ListSerializer):
                continue
            assert owner is child.fields["author"]
        elif name == "TagC":
            assert owner.parent.parent in (serializer, getattr(serializer, "child", None))


@pytest.mark.parametrize("context", METHOD_CONTEXTS.values(), ids=METHOD_CONTEXTS)
@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_method_fields_read_context(shop, calls, context, many):
    seen = []
    cls = _method_classes(calls, seen)
    books = books_of(shop)

    def use(serializer):
        del seen[:]
        data = data_of(serializer)
        _owner_check(serializer, seen)
        return data

    make = (lambda: cls(books, many=True, **context)) if many else (
        lambda: cls(books[2], **context))
    assert differential(make, use, calls) == [True] * 2


# ---------------------------------------------------------------------------
# Hyperlinked fields with a request in the context


def _hyperlinked(calls):
    class AuthorH(s.HyperlinkedModelSerializer):
        class Meta:
            model = Author
            fields = ["url", "name"]

    class BookH(s.HyperlinkedModelSerializer):
        author_detail = AuthorH(source="author", read_only=True)
        tag_links = s.HyperlinkedRelatedField(source="tags", many=True, view_name="tag-detail",
                                              read_only=True)

        class Meta:
            model = Book
            fields = ["url", "id", "title", "author", "editor", "author_detail", "tag_links"]

    return BookH


@pytest.fixture
def urls(settings):
    settings.ROOT_URLCONF = __name__
    settings.ALLOWED_HOSTS = ["testserver", "api.example.org"]


HYPERLINK_CONTEXTS = {
    "request": lambda: {"context": {"request": query_request()}},
    "request on another host": lambda: {"context": {"request": Request(
        APIRequestFactory().get("/books/", HTTP_HOST="api.example.org:8080", secure=True))}},
    "request None": lambda: {"context": {"request": None}},
    "no request": lambda: {},
}


@pytest.mark.parametrize("context", HYPERLINK_CONTEXTS.values(), ids=HYPERLINK_CONTEXTS)
@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_hyperlinked_output(shop, calls, urls, context, many):
    cls = _hyperlinked(calls)
    books = books_of(shop)
    make = (lambda: cls(books, many=True, **context())) if many else (
        lambda: cls(books[1], **context()))
    bound = differential(make, data_of, calls)
    assert bound == [True] * 2
    if "request" not in context().get("context", {}):
        assert bound.plain[1] is AssertionError  # DRF asks for the request
    else:
        data = bound.plain[1][1] if many else bound.plain[1]
        assert data["author_detail"]["url"].endswith(f"/authors/{books[1].author_id}/")


@pytest.mark.parametrize("payload", [
    {"title": "t", "author": "http://testserver/authors/{ann}/", "editor": None},
    {"title": "t", "author": "/authors/{bob}/", "editor": "http://testserver/authors/{ann}/"},
    {"title": "t", "author": "http://testserver/authors/999/"},
    {"title": "t", "author": "http://testserver/books/{ann}/"},
    {"title": "t", "author": "not a url"},
    {"title": "t", "author": 5},
], ids=["absolute", "relative", "missing row", "wrong view", "no match", "not a string"])
def test_hyperlinked_input(shop, calls, urls, payload):
    cls = _hyperlinked(calls)
    ids = {"ann": shop.authors[0].pk, "bob": shop.authors[1].pk}
    payload = {key: value.format(**ids) if isinstance(value, str) else value
               for key, value in payload.items()}
    payload["created"] = "2021-02-03T04:05:06Z"
    result = differential(lambda: cls(data=payload, context={"request": query_request()}),
                          validation_of, calls, probe="input").plain
    links = {f"/authors/{pk}/" for pk in ids.values()}
    links |= {"http://testserver" + link for link in links}
    assert result[0] == "ok" and result[1][0] == (payload["author"] in links)


# ---------------------------------------------------------------------------
# Validators that receive the field or the serializer


class FieldContextValidator:
    """Field-level, `requires_context`: receives the serializer's own field."""

    requires_context = True

    def __init__(self, calls, seen):
        self.calls = calls
        self.seen = seen

    def __call__(self, value, field):
        self.calls["field validator"] += 1
        self.seen.append(field)
        limit = field.parent.context.get("limit", 100)
        if value > limit:
            raise s.ValidationError(f"{field.field_name} over {limit}", code="limit")


class SerializerContextValidator:
    """Serializer-level, `requires_context`: receives the serializer."""

    requires_context = True

    def __init__(self, calls, seen):
        self.calls = calls
        self.seen = seen

    def __call__(self, attrs, serializer):
        self.calls["serializer validator"] += 1
        self.seen.append(serializer)
        if serializer.instance is not None and attrs.get("title") == serializer.instance.title:
            raise s.ValidationError({"title": "unchanged"}, code="unchanged")
        if attrs.get("title", "").startswith(serializer.context.get("banned", "\0")):
            raise s.ValidationError("banned title", code="banned")


def _context_validated(calls, seen):
    class Checked(s.ModelSerializer):
        pages = s.IntegerField(validators=[FieldContextValidator(calls, seen)])

        class Meta:
            model = Book
            fields = ["id", "title", "pages", "author"]
            validators = [SerializerContextValidator(calls, seen)]

        def validate_title(self, value):
            calls["validate_title"] += 1
            return value.strip("*")

        def validate(self, attrs):
            calls["validate"] += 1
            return attrs

    return Checked


@pytest.mark.parametrize("context", [{}, {"limit": 5, "banned": "Bad"}], ids=["default", "set"])
@pytest.mark.parametrize("payload", [
    {"title": "*Good*", "pages": 3},
    {"title": "Bad one", "pages": 3},
    {"title": "Good", "pages": 50},
    {"title": "Book 0", "pages": 1},
    {"title": "Good", "pages": "x"},
], ids=["valid", "banned", "over limit", "unchanged on update", "invalid"])
def test_validators_requiring_context(shop, calls, context, payload):
    seen = []
    cls = _context_validated(calls, seen)
    payload = dict(payload, author=shop.authors[0].pk)

    def use(serializer):
        del seen[:]
        result = validation_of(serializer)
        # Each validator received this serializer, or one of its own fields.
        for received in seen:
            if isinstance(received, s.Serializer):
                assert received is serializer
            else:
                assert received is serializer.fields[received.field_name]
        return result

    for instance in (None, shop.books[0]):
        differential(lambda: cls(instance, data=payload, context=context), use, calls,
                     probe="input")
    differential(lambda: cls(data=[payload, payload], many=True, context=context),
                 validation_of, calls, probe="input")
    # The output side of the same class.
    assert differential(lambda: cls(shop.books[0], context=context), data_of, calls) == [True] * 2


# ---------------------------------------------------------------------------
# Unique and unique-together validators on create and update


@pytest.fixture
def members(db):
    ann = Member.objects.create(handle="ann", team="red", number=1)
    bob = Member.objects.create(handle="bob", team="red", number=2)
    Seat.objects.create(room="A", row=1, holder=ann)
    Seat.objects.create(room="A", row=2, holder=bob)
    return types.SimpleNamespace(ann=ann, bob=bob, seats=list(Seat.objects.all()))


def _member_class(calls):
    class MemberS(s.ModelSerializer):
        class Meta:
            model = Member
            fields = ["id", "handle", "team", "number"]

    return MemberS


def _member_declared_class(calls):
    class MemberDeclared(s.ModelSerializer):
        class Meta:
            model = Member
            fields = ["id", "handle", "team", "number"]
            validators = [UniqueTogetherValidator(Member.objects.all(), ["team", "number"],
                                                  message="taken: {field_names}")]
            extra_kwargs = {"handle": {"error_messages": {"unique": "handle in use"}}}

    return MemberDeclared


def _seat_class(calls):
    class SeatS(s.ModelSerializer):
        class Meta:
            model = Seat
            fields = ["id", "room", "row", "holder"]

    return SeatS


M, D, C = _member_class, _member_declared_class, _seat_class
UNIQUE_CASES = {
    # (class, payload, the row updated or None, whether DRF finds it valid)
    "unique: create, free": (M, {"handle": "cy", "team": "red", "number": 3}, None, True),
    "unique: create, taken": (M, {"handle": "ann", "team": "blue", "number": 1}, None, False),
    "together: create, taken": (M, {"handle": "cy", "team": "red", "number": 2}, None, False),
    "both taken": (M, {"handle": "bob", "team": "red", "number": 1}, None, False),
    "update, own values": (M, {"handle": "ann", "team": "red", "number": 1}, "ann", True),
    "update, other's values": (M, {"handle": "bob", "team": "red", "number": 2}, "ann", False),
    "update, partial": (M, {"number": 2}, "ann", False),
    "declared: create, taken": (D, {"handle": "ann", "team": "red", "number": 2}, None, False),
    "declared: update, own": (D, {"handle": "ann", "team": "red", "number": 1}, "ann", True),
    "constraint: create, taken": (C, {"room": "A", "row": 1}, None, False),
    "constraint: create, free": (C, {"room": "B", "row": 1, "holder": None}, None, True),
    "constraint: update, own": (C, {"room": "A", "row": 1}, 0, True),
    "constraint: update, other's": (C, {"room": "A", "row": 2}, 0, False),
    "constraint: missing": (C, {"room": "A"}, None, False),
}


@pytest.mark.parametrize("case", UNIQUE_CASES.values(), ids=UNIQUE_CASES)
def test_unique_validators(members, calls, case):
    make_class, payload, which, valid = case
    cls = make_class(calls)
    instance = members.seats[which] if isinstance(which, int) else (
        getattr(members, which) if which else None)
    partial = which is not None and len(payload) == 1
    plain = differential(lambda: cls(instance, data=payload, partial=partial), validation_of,
                         calls, probe="input").plain
    assert plain[0] == "ok" and plain[1][0] is valid
    differential(lambda: cls(data=[payload], many=True), validation_of, calls, probe="input")


@pytest.mark.parametrize("make_class", [_member_class, _member_declared_class, _seat_class],
                         ids=["unique", "declared", "constraint"])
def test_unique_save_and_data(members, calls, make_class):
    """A valid update saved, then its `.data`: identical, plain and
    accelerated (the update writes the same values each time)."""
    cls = make_class(calls)
    target = members.seats[1] if make_class is _seat_class else members.bob
    payload = ({"room": "C", "row": 9} if make_class is _seat_class
               else {"handle": "robert", "team": "blue", "number": 7})

    def save(serializer):
        assert serializer.is_valid(), serializer.errors
        serializer.save()
        return data_of(serializer)

    differential(lambda: cls(type(target).objects.get(pk=target.pk), data=payload), save, calls)
    assert differential(lambda: cls(type(target).objects.all(), many=True), data_of,
                        calls) == [True] * 2


# ---------------------------------------------------------------------------
# Classes and methods changed after a plan was made


def _book_family(calls, settings=None):
    """Field classes, a nested serializer and a book serializer of their own,
    so that patching them touches no other test; `flags` is state that user
    code run while DRF builds the fields reads."""
    flags = {}

    class Loud(s.CharField):
        def to_representation(self, value):
            calls["Loud.to_representation"] += 1
            return str(value).upper()

    class Flagged(s.CharField):
        def __init__(self, **kwargs):
            kwargs["source"] = "genre" if flags.get("genre") else "title"
            super().__init__(**kwargs)

    class AuthorP(s.ModelSerializer):
        initials = s.ReadOnlyField()
        tag = s.SerializerMethodField()

        class Meta:
            model = Author
            fields = ["id", "name", "initials", "tag"]

        def get_tag(self, obj):
            calls["AuthorP.get_tag"] += 1
            return "a"

    class BookP(s.ModelSerializer):
        serializer_field_mapping = dict(s.ModelSerializer.serializer_field_mapping)
        author = AuthorP(read_only=True)
        loud = Loud(source="title", read_only=True)
        summary = s.SerializerMethodField()
        price = s.DecimalField(max_digits=8, decimal_places=2, read_only=True)

        class Meta:
            model = Book
            fields = ["id", "title", "pages", "author", "loud", "summary", "price"]
            extra_kwargs = {"pages": {"read_only": True}}

        def get_summary(self, obj):
            calls["BookP.get_summary"] += 1
            return obj.pages

    # Construction code of the user's own, which DRF runs for every instance
    # and which reads state: no plan is kept for a class whose fields it
    # makes.
    class AuthorF(AuthorP):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            if flags.get("short"):
                self.fields.pop("initials")

        class Meta(AuthorP.Meta):
            pass

    class BookF(BookP):
        author = AuthorF(read_only=True)
        flagged = Flagged(read_only=True)

        class Meta(BookP.Meta):
            fields = BookP.Meta.fields + ["flagged"]

    class TitleP(s.Serializer):
        title = s.CharField()
        pages = s.IntegerField()

    return types.SimpleNamespace(Loud=Loud, AuthorP=AuthorP, BookP=BookP, TitleP=TitleP,
                                 BookF=BookF, flags=flags, settings=settings)


def _patch_method(family, monkeypatch):
    family.BookP.get_summary = lambda self, obj: f"patched {obj.pk}"


def _patch_nested_method(family, monkeypatch):
    family.AuthorP.get_tag = lambda self, obj: obj.name[::-1]


def _patch_field_class(family, monkeypatch):
    family.Loud.to_representation = lambda self, value: f"<{value}>"


def _patch_drf_field_class(family, monkeypatch):
    monkeypatch.setattr(s.IntegerField, "to_representation", lambda self, value: -int(value))


def _patch_model_method(family, monkeypatch):
    monkeypatch.setattr(Author, "initials", lambda self: "XX")


def _meta_fields_in_place(family, monkeypatch):
    family.BookP.Meta.fields.remove("pages")
    family.BookP.Meta.fields.append("created")


def _meta_fields_reassigned(family, monkeypatch):
    family.BookP.Meta.fields = ["id", "summary", "price"]


def _nested_meta_fields_in_place(family, monkeypatch):
    family.AuthorP.Meta.fields.remove("name")


def _extra_kwargs_in_place(family, monkeypatch):
    family.BookP.Meta.extra_kwargs["id"] = {"source": "pages"}


def _nested_meta_broken(family, monkeypatch):
    # A declared field missing from Meta.fields: DRF raises, and the
    # accelerated path, which cannot compile the serializer, warns first.
    family.AuthorP.Meta.fields.remove("initials")
    return CompileWarning


def _field_mapping_in_place(family, monkeypatch):
    family.BookP.serializer_field_mapping[models.CharField] = family.Loud


def _drf_field_mapping_in_place(family, monkeypatch):
    monkeypatch.setitem(s.ModelSerializer.serializer_field_mapping, models.CharField, family.Loud)


def _declared_kwargs_in_place(family, monkeypatch):
    monkeypatch.setitem(family.BookP._declared_fields["price"]._kwargs, "coerce_to_string", False)


def _settings_changed(family, monkeypatch):
    family.settings.REST_FRAMEWORK = {"COERCE_DECIMAL_TO_STRING": False}


def _nested_init_state(family, monkeypatch):
    family.flags["short"] = True


def _field_init_state(family, monkeypatch):
    family.flags["genre"] = True


def _declared_fields_changed(family, monkeypatch):
    declared = family.TitleP._declared_fields
    declared.pop("pages")
    declared["shout"] = s.CharField(source="title.upper", read_only=True)


def _declared_field_replaced(family, monkeypatch):
    family.TitleP._declared_fields["pages"] = s.FloatField()


PATCHES = {
    "get_<name> of a method field": _patch_method,
    "nested serializer's get_<name>": _patch_nested_method,
    "to_representation of a field class": _patch_field_class,
    "to_representation of DRF's IntegerField": _patch_drf_field_class,
    "model method read by a field": _patch_model_method,
    "Meta.fields changed in place": _meta_fields_in_place,
    "Meta.fields reassigned": _meta_fields_reassigned,
    "nested Meta.fields changed in place": _nested_meta_fields_in_place,
    "nested Meta.fields broken in place": _nested_meta_broken,
    "Meta.extra_kwargs changed in place": _extra_kwargs_in_place,
    "serializer_field_mapping changed in place": _field_mapping_in_place,
    "DRF's serializer_field_mapping changed in place": _drf_field_mapping_in_place,
    "a declared field's arguments changed in place": _declared_kwargs_in_place,
    "REST_FRAMEWORK settings": _settings_changed,
    "state read by a nested serializer's __init__": _nested_init_state,
    "state read by a field class's __init__": _field_init_state,
    "_declared_fields changed": _declared_fields_changed,
    "_declared_fields entry replaced": _declared_field_replaced,
}


@pytest.mark.parametrize("patch", PATCHES.values(), ids=PATCHES)
@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_patched_after_first_use(shop, calls, monkeypatch, settings, patch, many):
    """Plain DRF before the patch; accelerated before it (the plan is made
    and used), the patch, accelerated again without leaving the accelerated
    mode; plain DRF after it."""
    family = _book_family(calls, settings)
    books = books_of(shop)
    cls = family.TitleP if patch in (_declared_fields_changed, _declared_field_replaced) else (
        family.BookP)
    # A class whose fields are made by construction code of the user's own
    # keeps no plan: DRF's code runs, before and after.
    expect_bound = patch not in (_nested_init_state, _field_init_state)
    if not expect_bound:
        cls = family.BookF

    def make():
        return cls(books, many=True) if many else cls(books[1])

    def run():
        calls.clear()
        serializer = make()
        bound = _bind.output_plan(bound_target(serializer)) is not None
        return bound, outcome(lambda: data_of(serializer)), Counter(calls)

    vellorin_core.disable()
    _, plain_before, plain_before_calls = run()
    vellorin_core.enable()
    try:
        first = run()
        second = run()
        warns = patch(family, monkeypatch)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", CompileWarning)
            after = run()
            again = run()
    finally:
        vellorin_core.disable()
    _, plain_after, plain_after_calls = run()

    assert first[0] is expect_bound and second[0] is expect_bound
    for got in (first, second):
        assert_same_outcome(plain_before, got[1])
        assert got[2] == plain_before_calls
    # The patch shows (DRF's output changed), and the accelerated path agrees.
    assert repr(plain_after) != repr(plain_before)
    # Only a change that breaks DRF may warn that no plan could be made.
    assert {type(w.message) for w in caught} <= ({warns} if warns else set())
    for got in (after, again):
        assert_same_outcome(plain_after, got[1])
        assert got[2] == plain_after_calls


# ---------------------------------------------------------------------------
# A subclass defined after its base's plan was made


def _subclasses(base):
    """Subclasses of `base`, each made only when asked for (after the base's
    plan exists)."""

    def declared_field():
        class WithExtra(base):
            shout = s.CharField(source="title.upper", read_only=True)

            class Meta(base.Meta):
                fields = base.Meta.fields + ["shout"]

        return WithExtra

    def fewer_fields():
        class Fewer(base):
            class Meta(base.Meta):
                fields = ["id", "summary"]

        return Fewer

    def other_method():
        class Other(base):
            def get_summary(self, obj):
                return ["sub", obj.pk]

        return Other

    def other_model():
        class OtherModel(base):
            summary = s.SerializerMethodField()

            class Meta:
                model = Author
                fields = ["id", "name", "summary"]

            def get_summary(self, obj):
                return obj.name

        return OtherModel

    def field_removed():
        class Removed(base):
            summary = None

            class Meta(base.Meta):
                fields = ["id", "title"]

        return Removed

    def mixin_after():
        return type(base.__name__, (AcceleratedSerializerMixin, base), {})

    return {"declared field": declared_field, "fewer fields": fewer_fields,
            "other method": other_method, "other model": other_model,
            "declared field removed": field_removed, "accelerating mixin": mixin_after}


SUBCLASSES = list(_subclasses(object))


@pytest.mark.parametrize("kind", SUBCLASSES)
@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_subclass_defined_after_base_plan(shop, calls, kind, many):
    books = books_of(shop)
    objects = {Book: books, Author: list(Author.objects.all())}

    def script(step):
        class BaseS(s.ModelSerializer):
            summary = s.SerializerMethodField()

            class Meta:
                model = Book
                fields = ["id", "title", "pages", "summary"]

            def get_summary(self, obj):
                calls["get_summary"] += 1
                return obj.title

        def use(cls):
            rows = objects[cls.Meta.model]
            step(lambda: cls(rows, many=True) if many else cls(rows[1]))

        use(BaseS)
        sub = _subclasses(BaseS)[kind]()
        use(sub)
        use(sub)
        use(BaseS)

    assert scripted(script, calls) == [True] * 4


# ---------------------------------------------------------------------------
# `serializer.fields` read before and after `.data`


def _reader_family(calls):
    class TagR(s.ModelSerializer):
        class Meta:
            model = Tag
            fields = ["id", "label"]

    class AuthorR(s.ModelSerializer):
        class Meta:
            model = Author
            fields = ["id", "name", "email"]

    class BookR(s.ModelSerializer):
        author = AuthorR(read_only=True)
        tags = TagR(many=True, read_only=True)
        summary = s.SerializerMethodField()
        loud = Shouting(source="title", read_only=True)

        class Meta:
            model = Book
            fields = ["id", "title", "price", "author", "tags", "summary", "loud"]

        def get_summary(self, obj):
            calls["get_summary"] += 1
            return obj.pages

    return BookR


def _read_fields(serializer):
    return list(serializer.fields)


def _read_readable(serializer):
    return [field.field_name for field in serializer._readable_fields]


def _pop_field(serializer):
    return serializer.fields.pop("price").field_name


def _make_write_only(serializer):
    serializer.fields["author"].write_only = True
    return "author"


BEFORE_DATA = {
    "fields": _read_fields,
    "_readable_fields": _read_readable,
    "fields.pop": _pop_field,
    "field made write-only": _make_write_only,
}


@pytest.mark.parametrize("touch", BEFORE_DATA.values(), ids=BEFORE_DATA)
@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_fields_read_before_data(shop, calls, touch, many):
    cls = _reader_family(calls)
    books = books_of(shop)

    def use(serializer):
        return touch(bound_target(serializer)), data_of(serializer)

    make = (lambda: cls(books, many=True)) if many else (lambda: cls(books[1]))
    # An instance whose fields were built before use keeps a plan of its own.
    assert differential(make, data_of, calls) == [True] * 2
    assert differential(make, use, calls, probe=None) == []
    assert scripted(lambda step: (step(lambda: _touched(make(), touch)),
                                  step(make)), calls) == [False, True]


def _touched(serializer, touch):
    touch(bound_target(serializer))
    return serializer


def _fields_view(serializer):
    """What DRF's built fields look like: names, classes, arguments, binding."""
    view = []
    for name, field in serializer.fields.items():
        assert field.parent is serializer and field.field_name == name
        view.append((name, repr(field)))
        if isinstance(field, s.ListSerializer):
            assert field.child.parent is field
    return view


@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_fields_read_after_data(shop, calls, many):
    cls = _reader_family(calls)
    books = books_of(shop)
    make = (lambda: cls(books, many=True)) if many else (lambda: cls(books[1]))
    seen = []

    def use(serializer):
        data = data_of(serializer)
        child = bound_target(serializer)
        view = _fields_view(child)
        seen.append(child.fields)
        # Still the same data, and the fields now in use give the same.
        assert serializer.data is data
        again = child.to_representation(books[2])
        child.fields.pop("summary")
        return data, view, again, child.to_representation(books[2])

    assert differential(make, use, calls) == [True] * 2
    # No field object is shared between two instances.
    fast_first, fast_second = seen[1:]
    for name, field in fast_first.items():
        assert fast_second[name] is not field
    assert fast_first["author"] is not fast_second["author"]


# ---------------------------------------------------------------------------
# Instance attributes that shadow class attributes


class OtherMeta:
    model = Book
    fields = ["id", "pages", "summary"]


def _shadow_meta(serializer):
    serializer.Meta = OtherMeta


def _shadow_method(serializer):
    serializer.get_summary = lambda obj: ["instance", obj.pk]


def _shadow_missing_method(serializer):
    # A method the class does not have: only the instance answers.
    serializer.get_extra = lambda obj: "only here"


def _shadow_validate(serializer):
    def validate_title(value):
        if value == "no":
            raise s.ValidationError("instance says no", code="no")
        return value.upper()

    serializer.validate_title = validate_title


def _shadow_get_fields(serializer):
    original = serializer.get_fields
    serializer.get_fields = lambda: {k: v for k, v in original().items() if k != "title"}


def _harmless(serializer):
    serializer.note = "nothing DRF reads"


SHADOWS = {
    # (setup, whether the class plan still applies)
    "Meta": (_shadow_meta, False),
    "get_<name>": (_shadow_method, False),
    "get_<name> the class lacks": (_shadow_missing_method, False),
    "validate_<name>": (_shadow_validate, False),
    "get_fields": (_shadow_get_fields, False),
    "attribute nothing reads": (_harmless, True),
}


def _shadowing(calls, setup, in_init):
    class Shadowed(s.ModelSerializer):
        summary = s.SerializerMethodField()
        extra = s.SerializerMethodField(required=False)

        class Meta:
            model = Book
            fields = ["id", "title", "pages", "summary"]

        def __init__(self, *args, **kwargs):
            calls["__init__"] += 1
            super().__init__(*args, **kwargs)
            if in_init:
                setup(self)

        def get_summary(self, obj):
            calls["get_summary"] += 1
            return obj.title

    if setup is _shadow_missing_method:
        Shadowed.Meta.fields = Shadowed.Meta.fields + ["extra"]
    else:
        del Shadowed._declared_fields["extra"]
    if in_init:
        return Shadowed

    def make(*args, **kwargs):
        serializer = Shadowed(*args, **kwargs)
        setup(bound_target(serializer))
        return serializer

    return make


@pytest.mark.parametrize("in_init", [True, False], ids=["in __init__", "after construction"])
@pytest.mark.parametrize("shadow", SHADOWS.values(), ids=SHADOWS)
def test_instance_attributes_shadowing(shop, calls, shadow, in_init):
    setup, plan_applies = shadow
    make_one = _shadowing(calls, setup, in_init)
    books = books_of(shop)
    assert differential(lambda: make_one(books[1]), data_of, calls) == [plan_applies] * 2
    assert differential(lambda: make_one(books, many=True), data_of,
                        calls) == [plan_applies] * 2
    for payload in ({"title": "t", "pages": 1}, {"title": "no", "pages": "x"}, {}):
        assert differential(lambda: make_one(data=payload), validation_and_data, calls,
                            probe="input") == [plan_applies] * 2
        assert differential(lambda: make_one(books[0], data=payload, partial=True),
                            validation_and_data, calls, probe="input") == [plan_applies] * 2


# ---------------------------------------------------------------------------
# many=True pages and nested serializers


def _nested_family(calls, inner_init, init_calls=None):
    init_calls = calls if init_calls is None else init_calls

    class TagN(s.ModelSerializer):
        class Meta:
            model = Tag
            fields = ["id", "label"]

    class AuthorN(s.ModelSerializer):
        books_count = s.SerializerMethodField()

        class Meta:
            model = Author
            fields = ["id", "name", "email", "books_count"]

        def get_books_count(self, obj):
            calls["AuthorN.get_books_count"] += 1
            return obj.pk * 10

    if inner_init is not None:
        def __init__(self, *args, **kwargs):
            init_calls["AuthorN.__init__"] += 1
            super(AuthorN, self).__init__(*args, **kwargs)
            inner_init(self)

        AuthorN.__init__ = __init__

    class BookN(s.ModelSerializer):
        author = AuthorN(read_only=True)
        editor = AuthorN(read_only=True, allow_null=True)
        tags = TagN(many=True, read_only=True)
        tag_ids = s.PrimaryKeyRelatedField(source="tags", many=True, read_only=True)

        class Meta:
            model = Book
            fields = ["id", "title", "author", "editor", "tags", "tag_ids"]

    class AuthorBooksN(s.ModelSerializer):
        books = BookN(many=True, read_only=True)

        class Meta:
            model = Author
            fields = ["id", "name", "books"]

    return BookN, AuthorBooksN


def _inner_nothing(serializer):
    pass


def _inner_attributes(serializer):
    serializer.flag = True


def _inner_drops_field(serializer):
    serializer.fields.pop("email")


def _inner_reads_context(serializer):
    # At class definition and deep copy there is no context yet: DRF's
    # own behaviour decides what this reads.
    if serializer.context.get("short"):
        serializer.fields.pop("name")


INNER_INITS = {
    # (what the nested serializer's __init__ does, whether the plan applies):
    # DRF runs a nested serializer's `__init__` for every instance (a copy),
    # so a class nesting one with an `__init__` of the user's own keeps no
    # plan, whatever that `__init__` does.
    "no __init__": (None, True),
    "nothing": (_inner_nothing, False),
    "attributes only": (_inner_attributes, False),
    "drops a field": (_inner_drops_field, False),
    "reads context": (_inner_reads_context, False),
}

def _nested_shape(shop, shape, book_cls, author_books_cls):
    context = {"context": {"short": True}}
    if shape == "book":
        return lambda: book_cls(books_of(shop)[1], **context)
    if shape == "author with books":
        return lambda: author_books_cls(Author.objects.prefetch_related("books__tags"),
                                        many=True, **context)

    # A new list serializer per page, as a paginated view makes.
    def make():
        page = Book.objects.select_related("author", "editor").prefetch_related("tags")[1:3]
        return book_cls(page, many=True, **context)

    return make


NESTED_SHAPES = ["book", "books page", "author with books"]


@pytest.mark.parametrize("inner", INNER_INITS.values(), ids=INNER_INITS)
@pytest.mark.parametrize("shape", NESTED_SHAPES)
def test_nested_serializers_and_pages(shop, calls, inner, shape):
    inner_init, plan_applies = inner
    make = _nested_shape(shop, shape, *_nested_family(calls, inner_init))
    assert differential(make, data_of, calls, uses=3) == [plan_applies] * 3


@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_nested_init_runs_per_instance(shop, calls, many):
    """A nested serializer with an `__init__` of the user's own: DRF runs it
    (deep copy) for every instance of the outer class, and so does the
    accelerated path, which keeps no plan for the outer class."""

    class AuthorI(s.ModelSerializer):
        def __init__(self, *args, **kwargs):
            calls["AuthorI.__init__"] += 1
            super().__init__(*args, **kwargs)

        class Meta:
            model = Author
            fields = ["id", "name"]

    class BookI(s.ModelSerializer):
        author = AuthorI(read_only=True)

        class Meta:
            model = Book
            fields = ["id", "title", "author"]

    books = books_of(shop)
    make = (lambda: BookI(books, many=True)) if many else (lambda: BookI(books[0]))
    assert differential(make, data_of, calls, uses=3) == [False] * 3


@pytest.mark.parametrize("inner", INNER_INITS.values(), ids=INNER_INITS)
@pytest.mark.parametrize("shape", NESTED_SHAPES)
def test_nested_serializers_and_pages_but_init_counts(shop, calls, inner, shape):
    """The cases above with the nested serializers' `__init__` counted
    apart: the output and every other call are DRF's (what their expected
    failures leave unchecked)."""
    inner_init, plan_applies = inner
    inits = Counter()
    make = _nested_shape(shop, shape, *_nested_family(calls, inner_init, inits))
    assert differential(make, data_of, calls, uses=3) == [plan_applies] * 3
    assert bool(inits) is (inner_init is not None)  # the counter is live


# ---------------------------------------------------------------------------
# Threads racing on the first use of a fresh class


@pytest.fixture
def switch_often():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def _racing_family(calls):
    lock = threading.Lock()

    def count(name):
        with lock:
            calls[name] += 1

    class TagT(s.ModelSerializer):
        class Meta:
            model = Tag
            fields = ["id", "label"]

    class AuthorT(s.ModelSerializer):
        initials = s.ReadOnlyField()

        class Meta:
            model = Author
            fields = ["id", "name", "email", "born", "initials"]

    class BookT(s.ModelSerializer):
        author = AuthorT(read_only=True)
        tags = TagT(many=True, read_only=True)
        summary = s.SerializerMethodField()
        loud = Shouting(source="title", read_only=True)

        class Meta:
            model = Book
            fields = ["id", "title", "price", "pages", "created", "author", "tags", "summary",
                      "loud"]

        def get_summary(self, obj):
            count("get_summary")
            return [obj.pk, self.context.get("who")]

    class InputT(s.Serializer):
        title = s.CharField(max_length=20)
        pages = s.IntegerField(min_value=0)
        price = s.DecimalField(max_digits=6, decimal_places=2, required=False)
        when = s.DateTimeField()

        def validate_title(self, value):
            count("validate_title")
            return value.title()

    return BookT, InputT


RACE_PAYLOADS = [
    {"title": "a tale", "pages": 3, "price": "1.25", "when": "2021-02-03T04:05:06Z"},
    {"title": "x" * 30, "pages": -1, "when": "never"},
]


def _race_work(book_cls, input_cls, books):
    """What each thread does with the classes: output one and many, input."""
    results = [data_of(book_cls(books[1], context={"who": "one"})),
               data_of(book_cls(books, many=True, context={"who": "many"}))]
    for payload in RACE_PAYLOADS:
        results.append(validation_of(input_cls(data=payload)))
    results.append(validation_of(input_cls(data=RACE_PAYLOADS, many=True)))
    # The fields of an instance that made some of them alone (for errors),
    # then all of them.
    invalid = input_cls(data=RACE_PAYLOADS[1])
    invalid.is_valid()
    results.append([(name, repr(field), field.parent is invalid)
                    for name, field in invalid.fields.items()])
    return results


@pytest.mark.parametrize("round_", range(10))
def test_threads_race_on_first_use(shop, calls, switch_often, round_):
    books = books_of(shop)
    book_cls, input_cls = _racing_family(calls)
    threads_n = 8

    vellorin_core.disable()
    calls.clear()
    plain = _race_work(book_cls, input_cls, books)
    plain_calls = Counter(calls)

    # Fresh classes for the race: none has a plan yet.
    book_cls, input_cls = _racing_family(calls)
    calls.clear()
    barrier = threading.Barrier(threads_n)
    results = [None] * threads_n

    def work(index):
        try:
            barrier.wait()
            results[index] = ("ok", _race_work(book_cls, input_cls, books))
        except BaseException as exc:  # reported below with the others
            results[index] = ("raised", type(exc), str(exc))

    vellorin_core.enable()
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(threads_n)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        # The plan that stayed is whole: a new instance runs it.
        after = book_cls(books[2], context={"who": "after"})
        assert _bind.output_plan(after) is not None
        after_data = data_of(after)
    finally:
        vellorin_core.disable()

    for result in results:
        assert_same_outcome(("ok", plain), result)
    assert calls == Counter({name: count * threads_n for name, count in plain_calls.items()}) + \
        Counter(get_summary=1)
    assert_same(data_of(book_cls(books[2], context={"who": "after"})), after_data)


# ---------------------------------------------------------------------------
# Instance state that DRF's own field construction reads


@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_url_field_name_set_on_instance(shop, calls, urls, many):
    class Linked(s.HyperlinkedModelSerializer):
        def __init__(self, *args, link_name=None, **kwargs):
            super().__init__(*args, **kwargs)
            if link_name:
                self.url_field_name = link_name

        class Meta:
            model = Author
            fields = "__all__"

    authors = list(Author.objects.all())
    context = {"request": query_request()}

    def script(step):
        for link_name in (None, "link", None):
            step(lambda: Linked(authors, many=True, context=context, link_name=link_name)
                 if many else Linked(authors[0], context=context, link_name=link_name))

    # The instance that renames its url field is refused its class's plan.
    assert scripted(script, calls) == [True, False, True]

    def input_script(step):
        for link_name in (None, "link"):
            step(lambda: Linked(data={"name": "N", "link": "x"}, context=context,
                                link_name=link_name), validation_and_data)

    assert scripted(input_script, calls, probe="input") == [True, False]


class ContextFormat(s.DateTimeField):
    """Takes its format from the serializer's context when bound."""

    def bind(self, field_name, parent):
        super().bind(field_name, parent)
        self.format = parent.context.get("format", getattr(self, "format", None))


@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_field_bound_from_context(shop, calls, many):
    class Dated(s.ModelSerializer):
        created = ContextFormat()

        class Meta:
            model = Book
            fields = ["id", "created", "title"]

    books = books_of(shop)

    def script(step):
        for context in ({"format": "%Y"}, {"format": "%m"}, {}, {"format": "%d"}):
            step(lambda: Dated(books, many=True, context=context) if many else Dated(
                books[2], context=context))

    scripted(script, calls)


# ---------------------------------------------------------------------------
# Errors raised while rendering, one serializer rendering many objects


class Broken:
    """An object whose attributes raise, or are missing."""

    def __init__(self, pk):
        self.pk = self.id = pk
        self.title = f"broken {pk}"

    @property
    def pages(self):
        raise KeyError("pages")


def _raising_family(calls):
    class Raising(s.Serializer):
        id = s.IntegerField()
        title = s.CharField()
        note = s.SerializerMethodField()

        def get_note(self, obj):
            calls["get_note"] += 1
            return self.context["needed"]

    class Missing(s.Serializer):
        id = s.IntegerField()
        nope = s.CharField()

    class Property(s.Serializer):
        id = s.IntegerField()
        pages = s.IntegerField()

    class Dotted(s.Serializer):
        id = s.IntegerField()
        who = s.CharField(source="editor.name")

    return {"method": Raising, "missing attribute": Missing, "property raises": Property,
            "None on the way": Dotted}


RAISING_OBJECTS = {
    "book": lambda shop: books_of(shop)[0],
    "plain object": lambda shop: Broken(7),
}


@pytest.mark.parametrize("which", RAISING_OBJECTS.values(), ids=RAISING_OBJECTS)
@pytest.mark.parametrize("name", list(_raising_family(Counter())))
@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_errors_while_rendering(shop, calls, name, which, many):
    cls = _raising_family(calls)[name]
    obj = which(shop)
    make = (lambda: cls([obj, obj], many=True)) if many else (lambda: cls(obj))
    result = differential(make, data_of, calls)
    assert result == [True] * 2
    if name == "method" or (name in ("missing attribute", "property raises")
                            and isinstance(obj, Broken)):
        assert result.plain[0] == "raised"


def _no_change(fields):
    pass


def _pop_title(fields):
    fields.pop("title")


def _title_write_only(fields):
    fields["title"].write_only = True


BETWEEN_CALLS = {"nothing": _no_change, "field popped": _pop_title,
                 "field made write-only": _title_write_only}


@pytest.mark.parametrize("change", BETWEEN_CALLS.values(), ids=BETWEEN_CALLS)
@pytest.mark.parametrize("shape", ["one serializer", "list serializer"])
def test_one_serializer_renders_many_objects(shop, calls, change, shape):
    """`to_representation` called by user code, object after object (or
    list after list), on one serializer, its fields changed between two
    rounds; the list serializer's child has its fields read first."""
    family = _book_family(calls)
    books = books_of(shop)

    def use(serializer):
        if shape == "one serializer":
            first = [serializer.to_representation(book) for book in books]
            change(serializer.fields)
            return first, [serializer.to_representation(book) for book in books]
        first = serializer.to_representation(books)
        change(serializer.child.fields)
        return first, serializer.to_representation(books)

    def make():
        if shape == "one serializer":
            return family.BookP()
        serializer = family.BookP(many=True)
        serializer.child.fields
        return serializer

    assert differential(make, use, calls) == [shape == "one serializer"] * 2


# ---------------------------------------------------------------------------
# Odd shapes: source="*", a serializer nested in itself, list serializer
# classes, an inherited Meta changed in place, the current time zone


def _tree(name, kids=()):
    return types.SimpleNamespace(name=name, kids=list(kids))


def test_nested_source_star_and_self_nesting(calls):
    class Inner(s.Serializer):
        name = s.CharField()
        upper = s.SerializerMethodField()

        def get_upper(self, obj):
            calls["get_upper"] += 1
            return [obj.name.upper(), self.context.get("k")]

    class Outer(s.Serializer):
        name = s.CharField()
        whole = Inner(source="*")
        kids = Inner(many=True)

    class Node(s.Serializer):
        name = s.CharField()

    Node._declared_fields["kids"] = Node(many=True)
    tree = _tree("a", [_tree("b", [_tree("c")]), _tree("d")])
    assert differential(lambda: Outer(tree, context={"k": 1}), data_of, calls) == [True] * 2
    with warnings.catch_warnings():
        # A serializer nested in itself: its plan compiles as deep as plans
        # go, and the serializer nested below that compiles in its own hook.
        warnings.simplefilter("error", CompileWarning)
        assert differential(lambda: Node(tree), data_of, calls) == [True] * 2
        assert differential(lambda: Node([tree, tree], many=True), data_of, calls) == [True] * 2
        # Deeper than one compilation goes: the cut runs in its own hook.
        deep = _tree("leaf")
        for level in range(70):
            deep = _tree(f"n{level}", [deep, _tree("x")])
        assert differential(lambda: Node(deep), data_of, calls) == [True] * 2


@pytest.mark.parametrize("filtering", [False, True], ids=["plain list class", "filtering"])
def test_list_serializer_class(shop, calls, filtering):
    class Listing(s.ListSerializer):
        if filtering:
            def to_representation(self, data):
                calls["Listing.to_representation"] += 1
                return super().to_representation([item for item in data if item.pages])

    class Listed(s.ModelSerializer):
        class Meta:
            model = Book
            fields = ["id", "title", "pages"]
            list_serializer_class = Listing

    books = books_of(shop)
    assert differential(lambda: Listed(books, many=True), data_of, calls) == [True] * 2


def test_inherited_meta_changed_in_place(shop, calls):
    books = books_of(shop)

    def script(step):
        class Base(s.ModelSerializer):
            class Meta:
                model = Book
                fields = ["id", "title"]

        class Sub(Base):
            class Meta(Base.Meta):
                read_only_fields = []

        step(lambda: Sub(books[1]))
        Base.Meta.fields.append("pages")
        step(lambda: Sub(books[1]))
        step(lambda: Sub(books, many=True))

    assert scripted(script, calls) == [True] * 3


def test_current_time_zone_per_use(shop, calls, settings):
    from django.utils import timezone

    class Stamped(s.ModelSerializer):
        class Meta:
            model = Book
            fields = ["id", "created"]

    books = books_of(shop)

    def script(step):
        for zone in ("UTC", "Europe/Paris", "America/Lima", "UTC"):
            with timezone.override(zone):
                step(lambda: Stamped(books[2]))
                step(lambda: Stamped(books, many=True))

    assert scripted(script, calls) == [True] * 8


# ---------------------------------------------------------------------------
# The input side: fields DRF's code runs, validators set on the instance,
# hidden fields with defaults from the context, changes after first use


class Counted(s.CharField):
    """A field that runs in Python, counting its construction."""

    calls = None

    def __init__(self, **kwargs):
        self.calls["Counted.__init__"] += 1
        super().__init__(**kwargs)

    def to_internal_value(self, data):
        return super().to_internal_value(data) + "!"


@pytest.mark.parametrize("payload", [
    {"name": "x", "pages": 1}, {"name": "x", "pages": "no"}, {"pages": 2}, {"name": ""},
], ids=["valid", "invalid", "missing", "blank"])
def test_python_field_on_the_input_side(calls, monkeypatch, payload):
    """A field only DRF's code validates, with a validator that receives it:
    constructed once per instance, and the very field `fields` has."""
    # Its construction is counted apart (see the test below).
    inits = Counter()
    monkeypatch.setattr(Counted, "calls", inits)
    seen = []

    def capture(value, field):
        calls["capture"] += 1
        seen.append(field)

    capture.requires_context = True

    class Named(s.Serializer):
        name = Counted(validators=[capture])
        pages = s.IntegerField()

    def use(serializer):
        del seen[:]
        result = validation_of(serializer)
        built = Counter(inits)
        field = serializer.fields["name"]
        assert inits == built  # reading `fields` constructs nothing more
        assert all(received is field for received in seen)
        return result, data_of(serializer)

    # Counted has an __init__ of its own: no plan is kept for Named.
    assert differential(lambda: Named(data=payload), use, calls, probe="input") == [False] * 2
    differential(lambda: Named(data=[payload, payload], many=True), validation_of, calls,
                 probe="input")


# A CharField subclass that counts its construction: DRF constructs it for
# every instance, so no plan is kept for a class that has one, and DRF's
# code runs as often as without acceleration.
@pytest.mark.parametrize("side", ["output", "input"])
def test_field_class_init_runs_as_often_as_in_drf(shop, calls, monkeypatch, side):
    monkeypatch.setattr(Counted, "calls", calls)

    class Named(s.ModelSerializer):
        title = Counted()

        class Meta:
            model = Book
            fields = ["id", "title", "pages"]

    make = (lambda: Named(shop.books[0])) if side == "output" else (
        lambda: Named(data={"title": "t", "pages": 1}))
    use = data_of if side == "output" else validation_of
    assert differential(make, use, calls, uses=3, probe=side) == [False] * 3


def _no(attrs):
    raise s.ValidationError("the instance's validator says no", code="no")


@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_validators_set_on_the_instance(calls, many):
    class Plain(s.Serializer):
        name = s.CharField()

    def make():
        serializer = Plain(data=[{"name": "x"}] if many else {"name": "x"}, many=many)
        bound_target(serializer).validators = [_no]
        return serializer

    result = differential(make, validation_and_data, calls, probe="input")
    assert result.plain[1][0][0] is False


def test_hidden_fields_with_context_defaults(calls):
    request = Request(APIRequestFactory().post("/"))
    request._user = types.SimpleNamespace(pk=5, is_authenticated=True)

    class Owned(s.Serializer):
        name = s.CharField()
        owner = s.HiddenField(default=s.CurrentUserDefault())
        made = s.HiddenField(default=s.CreateOnlyDefault(lambda: 7))

    for instance in (None, types.SimpleNamespace(name="old")):
        for payload in ({"name": "x"}, {"name": "x", "owner": "ignored"}, {}):
            differential(lambda: Owned(instance, data=payload, context={"request": request}),
                         validation_of, calls, probe="input")


def _input_family(calls):
    class Checked(s.CharField):
        pass

    class AuthorIn(s.ModelSerializer):
        class Meta:
            model = Author
            fields = ["name", "email"]

    class BookIn(s.ModelSerializer):
        serializer_field_mapping = dict(s.ModelSerializer.serializer_field_mapping)
        note = Checked(max_length=10, required=False)
        writer = AuthorIn(required=False)

        class Meta:
            model = Book
            fields = ["title", "pages", "note", "writer"]
            extra_kwargs = {"pages": {"max_value": 1000}}
            validators = []

        def create(self, validated_data):  # not called: is_valid only
            raise AssertionError

    return types.SimpleNamespace(Checked=Checked, AuthorIn=AuthorIn, BookIn=BookIn)


def _add_validate_method(family, monkeypatch):
    family.BookIn.validate_title = lambda self, value: value.upper()


def _replace_validate(family, monkeypatch):
    def validate(self, attrs):
        raise s.ValidationError("validate says no", code="no")

    family.BookIn.validate = validate


def _meta_validators_in_place(family, monkeypatch):
    family.BookIn.Meta.validators.append(_no)


def _extra_kwargs_input(family, monkeypatch):
    family.BookIn.Meta.extra_kwargs["title"] = {"max_length": 3}


def _field_class_input(family, monkeypatch):
    family.Checked.to_internal_value = lambda self, data: f"<{data}>"


def _drf_field_class_input(family, monkeypatch):
    monkeypatch.setattr(s.IntegerField, "to_internal_value", lambda self, data: -1)


def _nested_meta_input(family, monkeypatch):
    family.AuthorIn.Meta.fields.remove("email")


def _mapping_input(family, monkeypatch):
    family.BookIn.serializer_field_mapping[models.IntegerField] = s.FloatField


INPUT_PATCHES = {
    "validate_<name> added to the class": _add_validate_method,
    "validate replaced": _replace_validate,
    "Meta.validators changed in place": _meta_validators_in_place,
    "Meta.extra_kwargs changed in place": _extra_kwargs_input,
    "to_internal_value of a field class": _field_class_input,
    "to_internal_value of DRF's IntegerField": _drf_field_class_input,
    "nested Meta.fields changed in place": _nested_meta_input,
    "serializer_field_mapping changed in place": _mapping_input,
}


@pytest.mark.parametrize("patch", INPUT_PATCHES.values(), ids=INPUT_PATCHES)
def test_input_patched_after_first_use(shop, calls, monkeypatch, patch):
    payload = {"title": "abcdef", "pages": "12", "note": "n",
               "writer": {"name": "W", "email": "w@x.org"}}

    def script(step):
        # A new family for each run; what the patch does to DRF's own
        # classes is undone at the end of the run.
        family = _input_family(calls)
        for _ in range(2):
            step(lambda: family.BookIn(data=payload), validation_and_data)
        with monkeypatch.context() as patching:
            patch(family, patching)
            for _ in range(2):
                step(lambda: family.BookIn(data=payload), validation_and_data)
                step(lambda: family.BookIn(data=[payload], many=True), validation_of)

    bound = scripted(script, calls, probe="input")
    assert bound[:2] == [True, True]


# ---------------------------------------------------------------------------
# Nested serializers DRF makes itself (Meta.depth), mappings as instances


DEPTH_USES = {
    "data": ({}, data_of),
    "data with a Python field": ({"loud": Shouting(source="title", read_only=True)}, data_of),
    "is_valid, then data": ({}, validation_and_data),
}


@pytest.mark.parametrize("use", DEPTH_USES.values(), ids=DEPTH_USES)
@pytest.mark.parametrize("depth", [1, 2])
def test_meta_depth(shop, calls, depth, use):
    """DRF makes a new nested serializer class for every instance's fields:
    no plan is kept for the class, and DRF's code runs (the list's child
    compiles a plan of its own)."""
    declared, use = use

    class Deep(s.ModelSerializer):
        class Meta:
            model = Book
            fields = ["id", "title", "author", "editor", "tags"] + list(declared)

    for name, field in declared.items():
        Deep._declared_fields[name] = field
    Deep.Meta.depth = depth
    books = books_of(shop)
    if use is data_of:
        assert differential(lambda: Deep(books[1]), use, calls) == [False] * 2
        assert differential(lambda: Deep(books, many=True), use, calls) == [False] * 2
    else:
        differential(lambda: Deep(data={"title": "t", "author": {"name": "x"}}), use, calls,
                     probe="input")


MAPPINGS = {
    "all keys": {"name": "n", "size": 3, "note": "x"},
    "optional key missing": {"name": "n", "size": 3},
    "required key missing": {"size": 3},
    "None values": {"name": None, "size": None, "note": None},
}


@pytest.mark.parametrize("mapping", MAPPINGS.values(), ids=MAPPINGS)
@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_mappings_as_instances(calls, mapping, many):
    class Keyed(s.Serializer):
        name = s.CharField(allow_null=True)
        size = s.IntegerField(allow_null=True)
        note = s.CharField(required=False, allow_null=True)
        shout = s.CharField(source="name.upper", required=False)

    make = (lambda: Keyed([mapping, dict(mapping)], many=True)) if many else (
        lambda: Keyed(mapping))
    assert differential(make, data_of, calls) == [True] * 2


@pytest.mark.parametrize("many", [
    False,
    pytest.param(True, marks=pytest.mark.xfail(strict=True, raises=AssertionError, reason=(
        "a list's rows are rendered in the zone current when the first datetime needed it; "
        "DRF looks the current zone up for every datetime, so a method field that activates "
        "another zone changes the rows after it"))),
], ids=["one", "many"])
def test_zone_activated_by_user_code_while_rendering(calls, many):
    from django.utils import timezone

    class Hopping(s.ModelSerializer):
        hop = s.SerializerMethodField()

        class Meta:
            model = Book
            fields = ["id", "hop", "created"]

        def get_hop(self, obj):
            calls["get_hop"] += 1
            if obj.id == 1:
                timezone.activate("Asia/Tokyo")
            return obj.id

    author = Author(id=1, name="Ann")
    books = [Book(id=i, title=f"T{i}", author=author,
                  created=datetime.datetime(2020, 1, 1, 12, tzinfo=UTC)) for i in range(3)]

    def use(serializer):
        with timezone.override("UTC"):
            return data_of(serializer)

    make = (lambda: Hopping(books, many=True)) if many else (lambda: Hopping(books[1]))
    assert differential(make, use, calls) == [True] * 2


# ---------------------------------------------------------------------------
# Nested serializers on the input side, with their own validation methods


def _nested_input_family(calls, seen):
    class TagIn(s.Serializer):
        label = s.SlugField(max_length=8)

        def validate_label(self, value):
            calls["TagIn.validate_label"] += 1
            seen.append(self)
            return value.lower()

    class AuthorIn(s.Serializer):
        name = s.CharField(max_length=10)
        email = s.EmailField(required=False)

        def validate(self, attrs):
            calls["AuthorIn.validate"] += 1
            seen.append(self)
            if attrs.get("name") == "nobody":
                raise s.ValidationError({"name": "nobody is nobody"}, code="nobody")
            return attrs

    class BookIn(s.Serializer):
        title = s.CharField()
        author = AuthorIn()
        tags = TagIn(many=True, required=False)

        def validate_title(self, value):
            calls["BookIn.validate_title"] += 1
            return value.strip()

    return BookIn


NESTED_PAYLOADS = {
    "valid": {"title": " t ", "author": {"name": "Ann", "email": "a@x.org"},
              "tags": [{"label": "A"}, {"label": "b"}]},
    "nested invalid": {"title": "t", "author": {"name": "x" * 11, "email": "no"},
                       "tags": [{"label": "toolonglabel"}, {"label": "ok"}, "not a dict"]},
    "nested validate raises": {"title": "t", "author": {"name": "nobody"}},
    "nested not a dict": {"title": "t", "author": ["Ann"], "tags": {"label": "a"}},
    "nested missing": {"title": "t"},
}


@pytest.mark.parametrize("payload", NESTED_PAYLOADS.values(), ids=NESTED_PAYLOADS)
def test_nested_input(calls, payload):
    seen = []
    cls = _nested_input_family(calls, seen)

    def use(serializer):
        del seen[:]
        result = validation_and_data(serializer)
        # The nested methods ran on this serializer's own nested serializers.
        for owner in seen:
            while owner.parent is not None:
                owner = owner.parent
            assert owner is serializer
        return result

    assert differential(lambda: cls(data=payload), use, calls, probe="input") == [True] * 2
    differential(lambda: cls(data=[payload, payload], many=True), validation_of, calls,
                 probe="input")


# ---------------------------------------------------------------------------
# User validators run as often as in DRF when a payload is invalid


def _counting_validator(calls, name, bad):
    def check(value):
        calls[name] += 1
        if value == bad:
            raise s.ValidationError(f"{name} rejects {value!r}", code=name)

    return check


COUNTED_PAYLOADS = {
    "valid": {"title": "ok", "pages": 3, "code": "ab"},
    "user validator fails": {"title": "bad", "pages": 3, "code": "ab"},
    "native check fails": {"title": "ok", "pages": -3, "code": "ab"},
    "both fail": {"title": "bad", "pages": "x", "code": "abcdef"},
    "missing": {"code": "zz"},
}


@pytest.mark.parametrize("payload", COUNTED_PAYLOADS.values(), ids=COUNTED_PAYLOADS)
@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_validators_counted_on_invalid_payloads(calls, payload, many):
    class Counted(s.Serializer):
        title = s.CharField(max_length=5, validators=[_counting_validator(calls, "title", "bad")])
        pages = s.IntegerField(min_value=0, validators=[_counting_validator(calls, "pages", 7)])
        code = s.CharField(max_length=4, validators=[_counting_validator(calls, "code", "zz")])

        def validate_code(self, value):
            calls["validate_code"] += 1
            return value.upper()

        def validate(self, attrs):
            calls["validate"] += 1
            return attrs

    make = (lambda: Counted(data=[payload, payload], many=True)) if many else (
        lambda: Counted(data=payload))
    differential(make, validation_of, calls, probe="input")


# ---------------------------------------------------------------------------
# User code reading the serializer while it renders


def _reading_family(calls, what):
    class AuthorW(s.ModelSerializer):
        probe = s.SerializerMethodField()

        class Meta:
            model = Author
            fields = ["id", "probe", "name"]

        def get_probe(self, obj):
            calls["AuthorW.get_probe"] += 1
            return what(self, obj)

    class BookW(s.ModelSerializer):
        probe = s.SerializerMethodField()
        author = AuthorW(read_only=True)

        class Meta:
            model = Book
            fields = ["id", "probe", "title", "author"]

        def get_probe(self, obj):
            calls["BookW.get_probe"] += 1
            return what(self, obj)

    return BookW


def _root_class(serializer):
    return type(serializer.root).__name__


def _held_by_parent(serializer):
    """Whether the serializer a method runs on is the one its parent holds
    (in DRF it always is), the parent's fields read afterwards."""
    parent = serializer.parent
    if parent is None:
        return "top"
    if isinstance(parent, s.ListSerializer):
        return parent.child is serializer
    return [name for name, f in parent.fields.items() if f is serializer]


READERS = {
    "held by its parent": lambda self, obj: _held_by_parent(self),
    "fields": lambda self, obj: [name for name in self.fields],
    "a field's to_representation": lambda self, obj: self.fields["id"].to_representation(
        obj.pk),
    "root and parent": lambda self, obj: [_root_class(self), type(self.parent).__name__],
    "instance": lambda self, obj: repr(self.instance)[:40],
    "root context": lambda self, obj: sorted(self.root.context),
    "_readable_fields": lambda self, obj: [f.field_name for f in self._readable_fields],
}


@pytest.mark.parametrize("what", READERS.values(), ids=READERS)
@pytest.mark.parametrize("many", [False, True], ids=["one", "many"])
def test_methods_reading_the_serializer_while_rendering(shop, calls, what, many):
    cls = _reading_family(calls, what)
    books = books_of(shop)
    make = (lambda: cls(books, many=True, context={"k": 1})) if many else (
        lambda: cls(books[1], context={"k": 1}))
    assert differential(make, data_of, calls) == [True] * 2


# ---------------------------------------------------------------------------
# validate_<name> and get_<name> that are not plain methods


def _odd_methods(calls, kind):
    class Odd(s.Serializer):
        title = s.CharField()
        shout = s.SerializerMethodField()

        def get_shout(self, obj):
            return obj["title"].upper() if isinstance(obj, dict) else obj.title.upper()

    if kind == "None":
        Odd.validate_title = None
    elif kind == "property raising AttributeError":
        Odd.validate_title = property(lambda self: self.missing_attribute)
    elif kind == "property giving a function":
        Odd.validate_title = property(lambda self: lambda value: (
            calls.update(["validate_title"]), value * 2)[1])
    elif kind == "staticmethod":
        Odd.validate_title = staticmethod(lambda value: (calls.update(["validate_title"]),
                                                         value[::-1])[1])
        Odd.get_shout = staticmethod(lambda obj: "static")
    elif kind == "callable object":
        class Shout:
            def __call__(self, obj):
                calls["Shout"] += 1
                return "called"

        Odd.get_shout = Shout()
    return Odd


ODD_KINDS = ["None", "property raising AttributeError", "property giving a function",
             "staticmethod", "callable object"]


@pytest.mark.parametrize("kind", ODD_KINDS)
def test_validate_and_get_methods_of_other_kinds(calls, kind):
    cls = _odd_methods(calls, kind)
    obj = types.SimpleNamespace(title="abc")
    assert differential(lambda: cls(obj), data_of, calls) == [True] * 2
    differential(lambda: cls([obj, obj], many=True), data_of, calls)
    for payload in ({"title": "xyz"}, {"title": ""}, {}):
        differential(lambda: cls(data=payload), validation_and_data, calls, probe="input")


def test_init_that_sets_the_class_meta(shop, calls):
    """A generic serializer whose `__init__` sets the model on the class's
    Meta: each instance's fields follow the Meta of its own construction."""

    class Generic(s.ModelSerializer):
        def __init__(self, *args, model=None, **kwargs):
            calls["__init__"] += 1
            type(self).Meta.model = model
            super().__init__(*args, **kwargs)

        class Meta:
            model = None
            fields = "__all__"

    author, book, tag = shop.authors[0], shop.books[1], shop.tags[0]

    def script(step):
        for obj in (author, book, tag, book, author):
            step(lambda: Generic(obj, model=type(obj)))
        step(lambda: Generic(data={"label": "new-tag"}, model=Tag), validation_and_data)
        step(lambda: Generic(data={"name": "N"}, model=Author), validation_and_data)

    scripted(script, calls)


# ---------------------------------------------------------------------------
# The same cases through the accelerating mixin instead of enable()


def mixin_differential(cls, make, use, calls, uses=2, probe="output"):
    """`use(make(cls))` with plain DRF, then `uses` times with a subclass of
    `cls` that has the accelerating mixin first (and the same name)."""
    vellorin_core.disable()
    calls.clear()
    plain = outcome(lambda: use(make(cls)))
    plain_calls = Counter(calls)
    fast_cls = type(cls.__name__, (AcceleratedSerializerMixin, cls), {})
    bound = []
    for _ in range(uses):
        calls.clear()

        def run():
            serializer = make(fast_cls)
            bound.append(PROBES[probe](bound_target(serializer)) is not None)
            return use(serializer)

        assert_same_outcome(plain, outcome(run))
        assert Counter(calls) == plain_calls
    return bound


def _mixin_cases(shop):
    books = books_of(shop)
    payload = {"title": "New", "pages": 3, "price": "2.50", "author": shop.authors[0].pk,
               "created": "2021-02-03T04:05:06Z"}
    return {
        "attributes-only __init__, data": (
            lambda calls: _attributes_init(calls)[0], lambda cls: cls(books[1]), data_of,
            "output", True),
        "attributes-only __init__, many": (
            lambda calls: _attributes_init(calls)[0], lambda cls: cls(books, many=True),
            data_of, "output", True),
        "dropping __init__": (
            lambda calls: _dropping_init(calls)[0],
            lambda cls: cls(books[1], context={"omit": ["title"]}), data_of, "output", False),
        "nested methods reading the context": (
            lambda calls: _method_classes(calls, []),
            lambda cls: cls(books, many=True, context={"suffix": "!"}), data_of, "output", True),
        "attributes-only __init__, input": (
            lambda calls: _attributes_init(calls)[0], lambda cls: cls(data=payload),
            validation_and_data, "input", True),
        "validators requiring context": (
            lambda calls: _context_validated(calls, []),
            lambda cls: cls(books[0], data={"title": "Book 0", "pages": 3,
                                            "author": shop.authors[0].pk},
                            context={"limit": 5}),
            validation_and_data, "input", True),
    }


MIXIN_CASES = ["attributes-only __init__, data", "attributes-only __init__, many",
               "dropping __init__", "nested methods reading the context",
               "attributes-only __init__, input", "validators requiring context"]


@pytest.mark.parametrize("case", MIXIN_CASES)
def test_through_the_mixin(shop, calls, case):
    make_class, make, use, side, applies = _mixin_cases(shop)[case]
    assert mixin_differential(make_class(calls), make, use, calls, probe=side) == [applies] * 2
