"""`is_valid()` through the native input loop equals plain DRF's:
`is_valid()`, `validated_data` (values, types, decimal digits, time zones)
and `errors` (messages and codes), or the same exception; on generated values
of every field kind and on hand-picked edge cases."""

import datetime
import decimal
import gc
import math
import tracemalloc
import uuid
import warnings
import zoneinfo
from collections import OrderedDict

import pytest
from django.core.validators import RegexValidator
from django.http import QueryDict
from django.test import override_settings
from django.utils import timezone
from hypothesis import HealthCheck, given, settings, strategies as st
from rest_framework import serializers as s
from rest_framework import settings as drf_settings
from rest_framework.exceptions import ErrorDetail
from rest_framework.validators import UniqueValidator
from vc_testapp.models import Author, Book

import vellorin_core
from vellorin_core import _list_input, _plans
from vellorin_core import serializers as accel
from vellorin_core.serializers import AcceleratedSerializerMixin

# A serializer that fails to compile would silently run in DRF's code.
pytestmark = pytest.mark.filterwarnings("error::vellorin_core._plans.CompileWarning")

HYPOTHESIS = settings(max_examples=150, deadline=None,
                      suppress_health_check=[HealthCheck.too_slow])


def accelerated(cls):
    return type(cls.__name__, (AcceleratedSerializerMixin, cls), {})


def validate(cls, data, **kwargs):
    """What `is_valid()` gives: (True, validated_data, errors) or the
    exception raised."""
    serializer = cls(data=data, **kwargs)
    try:
        ok = serializer.is_valid()
    except Exception as exc:  # the exception itself is what is compared
        return ("raised", type(exc), str(exc))
    return ("ok", ok, serializer.validated_data, serializer.errors)


def assert_same(plain, fast, path="$"):
    """Equal values of identical types, dict keys in the same order, error
    details with the same code; decimals with the same digits, datetimes with
    the same zone, UUIDs with the same safety flag."""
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
    elif isinstance(plain, float) and math.isnan(plain):
        assert math.isnan(fast), path
    elif isinstance(plain, decimal.Decimal):
        assert plain.as_tuple() == fast.as_tuple(), (path, plain, fast)
    elif isinstance(plain, datetime.datetime):
        assert (plain, plain.tzinfo, plain.utcoffset()) == (fast, fast.tzinfo, fast.utcoffset())
    elif isinstance(plain, uuid.UUID):
        assert (plain, plain.is_safe) == (fast, fast.is_safe), path
    else:
        assert plain == fast, (path, plain, fast)


class NativeCalls:
    """Counts the native input loops run while it is active: those of single
    serializers and those a list serializer runs for its items."""

    def __init__(self, monkeypatch):
        self.count = 0
        internal = accel._internal
        list_plan = _list_input._list_plan

        def counting(serializer, data, fallback):
            if type(data) is dict and accel._compiled_input(serializer) is not None:
                self.count += 1
            return internal(serializer, data, fallback)

        def counting_list_plan(list_serializer):
            plan = list_plan(list_serializer)
            return None if plan is None else _CountingPlan(plan, self)

        self.list_items = 0

        monkeypatch.setattr(accel, "_internal", counting)
        monkeypatch.setattr(_list_input, "_list_plan", counting_list_plan)


class _CountingPlan:
    """An input plan whose compiled loop counts its calls."""

    def __init__(self, plan, calls):
        self.needs_tz = plan.needs_tz
        self.impure = plan.impure
        self.compiled = self
        self._loop = plan.compiled.to_internal_value
        self._calls = calls

    def to_internal_value(self, data, current_tz=None):
        self._calls.count += 1
        self._calls.list_items += 1
        return self._loop(data, current_tz)


@pytest.fixture
def native_calls(monkeypatch):
    return NativeCalls(monkeypatch)


def compare(cls, data, **kwargs):
    """is_valid() of plain `cls` and of its accelerated twin agree; returns
    the accelerated outcome."""
    plain = validate(cls, data, **kwargs)
    fast = validate(accelerated(cls), data, **kwargs)
    assert plain[0] == fast[0], (plain, fast)
    if plain[0] == "raised":
        assert plain[1:] == fast[1:]
    else:
        assert_same(plain[1:], fast[1:])
    return fast


def one(field, **attrs):
    """A Serializer class with the single field `f`."""
    return type("One", (s.Serializer,), {"f": field, **attrs})


# ---------------------------------------------------------------------------
# Generated values per field kind

WHITESPACE = "".join(chr(c) for c in range(0x110000) if chr(c).isspace() or
                     chr(c) in "\x1c\x1d\x1e\x1f\x85")
TEXT = st.one_of(
    st.text(max_size=12),
    st.text(alphabet=WHITESPACE, max_size=4),
    st.builds(lambda a, b, c: a + b + c, st.text(alphabet=WHITESPACE, max_size=3),
              st.text(max_size=6), st.text(alphabet=WHITESPACE, max_size=3)),
    st.sampled_from(["", "a\x00b", "\ud800", "x\udfff", "caf\u00e9", "\u200b", "\ufeff"]),
)
NUMBER_TEXT = st.builds(
    lambda sign, whole, dot, frac, tail: sign + whole + dot + frac + tail,
    st.sampled_from(["", "+", "-", " ", "--"]),
    st.text(alphabet="0123456789_", max_size=20),
    st.sampled_from(["", ".", ".."]),
    st.text(alphabet="0123456789", max_size=12),
    st.sampled_from(["", " ", "e3", "E-2", "\n", "a", "\u0663"]),
)
SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=-(2 ** 70), max_value=2 ** 70),
    st.floats(), st.decimals(allow_nan=True), st.just([]), st.just({}), st.just(b"1"),
    st.sampled_from([10 ** 30, -(2 ** 63), 2 ** 63 - 1, 2 ** 63, 1e15, 999999999999999.0]),
)
VALUES = st.one_of(TEXT, NUMBER_TEXT, SCALARS)
BOOL_TEXTS = st.sampled_from(["t", "T", "y", "Y", "1", "on", "On", "ON", "yes", "Yes", "YES",
                              "true", "True", "TRUE", "tRuE", "f", "F", "n", "no", "0", "off",
                              "false", "FALSE", "fAlSe", "", "null", "Null", "NULL", "none", "2"])
DATE_TEXTS = st.one_of(
    st.dates().map(str),
    st.builds(lambda y, m, d: f"{y:04d}-{m:02d}-{d:02d}", st.integers(0, 9999),
              st.integers(0, 13), st.integers(0, 32)),
    st.sampled_from(["2024-2-9", "20240105", "2024-01-05T00:00", "+2024-01-05", "2024-W01-1"]),
)
ZONES = st.sampled_from([None, datetime.timezone.utc,
                         datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
                         zoneinfo.ZoneInfo("America/New_York"), zoneinfo.ZoneInfo("Europe/Paris")])
DATETIME_TEXTS = st.one_of(
    st.builds(lambda dt, tz, sep: dt.replace(tzinfo=tz).isoformat(sep=sep),
              st.datetimes(min_value=datetime.datetime(1, 1, 2),
                           max_value=datetime.datetime(9999, 12, 30)),
              ZONES, st.sampled_from(["T", " "])),
    st.sampled_from(["2024-01-01T10:00:00Z", "2024-01-01", "20240101T100000+0100",
                     "2024-03-31T02:30:00", "2024-13-01T00:00:00+00:00",
                     "0001-01-01T00:00:00+01:00",
                     "9999-12-31T23:59:59-01:00"]),
)
UUID_TEXTS = st.one_of(
    st.uuids().flatmap(lambda u: st.sampled_from([
        str(u), u.hex, str(u).upper(), "{" + str(u) + "}", u.urn, u.hex[:31] + "-",
        "+" + u.hex[1:], str(u)[:8] + str(u)[9:] + "-", " " + str(u)])),
    st.sampled_from(["", "not-a-uuid"]),
)
DECIMAL_TEXTS = st.one_of(
    NUMBER_TEXT,
    st.decimals(allow_nan=False, allow_infinity=False, places=None).map(str),
    st.decimals(allow_nan=False, allow_infinity=False).map(lambda d: format(d, "f")),
    st.sampled_from(["1e3", "NaN", "-Infinity", "  ", "0.000", "-0", ".5", "5.", ".", "-",
                     "1" * 1001, "0" * 999 + "1", "\t 12.5 \n", "\x0b1"]),
)

FIELD_CASES = [
    # (field factory, strategy of values)
    (lambda: s.CharField(), VALUES),
    (lambda: s.CharField(allow_blank=True, max_length=5, min_length=2), VALUES),
    (lambda: s.CharField(trim_whitespace=False, allow_null=True), VALUES),
    (lambda: s.CharField(allow_blank=True, trim_whitespace=False), TEXT),
    (lambda: s.EmailField(), st.one_of(st.emails().map(str), TEXT)),
    (lambda: s.SlugField(allow_blank=True), TEXT),
    (lambda: s.IntegerField(), VALUES),
    (lambda: s.IntegerField(max_value=100, min_value=-5, allow_null=True), VALUES),
    *([(lambda: s.BigIntegerField(max_value=2 ** 63 - 1), VALUES)]
      if hasattr(s, "BigIntegerField") else []),
    (lambda: s.FloatField(), VALUES),
    (lambda: s.FloatField(max_value=10, min_value=-1.5), VALUES),
    (lambda: s.BooleanField(), st.one_of(BOOL_TEXTS, SCALARS)),
    (lambda: s.BooleanField(allow_null=True), st.one_of(BOOL_TEXTS, SCALARS)),
    (lambda: s.DecimalField(max_digits=5, decimal_places=2), st.one_of(DECIMAL_TEXTS, SCALARS)),
    (lambda: s.DecimalField(max_digits=None, decimal_places=None), DECIMAL_TEXTS),
    (lambda: s.DecimalField(max_digits=4, decimal_places=None, allow_null=True), DECIMAL_TEXTS),
    (lambda: s.DecimalField(max_digits=3, decimal_places=3), DECIMAL_TEXTS),
    (lambda: s.DecimalField(max_digits=6, decimal_places=0, max_value=1000), DECIMAL_TEXTS),
    (lambda: s.DateField(), st.one_of(DATE_TEXTS, st.dates(), st.datetimes(), SCALARS)),
    (lambda: s.DateTimeField(), st.one_of(DATETIME_TEXTS, st.datetimes(), SCALARS)),
    (lambda: s.DateTimeField(default_timezone=zoneinfo.ZoneInfo("Asia/Tokyo")), DATETIME_TEXTS),
    (lambda: s.UUIDField(), st.one_of(UUID_TEXTS, st.uuids(), SCALARS)),
    (lambda: s.ChoiceField(choices=[1, "2", ("x", "X"), 3.5]), st.one_of(
        st.sampled_from(["1", 1, "2", 2, "x", "X", "3.5", 3.5, "", True, "1.0"]), SCALARS)),
    (lambda: s.ChoiceField(choices=["a", "b"], allow_blank=True), st.one_of(TEXT, SCALARS)),
    (lambda: s.ListField(child=s.IntegerField(), max_length=3),
     st.one_of(st.lists(st.one_of(st.integers(-5, 5), NUMBER_TEXT, st.none()), max_size=4),
               SCALARS, TEXT)),
    (lambda: s.ListField(child=s.CharField(allow_null=True, allow_blank=True), allow_empty=False),
     st.one_of(st.lists(st.one_of(TEXT, st.none(), st.integers()), max_size=4), st.tuples(TEXT))),
    (lambda: s.ListField(child=s.ListField(child=s.BooleanField())),
     st.lists(st.lists(st.one_of(BOOL_TEXTS, st.none()), max_size=3), max_size=3)),
]


@pytest.mark.parametrize("make_field, values", FIELD_CASES)
@HYPOTHESIS
@given(data=st.data())
def test_each_kind_matches_drf(make_field, values, data):
    value = data.draw(values)
    cls = one(make_field())
    compare(cls, {"f": value})
    compare(cls, {"f": value}, partial=True)
    plan = _plans.input_plan_for(accelerated(cls)(), detailed=True).fill_kinds()
    assert plan.rows[0].val_kind != "python", plan.rows[0].reasons


@pytest.mark.parametrize("use_tz", [True, False])
@pytest.mark.parametrize("zone", ["UTC", "America/New_York", "Asia/Kolkata"])
@HYPOTHESIS
@given(value=st.one_of(DATETIME_TEXTS, st.datetimes(timezones=st.none() | st.timezones())))
def test_datetimes_follow_use_tz_and_the_current_zone(use_tz, zone, value):
    with override_settings(USE_TZ=use_tz), timezone.override(zoneinfo.ZoneInfo(zone)):
        compare(one(s.DateTimeField()), {"f": value})


class When(s.Serializer):
    at = s.DateTimeField()


class Deeper(s.Serializer):
    when = When()
    many = When(many=True)
    ats = s.ListField(child=s.DateTimeField())


@pytest.mark.parametrize("zone", ["America/New_York", "Asia/Kolkata"])
def test_nested_datetimes_use_the_current_zone(zone, native_calls):
    at = "2024-06-01T12:30:00+02:00"
    data = {"when": {"at": at}, "many": [{"at": at}], "ats": [at, at]}
    with timezone.override(zoneinfo.ZoneInfo(zone)):
        validated = compare(Deeper, data)[2]
    assert validated["ats"][0].tzinfo == zoneinfo.ZoneInfo(zone)
    assert native_calls.count == 1


@HYPOTHESIS
@given(ws=st.text(alphabet=WHITESPACE, min_size=1, max_size=3), core=st.text(max_size=5))
def test_char_strips_every_python_whitespace(ws, core):
    for field in (s.CharField(), s.CharField(allow_blank=True), s.CharField(trim_whitespace=False)):
        compare(one(field), {"f": ws + core + ws})


# ---------------------------------------------------------------------------
# Whole serializers: missing keys, None, sources, methods, nesting


class Child(s.Serializer):
    n = s.IntegerField(min_value=0)
    tag = s.CharField(max_length=3, required=False)


class Whole(s.Serializer):
    name = s.CharField(max_length=8)
    note = s.CharField(allow_null=True, required=False, allow_blank=True)
    count = s.IntegerField(default=7)
    ratio = s.FloatField(required=False, allow_null=True)
    flag = s.BooleanField(required=False)
    price = s.DecimalField(max_digits=6, decimal_places=2, required=False)
    day = s.DateField(required=False)
    kind = s.ChoiceField(choices=[(1, "one"), (2, "two")], required=False)
    city = s.CharField(source="address.city", required=False)
    zip = s.CharField(source="address.zip", required=False)
    child = Child(required=False, allow_null=True)
    children = Child(many=True, required=False, max_length=3)
    tags = s.ListField(child=s.CharField(), required=False, allow_null=True)
    ident = s.ReadOnlyField(default="x")

    def validate_name(self, value):
        if value == "bad":
            raise s.ValidationError("no bad names", code="bad_name")
        return value.title()

    def validate_count(self, value):
        return value * 2


CHILD = st.fixed_dictionaries({}, optional={"n": st.one_of(st.integers(-2, 5), NUMBER_TEXT,
                                                            st.none()),
                                            "tag": st.one_of(TEXT, st.none())})
WHOLE = st.fixed_dictionaries({}, optional={
    "name": st.one_of(TEXT, st.just("bad"), st.just("ok"), st.none()),
    "note": st.one_of(TEXT, st.none()),
    "count": st.one_of(st.integers(), NUMBER_TEXT, st.none()),
    "ratio": st.one_of(st.floats(), st.integers(), st.none(), TEXT),
    "flag": st.one_of(BOOL_TEXTS, st.booleans(), st.none()),
    "price": st.one_of(DECIMAL_TEXTS, st.none()),
    "day": st.one_of(DATE_TEXTS, st.none()),
    "kind": st.one_of(st.sampled_from([1, 2, "1", "3", True]), st.none()),
    "city": st.one_of(TEXT, st.none()),
    "zip": st.one_of(TEXT, st.none()),
    "child": st.one_of(CHILD, st.none(), TEXT),
    "children": st.one_of(st.lists(CHILD, max_size=4), CHILD, st.none()),
    "tags": st.one_of(st.lists(st.one_of(TEXT, st.none()), max_size=3), st.none(), TEXT),
    "ident": TEXT,
    "unknown": TEXT,
})


@HYPOTHESIS
@given(data=WHOLE, partial=st.booleans())
def test_whole_serializer_matches_drf(data, partial):
    compare(Whole, data, partial=partial)


def test_whole_serializer_runs_natively(native_calls):
    data = {"name": "ok", "count": "3", "city": "Paris", "zip": "75001",
            "child": {"n": 1}, "children": [{"n": 2, "tag": "a"}], "tags": ["x"]}
    fast = compare(Whole, data)
    assert fast[1] is True
    assert fast[2] == {"name": "Ok", "count": 6, "address": {"city": "Paris", "zip": "75001"},
                       "child": {"n": 1}, "children": [{"n": 2, "tag": "a"}], "tags": ["x"]}
    assert native_calls.count == 1
    text = vellorin_core.explain(accelerated(Whole)(), side="input")
    rows = {line.split()[0]: line.split()[1:] for line in text.splitlines()[3:]}
    assert rows["children"][:2] == ["ListSerializer", "nested_many"]
    assert rows["children.n"][:2] == ["IntegerField", "int"]
    assert rows["tags"][:2] == ["ListField", "list[char]"]


@pytest.mark.parametrize("data", [
    {"name": "bad"},
    {"name": None, "count": None},
    {},
    {"name": "x" * 9, "child": {"n": -1, "tag": "long!"}, "children": [{"n": 1}, {"n": "z"}]},
    {"name": "ok", "children": [{"n": 1}] * 4},
    {"name": "ok", "children": [{"n": 1}, 5, None]},
    {"name": "ok", "child": [], "tags": "abc"},
    {"name": "ok", "tags": [None, "a", ""]},
])
def test_errors_deep_inside_match_drf(data):
    fast = compare(Whole, data)
    assert fast[1] is False


class Star(s.Serializer):
    inner = Child(source="*")
    label = s.CharField()


class Updating(s.Serializer):
    name = s.CharField()
    upper = s.CharField(source="name_upper", required=False)

    def validate_upper(self, value):
        raise s.ValidationError({"deep": ["dict errors pass through"]})


@pytest.mark.parametrize("cls, data, kwargs", [
    (Star, {"inner": {"n": 3, "tag": "a"}, "label": "L"}, {}),
    (Star, {"inner": {"n": -3}, "label": "L"}, {}),
    (Star, {"inner": None, "label": "L"}, {}),
    (Updating, {"name": "a", "upper": "B"}, {}),
    (Updating, {"name": "a"}, {"partial": True}),
    (Updating, {}, {"partial": True}),
])
def test_source_star_methods_and_partial(cls, data, kwargs):
    compare(cls, data, **kwargs)


# ---------------------------------------------------------------------------
# Model serializers: validators left to Python, read-only and default fields


class BookWrite(s.ModelSerializer):
    class Meta:
        model = Book
        fields = ["title", "price", "rating", "pages", "copies", "in_print", "published",
                  "created", "code", "genre"]


class AuthorWrite(s.ModelSerializer):
    class Meta:
        model = Author
        fields = ["id", "name", "email", "born"]
        extra_kwargs = {"name": {"validators": [RegexValidator(r"^[A-Z]")]}}


BOOK = st.fixed_dictionaries({
    "title": st.one_of(TEXT, st.just("A title")),
    "created": st.one_of(DATETIME_TEXTS, st.none()),
}, optional={
    "price": st.one_of(DECIMAL_TEXTS, st.none()),
    "rating": st.one_of(st.floats(), st.none()),
    "pages": st.one_of(st.integers(), NUMBER_TEXT),
    "copies": st.one_of(st.integers(), NUMBER_TEXT),
    "in_print": BOOL_TEXTS,
    "published": st.one_of(DATE_TEXTS, st.none()),
    "code": UUID_TEXTS,
    "genre": st.sampled_from(["sf", "crime", "x", "", 1]),
})


@HYPOTHESIS
@given(data=BOOK)
def test_model_serializer_matches_drf(data):
    compare(BookWrite, data)


@pytest.mark.parametrize("data", [
    {"name": "Ann", "email": "ann@example.org", "born": "1970-01-01"},
    {"name": "ann", "email": "ann@example", "born": None},
    {"name": "Ann", "email": "   ", "born": "1970-02-30", "id": 5},
    {"name": "Ann", "email": "a@localhost"},
    {"name": " ", "email": "x"},
])
def test_model_validators_and_read_only_fields(data):
    compare(AuthorWrite, data)


@pytest.mark.django_db
def test_unique_validator_runs_in_python(native_calls):
    class Unique(s.ModelSerializer):
        class Meta:
            model = Author
            fields = ["name"]
            extra_kwargs = {"name": {"validators": [
                UniqueValidator(queryset=Author.objects.all())]}}

    Author.objects.create(name="Taken")
    assert compare(Unique, {"name": "Taken"})[3] == {
        "name": [ErrorDetail("This field must be unique.", code="unique")]}
    assert compare(Unique, {"name": "  Free  "})[2] == {"name": "Free"}
    assert native_calls.count == 2


# ---------------------------------------------------------------------------
# Input that DRF's own code handles, and hostile input


def test_non_dict_input_takes_drf_code(native_calls):
    cls = one(s.IntegerField())
    for data in [QueryDict("f=3"), OrderedDict(f=3), [("f", 3)], "f", None, 3]:
        compare(cls, data)
    assert native_calls.count == 0
    compare(cls, {"f": 3})
    assert native_calls.count == 1


def test_many_true_validates_each_item_natively(native_calls):
    data = [{"n": 1}, {"n": "x"}, {"n": 2, "tag": "long!"}, "no", {}]
    compare(Child, data, many=True)
    compare(Child, [{"n": 1}] * 3, many=True)
    assert native_calls.count == 4 + 3  # every dict item


# ---------------------------------------------------------------------------
# many=True: the list serializer runs the child's native loop per dict item


class Stamped(s.Serializer):
    n = s.IntegerField(min_value=0)
    at = s.DateTimeField(required=False)
    tag = s.SlugField(max_length=5, required=False)


class Rows(s.Serializer):
    name = s.CharField()
    rows = Stamped(many=True, required=False, min_length=1)


GOOD = {"n": 1, "at": "2024-03-31T01:30:00+01:00", "tag": "a-b_1"}


@pytest.mark.parametrize("data, kwargs, list_items", [
    ([GOOD, {"n": "2"}, {"n": 3, "tag": " x "}], {}, 3),
    ([GOOD, {"n": -1}, {"n": "x", "at": "never"}, {}, {"n": 1, "tag": "not a slug"}], {}, 5),
    # Items other than plain dicts take DRF's own path, one by one.
    ([GOOD, None, "text", 5, [GOOD], OrderedDict(n=1), OrderedDict(n=-1), {"n": 2}], {}, 2),
    ([None], {}, 0),
    ([{"n": "1"}, {"tag": "abc"}], {"partial": True}, 2),
    ([GOOD] * 3, {"allow_empty": False, "max_length": 3, "min_length": 3}, 3),
    # Rejected as a whole, by DRF's own checks.
    ([], {}, 0),
    ([], {"allow_empty": False}, 0),
    ([GOOD] * 4, {"max_length": 3}, 0),
    ([GOOD], {"min_length": 2}, 0),
    ({"n": 1}, {}, 0),
    ("[]", {}, 0),
    (None, {}, 0),
    ((GOOD,), {}, 0),
    (QueryDict("n=1"), {}, 0),
])
def test_many_true_list_loop_matches_drf(data, kwargs, list_items, native_calls):
    compare(Stamped, data, many=True, **kwargs)
    assert native_calls.list_items == list_items


@pytest.mark.parametrize("data, nested_items", [
    ({"name": "a", "rows": [GOOD, {"n": 2}]}, 0),  # validated natively as a field
    # A nested list that the field loop hands back to Python (an item with
    # errors, an item that is not a dict) runs the native loop per dict item.
    ({"name": "a", "rows": [GOOD, {"n": -2}, "x"]}, 2),
    ({"name": "a", "rows": [{"n": 1}, OrderedDict(n=2), {"n": 3}]}, 2),
    ({"name": "a", "rows": []}, 0),
    ({"name": "a", "rows": [GOOD, None]}, 1),
    ({"rows": [{"n": 1, "tag": "?"}]}, 1),
    ({"name": "a", "rows": {"n": 1}}, 0),
])
def test_many_true_nested_lists_match_drf(data, nested_items, native_calls):
    compare(Rows, [data, data], many=True)
    assert native_calls.list_items == 2 + 2 * nested_items
    native_calls.list_items = 0
    compare(Rows, data)
    assert native_calls.list_items == nested_items


def _no_pairs(rows):
    if len(rows) == 2:
        raise s.ValidationError("no pairs")


class PairlessRows(s.ListSerializer):
    def get_validators(self):
        return [_no_pairs]


class CheckedRows(s.ListSerializer):
    def validate(self, attrs):
        if len(attrs) > 2:
            raise s.ValidationError({"rows": ["too many"]})
        return attrs


class OwnRun(s.ListSerializer):
    def run_validation(self, data=s.empty):
        return super().run_validation(data)


def _rows_field(**kwargs):
    list_class = kwargs.pop("list_class", None)
    if list_class is not None:
        meta = type("Meta", (), {"list_serializer_class": list_class})
        child = type("Item", (Stamped,), {"Meta": meta})
    else:
        child = Stamped
    return type("Outer", (s.Serializer,), {"rows": child(many=True, **kwargs)})


@pytest.mark.parametrize("kwargs, native", [
    ({"list_class": PairlessRows}, True),
    # Passed on to the child too by many_init: DRF's list loop then runs.
    ({"validators": [_no_pairs]}, False),
    ({"list_class": CheckedRows}, True),
    ({"list_class": OwnRun}, False),
    ({"allow_null": True}, True),
    ({"required": False, "max_length": 3}, True),
])
@pytest.mark.parametrize("rows", [
    [GOOD, {"n": "x"}], [GOOD, "x", {"n": 2}], [{"n": 1}] * 3, [{"n": 1}] * 4, None, [], "x",
])
def test_nested_lists_run_in_python_match_drf(kwargs, native, rows, native_calls):
    cls = _rows_field(**kwargs)
    compare(cls, {"rows": rows})
    compare(cls, {} if rows is None else {"rows": rows}, partial=True)
    if native and rows in ([GOOD, {"n": "x"}], [GOOD, "x", {"n": 2}]):
        assert native_calls.list_items == 4
    if not native:
        assert native_calls.list_items == 0


@pytest.mark.parametrize("zone", ["Pacific/Chatham", "America/St_Johns", "UTC"])
@HYPOTHESIS
@given(ats=st.lists(DATETIME_TEXTS, min_size=1, max_size=4))
def test_many_true_uses_the_zone_active_around_is_valid(zone, ats):
    data = [{"n": 1, "at": at} for at in ats]
    with timezone.override(zoneinfo.ZoneInfo(zone)):
        compare(Stamped, data, many=True)


class WithMeta(s.Serializer):
    n = s.IntegerField()

    class Meta:
        validators = [lambda attrs: None]


class WithValidate(s.Serializer):
    n = s.IntegerField()

    def validate(self, attrs):
        if attrs["n"] == 2:
            raise s.ValidationError("two")
        return {**attrs, "checked": True}


class WithMethod(s.Serializer):
    n = s.IntegerField()

    def validate_n(self, value):
        return value + 1


class WithReadOnlyDefault(s.Serializer):
    n = s.IntegerField()
    when = s.ReadOnlyField(default="now")


class OwnChildRun(s.ListSerializer):
    def run_child_validation(self, data):
        return {"seen": super().run_child_validation(data)}


class OwnLoop(s.ListSerializer):
    def to_internal_value(self, data):
        return super().to_internal_value(data)[::-1]


class ReadOnlyChild(s.Serializer):
    n = s.IntegerField()


@pytest.mark.parametrize("cls, kwargs, native", [
    (WithMeta, {}, False),
    (WithValidate, {}, False),
    (WithMethod, {}, False),  # user code: DRF's list loop, one zone per item
    (WithReadOnlyDefault, {}, False),
    (ReadOnlyChild, {"read_only": True}, False),
    (Child, {}, True),
])
def test_children_with_more_than_a_field_loop_take_drf_list_loop(cls, kwargs, native,
                                                                   native_calls):
    data = [{"n": 1}, {"n": 2}, {"n": "x"}]
    compare(cls, data, many=True, **kwargs)
    assert (native_calls.list_items > 0) == native


@pytest.mark.parametrize("list_cls, native", [(OwnChildRun, False), (OwnLoop, True)])
def test_list_serializer_subclasses(list_cls, native, native_calls):
    """The mixin leaves a list serializer class of the user's own to DRF;
    with enable(), one that calls DRF's list loop gets the native one."""

    class Item(s.Serializer):
        n = s.IntegerField()

        class Meta:
            list_serializer_class = list_cls

    data = [{"n": 1}, {"n": "2"}, {"n": "x"}]
    compare(Item, data, many=True)
    assert native_calls.list_items == 0
    plain = validate(Item, data, many=True)
    vellorin_core.enable()
    try:
        fast = validate(Item, data, many=True)
    finally:
        vellorin_core.disable()
    assert_same(plain, fast)
    assert (native_calls.list_items > 0) == native


ITEMS = [{"n": 1}, {"n": "x"}, None, {"n": 2}]


@pytest.mark.parametrize("cls, data, kwargs, warned", [
    (Child, ITEMS, {"many": True}, 1),
    (WithMethod, ITEMS, {"many": True}, 1),  # DRF's per-item path in the same loop
    (Rows, {"name": "a", "rows": ITEMS}, {}, 1),  # a nested list handed back to Python
    (Rows, [{"name": "a", "rows": ITEMS}, {"rows": [{"n": "y"}]}], {"many": True}, 3),
    (Rows, {"name": "a", "rows": {"n": 1}}, {}, 0),
])
def test_list_errors_in_the_deprecated_list_form(cls, data, kwargs, warned):
    """The same errors and the same warnings; a list validated directly by
    `is_valid()` has its warning attributed to the same line. (A nested
    list's warning names a frame of the field loop, which is not DRF's
    Python loop when it runs natively.)"""
    caught = []
    for each in (cls, accelerated(cls)):
        with override_settings(REST_FRAMEWORK={"LIST_SERIALIZER_ERRORS_AS_DICT": False}), \
                warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            serializer = each(data=data, **kwargs)
            assert serializer.is_valid() is False
        caught.append((serializer.errors, [(w.category, str(w.message), w.filename, w.lineno)
                                           for w in seen]))
    assert_same(caught[0][0], caught[1][0])
    plain, fast = caught[0][1], caught[1][1]
    # DRF 3.16 and 3.17 have only the list form, and no warning about it.
    if "LIST_SERIALIZER_ERRORS_AS_DICT" not in drf_settings.DEFAULTS:
        warned = 0
    assert len(plain) == len(fast) == warned
    assert [w[:2] for w in plain] == [w[:2] for w in fast]
    if cls is not Rows:
        assert plain == fast


def test_a_mapping_item_that_switches_the_zone():
    """An item that is another mapping runs DRF's loop in Python, which calls
    its methods: the zone is looked up again for the next items."""

    class Switching(OrderedDict):
        def get(self, key, default=None):
            timezone.activate(zoneinfo.ZoneInfo("Asia/Tokyo"))
            return super().get(key, default)

    at = "2024-06-01T12:00:00+00:00"
    outcomes = []
    for cls in (Stamped, accelerated(Stamped)):
        data = [{"n": 1, "at": at}, Switching(n=2, at=at), {"n": 3, "at": at}]
        try:
            with timezone.override(zoneinfo.ZoneInfo("Europe/Paris")):
                outcomes.append(validate(cls, data, many=True))
        finally:
            timezone.deactivate()
    assert_same(outcomes[0], outcomes[1])
    assert [str(row["at"].tzinfo) for row in outcomes[1][2]] == [
        "Europe/Paris", "Asia/Tokyo", "Asia/Tokyo"]


@pytest.fixture
def enabled():
    vellorin_core.enable()
    yield
    vellorin_core.disable()


def test_enable_runs_list_loops_natively(enabled, native_calls):
    data = [GOOD, {"n": -1}, "x", {"n": "4"}]
    outcomes = []
    vellorin_core.disable()
    outcomes.append(validate(Stamped, data, many=True))
    outcomes.append(validate(Rows, {"name": "r", "rows": data}))
    vellorin_core.enable()
    outcomes.append(validate(Stamped, data, many=True))
    outcomes.append(validate(Rows, {"name": "r", "rows": data}))
    assert_same(outcomes[:2], outcomes[2:])
    # Three dict items in each list; the nested one, which has errors, is
    # rebuilt by DRF's field code, whose list loop is the native one again.
    assert native_calls.list_items == 6
    # A nested list serializer still validates natively as a field.
    plan = _plans.input_plan_for(Rows(), detailed=True).fill_kinds()
    assert [row.val_kind for row in plan.rows] == ["char", "nested_many"]


def test_list_loop_does_not_grow_memory():
    cls = accelerated(Stamped)
    data = [GOOD, {"n": -1, "at": "never"}, None, "x", OrderedDict(n=1), {"n": "3"}] * 5

    def run():
        serializer = cls(data=data, many=True)
        assert serializer.is_valid() is False

    for _ in range(50):
        run()
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(300):
            run()
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(300):
            run()
        gc.collect()
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert second - first < 50_000, (first, second)


class EqRaises(str):
    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        raise RuntimeError("eq")


@pytest.mark.parametrize("data", [
    {"f": [[[[[[[[[[1]]]]]]]]]]},
    {"f": "x" * 10 ** 6},
    {"f": "1" * 5000},
    {"f": "1." + "0" * 998},
    {"f": "1." + "0" * 999},
    {"f": 10 ** 4000},
    {"f": ["1"] * 10000},
    {EqRaises("f"): "1"},
    {"f": "1", EqRaises("g"): 2},
])
def test_hostile_payloads_match_drf(data):
    for field in (s.IntegerField(), s.CharField(), s.ListField(child=s.IntegerField()),
                  s.ChoiceField(choices=[1, 2]), s.DecimalField(max_digits=None,
                                                                decimal_places=None)):
        compare(one(field), data)


def test_deep_nesting_matches_drf():
    deep = []
    for _ in range(5000):
        deep = [deep]
    field = s.IntegerField()
    for _ in range(40):
        field = s.ListField(child=field)
    compare(one(field), {"f": deep})
    value = {}
    for _ in range(3000):
        value = {"n": value}
    compare(Child, value)


def test_user_code_in_nested_serializers_runs_once():
    calls = []

    class Counted(s.Serializer):
        n = s.IntegerField()
        tag = s.CharField(validators=[lambda value: calls.append(value)])

        def validate_n(self, value):
            calls.append(value)
            return value

    class Outer(s.Serializer):
        one = Counted()
        rows = Counted(many=True)

    data = {"one": {"n": 1, "tag": "a"}, "rows": [{"n": 2, "tag": "b"}, {"n": "x", "tag": "c"}]}
    counts = []
    for cls in (Outer, accelerated(Outer)):
        calls.clear()
        outcome = validate(cls, data)
        counts.append(list(calls))
        assert outcome[1] is False
    assert counts[0] == counts[1] == [1, "a", 2, "b", "c"]
    compare(Outer, data)


def test_list_mutated_by_a_validator_while_walked():
    items = [{"n": 1}, {"n": 2}, {"n": 3}]

    class Shrinking(s.Serializer):
        n = s.IntegerField()

        def validate_n(self, value):
            if items:
                items.pop()
            return value

    class Outer(s.Serializer):
        rows = Shrinking(many=True)

    for cls in (Outer, accelerated(Outer)):
        items[:] = [{"n": 1}, {"n": 2}, {"n": 3}]
        serializer = cls(data={"rows": items})
        assert serializer.is_valid(), serializer.errors
        assert len(serializer.validated_data["rows"]) == 2


def test_each_side_is_compiled_when_first_used():
    cls = accelerated(Child)
    serializer = cls(data={"n": "4", "tag": " ab "})
    assert serializer.is_valid()
    # The class's plan validated the data: the instance has no plan of its
    # own, and DRF never built its fields.
    assert not {"fields", _plans.INPUT_CACHE_ATTR} & serializer.__dict__.keys()
    assert serializer.data == {"n": 4, "tag": "ab"}
    assert not {"fields", _plans.CACHE_ATTR} & serializer.__dict__.keys()
    # An instance whose fields were read first cannot run the class's plan;
    # compiling a plan of its own for one call would cost more than DRF's
    # loop, which runs instead.
    own = cls(data={"n": "4", "tag": " ab "})
    own.fields
    assert own.is_valid()
    assert own.data == {"n": 4, "tag": "ab"}
    assert not {_plans.INPUT_CACHE_ATTR, _plans.CACHE_ATTR} & own.__dict__.keys()
    assert vellorin_core.compile_serializer(serializer).describe() == {
        "read": {"n": ("attrs", "int"), "tag": ("attrs", "str")},
        "write": {"n": ("int", False), "tag": ("char", False)}}
