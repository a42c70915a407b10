"""`serializer.data` through the native path equals plain DRF's: values, types,
key order, wrapper classes and exceptions; on generated model data and on
hand-picked edge cases."""

import datetime
import decimal
import math
import uuid
import zoneinfo

import pytest
from django.db.models import Prefetch
from django.test import override_settings
from django.utils import timezone
from hypothesis import HealthCheck, given, settings, strategies as st
from rest_framework import serializers as s
from rest_framework.fields import SkipField
from rest_framework.utils.serializer_helpers import ReturnDict, ReturnList
from vc_testapp.models import Author, Book, Profile, Tag

import vellorin_core
from vellorin_core import _bind, _plans
from vellorin_core.serializers import AcceleratedListSerializer, AcceleratedSerializerMixin

# A serializer that fails to compile would silently run in DRF's code.
pytestmark = pytest.mark.filterwarnings("error::vellorin_core._plans.CompileWarning")


def accelerated(cls):
    return type(cls.__name__, (AcceleratedSerializerMixin, cls), {})


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # the exception itself is what is compared
        return ("raised", type(exc), str(exc))


def assert_same(plain, fast, path="$"):
    """Equal values of identical types, dict keys in the same order."""
    assert type(plain) is type(fast), (path, plain, fast)
    if isinstance(plain, dict):
        assert list(plain) == list(fast), path
        for key in plain:
            assert_same(plain[key], fast[key], f"{path}.{key}")
    elif isinstance(plain, (list, tuple)):
        assert len(plain) == len(fast), path
        for index, (a, b) in enumerate(zip(plain, fast)):
            assert_same(a, b, f"{path}[{index}]")
    elif isinstance(plain, float) and math.isnan(plain):
        assert math.isnan(fast), path
    elif isinstance(plain, decimal.Decimal):
        assert plain.as_tuple() == fast.as_tuple(), (path, plain, fast)
    else:
        assert plain == fast, (path, plain, fast)


def compare(cls, *args, **kwargs):
    """`.data` of plain `cls` and of its accelerated twin; returns the latter's
    outcome after checking both agree."""
    plain = outcome(lambda: cls(*args, **kwargs).data)
    fast = outcome(lambda: accelerated(cls)(*args, **kwargs).data)
    assert plain[0] == fast[0], (plain, fast)
    if plain[0] == "ok":
        assert_same(plain[1], fast[1])
    else:
        assert plain[1:] == fast[1:]
    return fast


# ---------------------------------------------------------------------------
# Serializers under test


class TagS(s.ModelSerializer):
    class Meta:
        model = Tag
        fields = ["id", "label"]


class ProfileS(s.ModelSerializer):
    class Meta:
        model = Profile
        fields = ["bio", "uid"]


class AuthorS(s.ModelSerializer):
    profile = ProfileS(read_only=True)
    initials = s.ReadOnlyField()
    shout = s.CharField(read_only=True)

    class Meta:
        model = Author
        fields = ["id", "name", "email", "born", "profile", "initials", "shout"]


class TitleS(s.Serializer):
    title = s.CharField()
    pages = s.IntegerField()


class BookS(s.ModelSerializer):
    class Meta:
        model = Book
        fields = "__all__"


class BookDeepS(s.ModelSerializer):
    author = AuthorS(read_only=True)
    editor = AuthorS(read_only=True)
    tag_list = TagS(source="tags", many=True, read_only=True)
    author_name = s.CharField(source="author.name", read_only=True)
    bio = s.CharField(source="author.profile.bio", read_only=True, default="-")
    editor_email = s.EmailField(source="editor.email", read_only=True)
    summary = s.SerializerMethodField()
    whole = TitleS(source="*", read_only=True)
    price_f = s.DecimalField(source="price", max_digits=8, decimal_places=2,
                             coerce_to_string=False, read_only=True)

    class Meta:
        model = Book
        fields = "__all__"

    def get_summary(self, obj):
        return f"{obj.title}/{obj.pages}"


class AuthorBooksS(s.ModelSerializer):
    books = s.PrimaryKeyRelatedField(many=True, read_only=True)
    edited = BookS(many=True, read_only=True)
    profile = ProfileS(read_only=True)

    class Meta:
        model = Author
        fields = ["id", "name", "books", "edited", "profile"]


# ---------------------------------------------------------------------------
# Database data


@pytest.fixture
def library(db):
    utc = datetime.timezone.utc
    tags = [Tag.objects.create(label=f"tag-{i}") for i in range(4)]
    authors = [Author.objects.create(name=f"Ann {i} Lee", email=f"a{i}@x.org",
                                     born=datetime.date(1950 + i, 1, 1 + i) if i % 2 else None)
               for i in range(3)]
    Profile.objects.create(author=authors[0], bio="first")
    Profile.objects.create(author=authors[2], bio="")
    for i in range(8):
        book = Book.objects.create(
            title=f"Book \u2603 {i}",
            author=authors[i % 3],
            editor=authors[(i + 1) % 3] if i % 3 else None,
            price=decimal.Decimal(f"{i}.{i}5") if i % 4 else None,
            rating=i / 3 if i % 2 else None,
            pages=i * 100,
            copies=2**40 + i,
            in_print=bool(i % 2),
            published=datetime.date(2000 + i, 2, 3) if i % 3 else None,
            created=datetime.datetime(2020, 1, 1 + i, 12, 30, i, i * 1000, tzinfo=utc),
            starts=datetime.time(9, i, 0, i) if i % 2 else None,
            genre=["sf", "crime", "poetry", "other"][i % 4],
            extra={"n": i, "list": [i, None]},
        )
        book.tags.set(tags[: i % 4])
    return authors


QUERIES = {
    "plain": lambda: Book.objects.all(),
    "select": lambda: Book.objects.select_related("author__profile", "editor"),
    "prefetch": lambda: Book.objects.select_related("author", "editor").prefetch_related(
        "tags", "author__profile"),
    "prefetch_nested": lambda: Book.objects.prefetch_related(
        Prefetch("tags", queryset=Tag.objects.prefetch_related("books"))),
}


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("cls", [BookS, BookDeepS])
def test_many_over_querysets(library, cls, query):
    result = compare(cls, QUERIES[query](), many=True)
    assert type(result[1]) is ReturnList, result
    assert len(result[1]) == 8


@pytest.mark.parametrize("query", [
    lambda: Author.objects.all(),
    lambda: Author.objects.prefetch_related("books", "edited__tags").select_related("profile"),
])
def test_reverse_relations(library, query):
    compare(AuthorBooksS, query(), many=True)


def test_single_instance_data_is_a_return_dict(library):
    book = Book.objects.select_related("author").get(pk=1)
    result = compare(BookDeepS, book)
    data = result[1]
    assert type(data) is ReturnDict
    assert data.serializer.instance is book


def test_related_manager_as_many_source(library):
    author = Author.objects.get(pk=1)
    compare(BookS, author.books, many=True)


def test_prefetched_list_is_used_without_queries(library, django_assert_num_queries):
    books = list(Book.objects.select_related("author__profile", "editor__profile")
                 .prefetch_related("tags"))
    serializer = accelerated(BookDeepS)(books, many=True)
    with django_assert_num_queries(0):
        serializer.data


class BookAuthorS(s.ModelSerializer):
    class Meta:
        model = Book
        fields = ["author", "editor"]


@pytest.mark.parametrize("instance", [
    Book(author_id=3, editor_id=None),
    Book(),
    # Not model instances: the foreign key column cannot be read, DRF's own
    # pk-only shortcut and its fallback to the full object decide.
    {"author": Author(id=4), "editor": None},
    type("Plain", (), {"author": Author(id=5), "editor": Author()})(),
    type("Plain", (), {"author": None})(),
    type("Plain", (), {"author": "text", "editor": 5})(),
], ids=["model", "unset", "dict", "objects", "none-missing", "no-pk"])
def test_pk_only_shortcut(instance):
    compare(BookAuthorS, instance)


def test_relation_caches_answer_natively(library, monkeypatch):
    """With relations selected and prefetched, no field's Python
    `get_attribute` runs, except where DRF's own handling is needed (a
    dotted source through a missing editor)."""
    from rest_framework import fields, relations

    called = []

    def recording(base):
        original = base.get_attribute

        def get_attribute(self, instance):
            called.append(self.field_name)
            return original(self, instance)

        return get_attribute

    for base in (fields.Field, relations.RelatedField, relations.ManyRelatedField):
        monkeypatch.setattr(base, "get_attribute", recording(base))
    books = list(QUERIES["prefetch"]().select_related("author__profile", "editor__profile"))
    compiled = vellorin_core.compile_serializer(BookDeepS())
    assert compiled.describe()["read"]["tags"] == ("many", "pk_many")
    data = accelerated(BookDeepS)(books, many=True).data
    assert len(data) == 8
    assert set(called) == {"editor_email"}
    assert len(called) == sum(1 for book in books if book.editor_id is None)


class TagKeysS(s.ModelSerializer):
    class Meta:
        model = Book
        fields = ["id", "tags"]


@pytest.mark.parametrize("patch", [
    None,
    ("pk", property(lambda self: f"tag {self.id}")),
    ("_get_pk_val", lambda self, meta=None: -self.id),
], ids=["django-pk", "own-pk-property", "own-get-pk-val"])
def test_related_keys_read_from_the_column_only_under_djangos_pk(library, monkeypatch, patch):
    """The keys of a to-many relation are read from the primary key column
    when the related model takes `pk` from Django's own property."""
    if patch is not None:
        monkeypatch.setattr(Tag, *patch)
    data = compare(TagKeysS, Book.objects.prefetch_related("tags"), many=True)[1]
    assert any(row["tags"] for row in data)
    plan = _plans.plan_for(accelerated(TagKeysS)(), detailed=True)
    spec = next(spec["repr"] for spec in plan.specs if spec["name"] == "tags")
    assert spec.get("attname") == ("id" if patch is None else None)


def test_unsaved_instance_has_no_related_keys():
    book = Book(title="new", created=timezone.now(), pages=1)
    compare(BookS, book)


# ---------------------------------------------------------------------------
# Generated model data

texts = st.text(st.characters(codec="utf-8"), max_size=12)
aware = st.datetimes(timezones=st.sampled_from([
    datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
    datetime.timezone(datetime.timedelta(hours=-3)), zoneinfo.ZoneInfo("Europe/Paris"),
]))
books = st.builds(
    Book,
    id=st.integers(1, 10**6),
    title=st.one_of(texts, st.integers(-5, 5)),
    author_id=st.one_of(st.none(), st.integers(1, 10**12)),
    editor_id=st.one_of(st.none(), st.integers(1, 10)),
    price=st.one_of(st.none(), st.decimals(places=2, min_value=-10**5, max_value=10**5,
                                           allow_nan=False),
                    st.decimals(allow_nan=True, allow_infinity=False, places=3, max_value=10**3,
                                min_value=-10**3)),
    rating=st.one_of(st.none(), st.floats(allow_nan=True, allow_infinity=True), st.integers(-3, 3)),
    pages=st.one_of(st.integers(), st.booleans(), st.floats(-1e6, 1e6)),
    copies=st.integers(-2**70, 2**70),
    in_print=st.one_of(st.booleans(), st.sampled_from([0, 1, "yes", "off", "", None, 2.5])),
    published=st.one_of(st.none(), st.dates()),
    created=st.one_of(aware, st.datetimes()),
    starts=st.one_of(st.none(), st.times(), st.times(timezones=st.just(datetime.timezone.utc))),
    code=st.one_of(st.uuids(), st.uuids().map(str)),
    genre=st.one_of(st.sampled_from(["sf", "crime", "poetry", "", "nope"]), st.integers(0, 3)),
    extra=st.recursive(st.none() | st.integers() | texts,
                       lambda c: st.lists(c, max_size=3) | st.dictionaries(texts, c, max_size=3),
                       max_leaves=6),
)


class BookGeneratedS(s.ModelSerializer):
    price_raw = s.DecimalField(source="price", max_digits=None, decimal_places=None,
                               read_only=True)
    created_paris = s.DateTimeField(source="created", read_only=True,
                                    default_timezone=zoneinfo.ZoneInfo("Europe/Paris"))
    numbers = s.ListField(source="extra", child=s.IntegerField(), read_only=True, default=None)
    title_choice = s.ChoiceField(source="title", choices=[1, "a", ("b", "B")], read_only=True)

    class Meta:
        model = Book
        exclude = ["tags"]


def generated_settings(test):
    return settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])(test)


@generated_settings
@given(book=books, zone=st.sampled_from([None, "Asia/Kolkata", "America/New_York", "UTC"]))
def test_generated_books(book, zone):
    if zone is None:
        compare(BookGeneratedS, book)
    else:
        with timezone.override(zoneinfo.ZoneInfo(zone)):
            compare(BookGeneratedS, book)


@generated_settings
@given(values=st.lists(st.one_of(st.none(), st.integers(), st.floats(), texts, st.booleans(),
                                 st.dates(), st.uuids(), st.decimals(places=1, allow_nan=False)),
                       max_size=6))
def test_generated_dict_instances(values):
    """Plain dictionaries as instances: keys read natively, missing keys and
    odd values through DRF's own code."""

    class Row(s.Serializer):
        a = s.IntegerField()
        b = s.CharField(required=False)
        c = s.FloatField(allow_null=True)
        d = s.DateField(default=datetime.date(2000, 1, 1))
        e = s.UUIDField(required=False)
        f = s.DecimalField(max_digits=6, decimal_places=1, required=False)
        g = s.BooleanField(required=False)
        h = s.ListField(child=s.CharField(), required=False)

    instance = dict(zip("abcdefgh", values))
    instance["h"] = values
    compare(Row, instance)


shapes = st.fixed_dictionaries({
    "authors": st.lists(st.tuples(texts, st.booleans()), min_size=1, max_size=4),
    "tags": st.integers(0, 4),
    "books": st.lists(st.tuples(st.integers(0, 3), st.one_of(st.none(), st.integers(0, 3)),
                                st.lists(st.integers(0, 3), max_size=4, unique=True)),
                      max_size=5),
    "query": st.sampled_from(sorted(QUERIES)),
})


@generated_settings
@given(shape=shapes)
def test_generated_relations(db, shape):
    """Generated relation shapes in the database (missing profiles and
    editors, empty and shared tag sets), read with and without Django's
    relation and prefetch caches."""
    from django.db import transaction

    with transaction.atomic():
        authors = [Author.objects.create(name=name) for name, _ in shape["authors"]]
        for author, (_, has_profile) in zip(authors, shape["authors"]):
            if has_profile:
                Profile.objects.create(author=author, bio=author.name[::-1])
        tags = [Tag.objects.create(label=f"t{i}") for i in range(shape["tags"])]
        for author_index, editor_index, tag_indexes in shape["books"]:
            book = Book.objects.create(
                title="b", author=authors[author_index % len(authors)],
                editor=None if editor_index is None else authors[editor_index % len(authors)],
                created=datetime.datetime(2021, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc))
            book.tags.set([tags[i] for i in tag_indexes if i < len(tags)])
        compare(BookDeepS, QUERIES[shape["query"]](), many=True)
        compare(AuthorBooksS, Author.objects.prefetch_related("books", "edited__tags"), many=True)
        transaction.set_rollback(True)


# ---------------------------------------------------------------------------
# Hand-picked edge cases


class Thing:
    """A plain object; attributes are set per case."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Raises:
    @property
    def boom(self):
        raise SkipField()

    @property
    def missing(self):
        raise AttributeError("inside a property")

    def method(self):
        raise KeyError("k")


class EdgeS(s.Serializer):
    value = s.CharField(read_only=True)
    optional = s.IntegerField(read_only=True)
    defaulted = s.CharField(read_only=True, default="dflt")
    nullable = s.CharField(read_only=True, allow_null=True)
    pk_like = s.PrimaryKeyRelatedField(read_only=True)
    when = s.DateTimeField(read_only=True)


@pytest.mark.parametrize("instance", [
    Thing(value="v", optional=1, defaulted="d", nullable="n", pk_like=None, when=None),
    Thing(value=None, optional=None),
    Thing(),
    Thing(value=Thing(), pk_like=Thing(pk=7), when=datetime.datetime(2020, 5, 17, 1, 2, 3)),
    Thing(pk_like=Thing(pk=None), when="already text"),
    {"value": "dict", "pk_like": Thing(pk="x")},
    {"optional": True},
], ids=["full", "nones", "empty", "objects", "pk-none", "dict", "bool-int"])
def test_missing_and_none_values(instance):
    compare(EdgeS, instance)


class FailingS(s.Serializer):
    first = s.CharField(read_only=True, source="value")
    second = s.CharField(read_only=True, source="boom")
    third = s.CharField(read_only=True, source="missing")
    required = s.CharField(source="method")


@pytest.mark.parametrize("instance, expected", [
    (Raises(), ValueError),
    (Thing(value="a", boom="b", missing="c"), AttributeError),
    (Thing(value="a", boom="b", missing="c", method="d"), None),
])
def test_skips_and_exceptions_match(instance, expected):
    result = compare(FailingS, instance)
    if expected is None:
        assert result[0] == "ok"
        assert list(result[1]) == ["first", "second", "third", "required"]
    else:
        assert result[:2] == ("raised", expected)


@pytest.mark.parametrize("zone, use_tz", [
    (None, True), ("Asia/Kathmandu", True), ("America/St_Johns", True), (None, False),
])
@pytest.mark.parametrize("value", [
    datetime.datetime(2024, 1, 2, 3, 4, 5),
    datetime.datetime(2024, 1, 2, 3, 4, 5, 7, tzinfo=datetime.timezone.utc),
    datetime.datetime(2024, 7, 2, 3, 4, 5, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")),
    datetime.datetime(2024, 3, 31, 2, 30),  # does not exist in Paris
    datetime.datetime(1, 1, 1, 0, 0, tzinfo=datetime.timezone.utc),
])
def test_datetime_zones(zone, use_tz, value):
    class When(s.Serializer):
        at = s.DateTimeField(read_only=True)
        paris = s.DateTimeField(read_only=True, source="at",
                                default_timezone=zoneinfo.ZoneInfo("Europe/Paris"))
        utc = s.DateTimeField(read_only=True, source="at", default_timezone=datetime.timezone.utc)

    with override_settings(USE_TZ=use_tz):
        if zone is None:
            compare(When, Thing(at=value))
        else:
            with timezone.override(zoneinfo.ZoneInfo(zone)):
                compare(When, Thing(at=value))


def test_current_zone_reaches_nested_serializers():
    class Inner(s.Serializer):
        at = s.DateTimeField()

    class Outer(s.Serializer):
        at = s.DateTimeField()
        inner = Inner()
        many = Inner(many=True)

    value = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
    obj = Thing(at=value, inner=Thing(at=value), many=[Thing(at=value)])
    with timezone.override(zoneinfo.ZoneInfo("Asia/Tokyo")):
        data = compare(Outer, obj)[1]
    assert data["inner"]["at"] == data["many"][0]["at"] == "2024-01-02T12:04:05+09:00"


class Shout(s.CharField):
    def to_representation(self, value):
        return str(value).upper()


class Constant(s.IntegerField):
    def get_attribute(self, instance):
        return 42


class OwnLoop(s.Serializer):
    name = s.CharField()

    def to_representation(self, instance):
        data = super().to_representation(instance)
        data["extra"] = True
        return data


class WithOverrides(s.Serializer):
    loud = Shout(source="name")
    constant = Constant()
    own = OwnLoop(source="*")
    owns = OwnLoop(source="items", many=True)


def test_overridden_fields_fall_back():
    instance = Thing(name="quiet", items=[Thing(name="a"), Thing(name="b")])
    data = compare(WithOverrides, instance)[1]
    assert data == {"loud": "QUIET", "constant": 42, "own": {"name": "quiet", "extra": True},
                    "owns": [{"name": "a", "extra": True}, {"name": "b", "extra": True}]}


class FastOwnLoop(AcceleratedSerializerMixin, s.Serializer):
    name = s.CharField()

    def to_representation(self, instance):
        data = super().to_representation(instance)
        data["extra"] = True
        return data


@pytest.mark.parametrize("cls, native", [
    (FastOwnLoop, True),  # calls the mixin through super()
    (accelerated(OwnLoop), False),  # the mixin lets OwnLoop's own method run
])
def test_own_to_representation_with_the_mixin(cls, native):
    serializer = cls(Thing(name="n"))
    assert serializer.data == {"name": "n", "extra": True}
    assert ran_natively(serializer) is native
    many = cls([Thing(name="m")], many=True)
    assert many.data == [{"name": "m", "extra": True}]


@pytest.mark.parametrize("value", [
    decimal.Decimal("1.50"), decimal.Decimal("1.5"), decimal.Decimal("1.555"),
    decimal.Decimal("-0.00"), decimal.Decimal("123456.78"), decimal.Decimal("1234567.8"),
    decimal.Decimal("1E+2"), decimal.Decimal("NaN"), decimal.Decimal("Infinity"), 3, 2.5, "7.1",
])
def test_decimal_values(value):
    class Money(s.Serializer):
        coerced = s.DecimalField(max_digits=8, decimal_places=2, source="v")
        raw = s.DecimalField(max_digits=8, decimal_places=2, coerce_to_string=False, source="v")
        free = s.DecimalField(max_digits=None, decimal_places=None, source="v")

    compare(Money, Thing(v=value))


def test_list_serializer_class_and_wrappers(monkeypatch):
    class Named(s.Serializer):
        name = s.CharField()

    def per_item(*args):
        raise AssertionError("items rendered one by one")

    # The list is rendered by one native call, not item by item.
    monkeypatch.setattr("vellorin_core.serializers._represent", per_item)
    many = accelerated(Named)([Thing(name="a")], many=True)
    assert type(many) is AcceleratedListSerializer
    data = many.data
    assert type(data) is ReturnList and data.serializer is many
    assert data == [{"name": "a"}]
    monkeypatch.undo()
    assert compare(Named, [], many=True)[1] == []
    assert compare(Named, None, many=True)[1] == []


def test_data_before_validation_raises_the_same():
    compare(BookS, data={"title": "x"})


def test_validated_data_is_represented(db):
    class Named(s.Serializer):
        name = s.CharField()
        size = s.IntegerField(required=False)

    for cls in (Named, accelerated(Named)):
        serializer = cls(data={"name": " padded ", "size": "3"})
        assert serializer.is_valid()
        assert serializer.data == {"name": "padded", "size": 3}


def ran_natively(serializer):
    """Whether `.data` ran the native loop: bound to the class's plan (DRF never
    built the fields), or with a plan of the instance's own."""
    d = serializer.__dict__
    return "fields" not in d or _plans.CACHE_ATTR in d


@pytest.fixture
def enabled():
    vellorin_core.enable()
    yield
    vellorin_core.disable()


def test_enable_accelerates_every_serializer(library, enabled):
    # The package's own name, loaded on first use, is the switch's.
    from vellorin_core.serializers import is_enabled

    assert vellorin_core.is_enabled is is_enabled
    assert vellorin_core.is_enabled()
    serializer = BookDeepS(Book.objects.prefetch_related("tags"), many=True)
    # The child runs its class's plan (which builds its fields for the rows
    # whose values only the fields render).
    assert _bind.output_plan(serializer.child) is not None
    data = serializer.data
    vellorin_core.disable()
    assert not vellorin_core.is_enabled()
    plain = BookDeepS(Book.objects.prefetch_related("tags"), many=True)
    assert_same(plain.data, data)
    assert not ran_natively(plain.child)


def test_app_config_enables_on_setting():
    from vellorin_core.apps import VellorinCoreConfig
    from vellorin_core.serializers import is_enabled

    config = VellorinCoreConfig("vellorin_core", vellorin_core)
    try:
        with override_settings(VELLORIN_CORE={"ENABLE": False}):
            config.ready()
        assert vellorin_core.is_configured() and not is_enabled()
        with override_settings(VELLORIN_CORE={"ENABLE": True}):
            config.ready()
        assert is_enabled()
    finally:
        vellorin_core.disable()


def test_repeated_use_does_not_grow_memory():
    """Fresh serializers, each compiled and dropped, leave nothing behind."""
    import gc
    import tracemalloc

    fast = accelerated(BookGeneratedS)
    book = Book(id=1, title="t", author_id=2, created=timezone.now(), price=decimal.Decimal("1.00"),
                code=uuid.uuid4(), extra=[1, 2])

    def run(times):
        for _ in range(times):
            fast([book, book], many=True).data
            fast(book).data

    run(50)
    gc.collect()
    tracemalloc.start()
    try:
        run(100)
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        run(400)
        gc.collect()
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert second - first < 64 * 1024, (first, second)


def test_serializer_that_cannot_be_compiled_runs_in_drf():
    class Broken(s.Serializer):
        name = s.CharField()

        @property
        def fields(self):
            raise RuntimeError("fields are broken")

    class Outer(s.Serializer):
        title = s.CharField()
        broken = Broken(source="missing", read_only=True)

    # One object: Outer has no class plan (its nested serializer's fields
    # are not DRF's to build), and runs DRF's own loop.
    data = compare(Outer, Thing(title="t"))[1]
    assert data == {"title": "t"}
    assert outcome(lambda: accelerated(Outer)(Thing(title="t", missing=1)).data)[1:] == (
        RuntimeError, "fields are broken")
    # A list compiles its child's own plan, where Broken is left to DRF.
    with pytest.warns(_plans.CompileWarning, match="Broken could not be compiled: "
                                                     "RuntimeError: fields are broken"):
        data = compare(Outer, [Thing(title="t")], many=True)[1]
    assert data == [{"title": "t"}]


# ---------------------------------------------------------------------------
# Callables met on an attribute walk: DRF calls them when is_simple_callable
# says so. Its verdict is kept per function and reused while the function's
# code, defaults and attributes, and a partial's bound arguments, stay the same.


def takes_nothing(a=1):
    return ("called", a)


def takes_one(a):
    return ("called", a)


class Loud:
    """A default whose comparison with inspect's marker raises."""

    def __ne__(self, other):
        raise ValueError("no comparison")

    __hash__ = object.__hash__


def drf_resolve(value):
    from rest_framework.fields import is_simple_callable

    return value() if is_simple_callable(value) else value


def same_resolution(value):
    """resolve_callable and DRF agree on `value`: both call it (with the same
    result or exception) or both hand it back unchanged."""
    from vellorin_core._setup import resolve_callable

    def run(resolve):
        result = outcome(lambda: resolve(value))
        return ("uncalled",) if result[0] == "ok" and result[1] is value else result

    assert run(lambda v: resolve_callable(v, "x")) == run(drf_resolve)


def fresh_function(body):
    return type(takes_nothing)(body.__code__, globals(), body.__name__, body.__defaults__)


def swap_code(f):
    f.__code__ = takes_one.__code__


def drop_defaults(f):
    f.__defaults__ = None


def add_wrapped(f):
    f.__wrapped__ = takes_one


def add_signature(f):
    import inspect

    f.__signature__ = inspect.signature(takes_one)


def add_kwdefaults(f):
    f.__kwdefaults__ = {}


class Holder:
    pass


HOLDER = Holder()


# (name, make the callable from a fresh function, change applied to that function)
CALLABLE_CASES = [
    ("function", lambda f: f, swap_code),
    ("function", lambda f: f, drop_defaults),
    ("function", lambda f: f, add_wrapped),
    ("function", lambda f: f, add_signature),
    ("function", lambda f: f, add_kwdefaults),
    ("bound method", lambda f: __import__("types").MethodType(f, HOLDER), drop_defaults),
    ("partial", lambda f: __import__("functools").partial(f), drop_defaults),
    ("partial with keyword", lambda f: __import__("functools").partial(f, a=2), swap_code),
    ("partial with positional", lambda f: __import__("functools").partial(f, 3), swap_code),
    ("partial with raising keyword", lambda f: __import__("functools").partial(f, a=Loud()),
     drop_defaults),
]


@pytest.mark.parametrize("name, make, change", CALLABLE_CASES,
                         ids=[f"{c[0]}-{c[2].__name__}" for c in CALLABLE_CASES])
def test_callable_verdicts_follow_the_function(name, make, change):
    f = fresh_function(takes_nothing)
    for _ in range(2):
        same_resolution(make(f))
    change(f)
    for _ in range(2):
        same_resolution(make(f))


def test_callable_verdicts_follow_partial_arguments():
    import functools

    f = fresh_function(takes_one)
    cases = [functools.partial(f), functools.partial(f, a=1), functools.partial(f, 5),
             functools.partial(f, b=1), functools.partial(f, a=Loud()), functools.partial(f)]
    for value in cases + cases:
        same_resolution(value)


def test_replaced_is_simple_callable_is_asked_every_time(monkeypatch):
    from rest_framework import fields

    from vellorin_core._setup import resolve_callable

    f = fresh_function(takes_nothing)
    assert resolve_callable(f, "x") == ("called", 1)
    monkeypatch.setattr(fields, "is_simple_callable", lambda value: False)
    assert resolve_callable(f, "x") is f


def test_display_methods_as_sources(db):
    """Django's get_FOO_display partials, over many rows with the verdict kept."""

    class Shelf(s.ModelSerializer):
        genre_name = s.CharField(source="get_genre_display", read_only=True)

        class Meta:
            model = Book
            fields = ["id", "genre_name"]

    author = Author.objects.create(name="a", email="a@example.org")
    Book.objects.bulk_create(
        Book(title=f"t{i}", author=author, created=timezone.now(), genre=genre)
        for i, genre in enumerate(["sf", "crime", "unknown", "poetry"]))
    data = compare(Shelf, Book.objects.all(), many=True)[1]
    assert [row["genre_name"] for row in data] == ["Science fiction", "Crime", "unknown",
                                                     "Poetry"]


class Labelled:
    """Two partialmethods over one function, told apart by a keyword value."""

    def _show(self, which):
        return f"{which.name} of {self.name}"

    def __init__(self, name):
        self.name = name


FIRST, SECOND = Thing(name="first"), Thing(name="second")
Labelled.first = __import__("functools").partialmethod(Labelled._show, which=FIRST)
Labelled.second = __import__("functools").partialmethod(Labelled._show, which=SECOND)


def test_verdicts_are_kept_for_each_bound_keyword_value(monkeypatch):
    import inspect

    class Both(s.Serializer):
        a = s.CharField(source="first")
        b = s.CharField(source="second")

    rows = [Labelled(f"row {i}") for i in range(20)]
    data = compare(Both, rows, many=True)[1]
    assert data[3] == {"a": "first of row 3", "b": "second of row 3"}
    signature = inspect.signature
    calls = []
    monkeypatch.setattr(inspect, "signature", lambda obj: calls.append(obj) or signature(obj))
    accelerated(Both)(rows, many=True).data
    assert len(calls) <= 2
