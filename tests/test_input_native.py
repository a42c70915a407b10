"""The native input path: text recognisers, value validation per strategy kind,
the input field loop and nested input, checked against DRF itself."""

import collections
import datetime
import decimal
import gc
import sys
import textwrap
import tracemalloc
import uuid
import zoneinfo

import pytest
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

import vellorin_core
from _fakes import DEEP_NATIVE_LEVELS, deep_call
from _input_helpers import (
    Deferred,
    FakeField,
    compile_drf,
    compiled,
    drf_loop,
    native,
    run_script,
    same_result,
    val_for,
    write_spec,
)

vellorin_core.setup()

from django.utils import timezone  # noqa: E402
from rest_framework import fields as f  # noqa: E402
from rest_framework import serializers  # noqa: E402
from rest_framework.exceptions import ValidationError  # noqa: E402
from rest_framework.fields import SkipField  # noqa: E402

SETTINGS = settings(max_examples=300, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])

# Every character that str.strip() removes.
PY_WHITESPACE = [chr(c) for c in range(0x110000) if chr(c).strip() == ""]

# Text built from the characters the recognisers care about.
TRICKY = list("0123456789+-._eE:TZ@{} \t\n\x0b\x0c\r\x00aAfFxXnN") + [
    "\x1c", "\x85", "\xa0", "\u2000", "\u200b", "\u3000", "\uff11", "\u0660", "\ud800"]
tricky_text = st.text(alphabet=st.sampled_from(TRICKY), max_size=24)
any_scalar = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True),
    st.text(max_size=12), tricky_text, st.decimals(allow_nan=False),
)


def mostly(good, other=any_scalar):
    """Values from `good` three times in four, otherwise from `other`."""
    return st.integers(0, 3).flatmap(lambda k: other if k == 0 else good)


def short_id(value):
    if isinstance(value, int) and value.bit_length() > 64:
        return f"int{value.bit_length()}bits"
    return None


def oracle(val, drf_field, value, current_tz=None):
    """Whenever the native path gives a value, DRF's field gives an equal one
    of the same type (it must not reject it). Returns whether native accepted."""
    got = native(val, value, current_tz)
    if isinstance(got, Deferred):
        assert got.value is value
        return False
    try:
        expected = drf_field.run_validation(value)
    except ValidationError as exc:  # pragma: no cover - the failure message
        pytest.fail(f"native accepted {value!r} as {got!r}; DRF rejects it: {exc.detail}")
    same_result(got, expected)
    return True


def drf_rejects(drf_field, value):
    with pytest.raises((ValidationError, decimal.InvalidOperation)):
        drf_field.run_validation(value)


# ---------------------------------------------------------------------------
# Char

CHAR_FIELDS = [
    ({}, f.CharField()),
    ({"allow_blank": True}, f.CharField(allow_blank=True)),
    ({"trim_whitespace": False}, f.CharField(trim_whitespace=False)),
    ({"allow_blank": True, "trim_whitespace": False},
     f.CharField(allow_blank=True, trim_whitespace=False)),
    ({"max_length": 3, "min_length": 2}, f.CharField(max_length=3, min_length=2)),
    ({"email": True}, f.EmailField()),
    ({"email": True, "allow_blank": True, "max_length": 30},
     f.EmailField(allow_blank=True, max_length=30)),
]


@pytest.mark.parametrize("options,drf_field", CHAR_FIELDS)
@SETTINGS
@given(value=st.one_of(any_scalar, st.emails(), st.from_regex(r"[a-z.+]{1,8}@[a-z0-9-]{1,8}(\.[a-zA-Z0-9-]{1,6}){1,3}", fullmatch=True)))
def test_char_matches_drf(options, drf_field, value):
    oracle({"type": "char", **options}, drf_field, value)


@pytest.mark.parametrize("ws", PY_WHITESPACE + ["\u200b"], ids=lambda c: f"U+{ord(c):04X}")
@pytest.mark.parametrize("options,drf_field", CHAR_FIELDS[:4])
def test_char_trims_python_whitespace(ws, options, drf_field):
    for value in (ws, f"{ws}hi{ws}", ws * 3):
        oracle({"type": "char", **options}, drf_field, value)
    got = native({"type": "char", "allow_blank": True}, f"{ws}hi{ws}")
    assert got == ("\u200bhi\u200b" if ws == "\u200b" else "hi")


def test_char_identity_and_edges():
    text = "hi"
    assert native({"type": "char"}, text) is text
    assert native({"type": "char"}, " hi ") == "hi"
    assert native({"type": "char", "allow_blank": True}, "   ") == ""
    assert isinstance(native({"type": "char"}, "   "), Deferred)
    assert native({"type": "char", "max_length": 3}, "héé") == "héé"
    assert isinstance(native({"type": "char", "max_length": 3}, "héé!"), Deferred)

    class S(str):
        pass

    for value in ["a\x00b", "\ud800", S("x"), 5, 1.5, True, b"x", ["x"]]:
        assert isinstance(native({"type": "char"}, value), Deferred), value
    drf_rejects(f.CharField(), "a\x00b")
    drf_rejects(f.CharField(), "\ud800")


EMAILS = [
    ("first.last+tag@mail.example.co.uk", True),
    ("a@b.cd", True),
    ("A.B@EXAMPLE.COM", True),
    ("x{y}|~`'*=?^_!#$%&/-@d-1.example.org", True),
    ("a..b@example.com", False),
    (".a@example.com", False),
    ("a.@example.com", False),
    ("a@localhost", False),
    ("a@example.c", False),
    ("a@-x.com", False),
    ("a@x-.com", False),
    ("a@example.c0m", False),
    ("a@example.xn--p1ai", False),
    ("jé@example.com", False),
    ("a@[127.0.0.1]", False),
    ('"a b"@example.com', False),
    ("a@b@example.com", False),
    ("@example.com", False),
    ("a@", False),
    ("a@.com", False),
    ("a@x..com", False),
    ("a" * 64 + "@" + "b" * 63 + "." + "c" * 63 + "." + "d" * 61, True),  # 254 bytes
    ("a" * 64 + "@" + "b" * 63 + "." + "c" * 63 + "." + "d" * 62, False),  # 255 bytes
    ("a@" + "b" * 64 + ".com", False),
    ("a@b." + "c" * 64, False),
]


SLUG_FIELDS = [
    ({"slug": True}, f.SlugField()),
    ({"slug": True, "trim_whitespace": False}, f.SlugField(trim_whitespace=False)),
    ({"slug": True, "allow_blank": True, "max_length": 4}, f.SlugField(allow_blank=True,
                                                                       max_length=4)),
    ({"slug": True}, f.SlugField(allow_unicode=True)),
]


@pytest.mark.parametrize("value, accepted", [
    ("a-b_C9", True), ("  ab\t", True), ("-", True), ("_", True),
    ("a b", False), ("a.b", False), ("é", False), ("ab\n", True), ("a\x00b", False),
    ("", False), ("   ", False), ("a\u0660", False),
])
@pytest.mark.parametrize("options, drf_field", SLUG_FIELDS[:2])
def test_slug_texts(value, accepted, options, drf_field):
    """Only ASCII letters, digits, "-" and "_" are accepted natively; the
    rest (even what the pattern's "$" lets through) is DRF's to decide."""
    got = native({"type": "char", **options}, value)
    if options.get("trim_whitespace") is False and value != value.strip():
        accepted = False
    assert (not isinstance(got, Deferred)) == accepted, got
    if accepted:
        same_result(got, drf_field.run_validation(value))


@pytest.mark.parametrize("options, drf_field", SLUG_FIELDS)
@SETTINGS
@given(value=mostly(st.text(alphabet="-_aZ09 \n.é\u0660", max_size=6)))
def test_slug_matches_drf(options, drf_field, value):
    oracle({"type": "char", **options}, drf_field, value)


@pytest.mark.parametrize("email,plain", EMAILS)
def test_plain_email(email, plain):
    got = native({"type": "char", "email": True}, email)
    assert (not isinstance(got, Deferred)) == plain
    if plain:
        assert got is email
        same_result(got, f.EmailField().run_validation(email))


# ---------------------------------------------------------------------------
# Int

INT_TEXTS = [
    ("12", 12), ("-12", -12), ("+12", 12), ("12.", 12), ("12.000", 12), ("0012", 12),
    ("+12.000", 12), ("-0", 0), ("999999999999999999", 999999999999999999),
    ("-999999999999999999", -999999999999999999),
    ("", None), ("+", None), ("-", None), (".0", None), ("12.5", None), ("12.0.0", None),
    ("1e3", None), ("1_000", None), (" 12", None), ("12 ", None), ("\uff11\uff12", None),
    ("1000000000000000000", None), ("12.00a", None), ("--1", None), ("\ud800", None),
]


@pytest.mark.parametrize("text,expected", INT_TEXTS)
def test_int_text(text, expected):
    got = native({"type": "int"}, text)
    if expected is None:
        assert isinstance(got, Deferred)
    else:
        assert type(got) is int and got == expected
        same_result(got, f.IntegerField().run_validation(text))


INT_VALUES = [
    (3.0, 3), (-0.0, 0), (999999999999999.0, 999999999999999), (1e15, None), (-1e15, None),
    (2.5, None), (float("inf"), None), (float("nan"), None), (True, None), (False, None),
    (decimal.Decimal(3), None), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63)), (2**63, None),
    (-(2**63) - 1, None), (10**5000, None), (None, None), ([1], None),
]


@pytest.mark.parametrize("value,expected", INT_VALUES, ids=short_id)
def test_int_values(value, expected):
    got = native({"type": "int"}, value)
    if expected is None:
        assert isinstance(got, Deferred)
    else:
        same_result(got, expected)


def test_int_returns_exact_int_itself():
    big = 10**17 + 3
    assert native({"type": "int"}, big) is big


@pytest.mark.parametrize("bounds", [{}, {"max_value": 10}, {"min_value": -5},
                                    {"max_value": 10, "min_value": 10}])
@SETTINGS
@given(value=st.one_of(any_scalar, st.integers(-20, 20), st.integers(-20, 20).map(str),
                       st.floats(-1e16, 1e16).map(float)))
def test_int_matches_drf(bounds, value):
    oracle({"type": "int", **bounds}, f.IntegerField(**bounds), value)


# ---------------------------------------------------------------------------
# Float

@pytest.mark.parametrize("value,expected", [
    (1, 1.0), (1.5, 1.5), (-0.0, -0.0), (2**63 - 1, float(2**63 - 1)), (2**63, None),
    ("1.5", None), (float("nan"), None), (float("inf"), None), (True, None), (None, None),
    (decimal.Decimal("1.5"), None),
])
def test_float_values(value, expected):
    got = native({"type": "float"}, value)
    if expected is None:
        assert isinstance(got, Deferred)
    else:
        same_result(got, expected)


@pytest.mark.parametrize("bounds", [
    {}, {"max_value": 10.0}, {"min_value": 0}, {"max_value": 10.0, "min_value": -10.0},
    # Integer bounds without an exact double.
    {"max_value": 2**53 + 3}, {"min_value": 2**53 + 3}, {"max_value": -(2**53) - 3},
])
@SETTINGS
@given(value=st.one_of(
    any_scalar, st.floats(-20, 20), st.integers(-20, 20),
    st.integers(-(2**53) - 8, -(2**53) + 8), st.integers(2**53 - 8, 2**53 + 8),
    st.integers(2**53 - 8, 2**53 + 8).map(float)))
@example(value=2**53 + 4)
@example(value=float(2**53 + 4))
def test_float_matches_drf(bounds, value):
    oracle({"type": "float", **bounds}, f.FloatField(**bounds), value)


def test_float_bound_edges():
    assert native({"type": "float", "max_value": 10.0}, 10.0) == 10.0
    assert isinstance(native({"type": "float", "max_value": 10.0}, 10.5), Deferred)
    # 2**53 + 3 has no double: the nearest (2**53 + 4) lies beyond the bound.
    assert isinstance(native({"type": "float", "max_value": 2**53 + 3}, float(2**53 + 4)), Deferred)
    drf_rejects(f.FloatField(max_value=2**53 + 3), float(2**53 + 4))


# ---------------------------------------------------------------------------
# Bool

TRUE_TEXTS = "t T y Y 1 on On ON yes Yes YES true True TRUE".split()
FALSE_TEXTS = "f F n N 0 no No NO off Off OFF false False FALSE".split()
NULL_TEXTS = ["", "null", "Null", "NULL"]


NULL = object()  # None with allow_null, a deferral without


@pytest.mark.parametrize("allow_null", [False, True])
@pytest.mark.parametrize("value,expected", [
    *[(t, True) for t in TRUE_TEXTS], *[(t, False) for t in FALSE_TEXTS],
    *[(t, NULL) for t in NULL_TEXTS],
    (True, True), (False, False), (1, True), (0, False), (2, Deferred), (-1, Deferred),
    (2**64, Deferred), ("tRuE", Deferred), ("yes ", Deferred), ("\ud800", Deferred),
    (0.0, Deferred), (1.0, Deferred), (None, Deferred),
])
def test_bool_values(allow_null, value, expected):
    got = native({"type": "bool", "allow_null": allow_null}, value)
    if expected is NULL:
        expected = None if allow_null else Deferred
    if expected is Deferred:
        assert isinstance(got, Deferred)
    else:
        assert got is expected
        assert got is f.BooleanField(allow_null=allow_null).run_validation(value)


def test_bool_lone_surrogate_is_not_null():
    # Python rejects it; taking the unreadable text as "" would give None.
    drf_rejects(f.BooleanField(allow_null=True), "\ud800")
    assert isinstance(native({"type": "bool", "allow_null": True}, "\ud800"), Deferred)


@pytest.mark.parametrize("allow_null", [False, True])
@SETTINGS
@given(value=mostly(st.one_of(st.sampled_from(TRUE_TEXTS + FALSE_TEXTS + NULL_TEXTS), st.integers(-1, 2))))
def test_bool_matches_drf(allow_null, value):
    oracle({"type": "bool", "allow_null": allow_null}, f.BooleanField(allow_null=allow_null), value)


# ---------------------------------------------------------------------------
# Decimal

@pytest.mark.parametrize("digits,places,value,expected", [
    (5, 2, "123.45", "123.45"), (5, 2, "1234.5", None), (5, 2, "0.001", None),
    (5, 2, "7", "7.00"), (5, 2, " -0.5 ", "-0.50"), (5, 2, "1e3", None), (5, 2, 3.5, None),
    (5, 2, "+1.5", "1.50"), (5, 2, "-0", "-0.00"), (5, 2, 12, "12.00"), (5, 2, -12, "-12.00"),
    (5, 2, "\x0b1", None), (5, 2, "1_0", None), (5, 2, "NaN", None), (5, 2, "Infinity", None),
    (5, 2, "1.2.3", None), (5, 2, "--1", None), (5, 2, True, None), (5, 2, "\ud800", None),
    (5, 2, decimal.Decimal("1.5"), None), (5, 0, "5.", "5"), (5, 0, "5.0", None),
    (None, None, "007.50", "7.50"), (None, None, ".5", "0.5"), (None, None, "5.", "5"),
    (None, None, ".", None), (None, None, "-", None), (None, None, "", None),
    (None, None, " \t\n\f\r", None), (None, None, "1" * 1000, "1" * 1000),
    (None, None, "1" * 1001, None), (None, None, " " + "1" * 1000 + " ", "1" * 1000),
    (None, None, 2**63, None),
    # More places than digits allows no whole digit at all: Python rejects all.
    (2, 3, "0.5", None), (2, 3, "0", None),
    # Without max_digits the quantization runs in the 28-digit default context.
    (None, 2, "1" * 26, "1" * 26 + ".00"), (None, 2, "1" * 27, None), (None, 2, "0.5", "0.50"),
    (None, 30, "0", "0." + "0" * 30), (None, 30, "0.1", None),
])
def test_decimal_values(digits, places, value, expected):
    got = native({"type": "decimal", "max_digits": digits, "decimal_places": places}, value)
    drf_field = f.DecimalField(max_digits=digits, decimal_places=places)
    if expected is None:
        assert isinstance(got, Deferred)
    else:
        same_result(got, decimal.Decimal(expected))
        same_result(got, drf_field.run_validation(value))


@pytest.mark.parametrize("digits,places", [(5, 2), (3, 0), (None, None), (4, None), (None, 3),
                                           (10, 10), (1, 1), (2, 3), (30, 4), (0, 0)])
@SETTINGS
@given(value=st.one_of(
    any_scalar,
    st.from_regex(r"[ \t]?[+-]?0{0,3}[0-9]{0,5}(\.[0-9]{0,5})?[ \n]?", fullmatch=True),
    st.decimals(allow_nan=False, allow_infinity=False).map(str),
    st.integers(-(10**20), 10**20)))
def test_decimal_matches_drf(digits, places, value):
    drf_field = f.DecimalField(max_digits=digits, decimal_places=places)
    try:
        drf_field.run_validation(value)
    except decimal.InvalidOperation:
        # DRF itself fails with an error that is not a validation error; the
        # native path must have left such a value to it.
        assert isinstance(native({"type": "decimal", "max_digits": digits,
                                  "decimal_places": places}, value), Deferred)
        return
    except ValidationError:
        pass
    oracle({"type": "decimal", "max_digits": digits, "decimal_places": places}, drf_field, value)


# ---------------------------------------------------------------------------
# Date

@pytest.mark.parametrize("value,expected", [
    ("2024-02-29", datetime.date(2024, 2, 29)), ("2024-01-05", datetime.date(2024, 1, 5)),
    ("0001-01-01", datetime.date(1, 1, 1)), ("9999-12-31", datetime.date(9999, 12, 31)),
    ("2023-02-29", None), ("2024-13-45", None), ("2024-04-31", None), ("0000-00-00", None),
    ("2024-1-5", None), ("20240105", None), ("2024-01-05T00:00", None), ("+2024-01-05", None),
    ("2024-01-05 ", None), ("２０２４-01-05", None), ("\ud800", None),
    (datetime.datetime(2024, 1, 5), None), (20240105, None), (None, None),
])
def test_date_values(value, expected):
    got = native({"type": "date"}, value)
    if expected is None:
        assert isinstance(got, Deferred)
    else:
        same_result(got, expected)
        same_result(got, f.DateField().run_validation(value))


def test_date_object_is_returned_itself():
    d = datetime.date(2024, 2, 29)
    assert native({"type": "date"}, d) is d


@SETTINGS
@given(value=mostly(st.one_of(st.dates().map(datetime.date.isoformat), st.dates(),
                               st.from_regex(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", fullmatch=True))))
def test_date_matches_drf(value):
    oracle({"type": "date"}, f.DateField(), value)


# ---------------------------------------------------------------------------
# Datetime

ZONES = [datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
         zoneinfo.ZoneInfo("Europe/Paris"), zoneinfo.ZoneInfo("America/New_York")]
offsets = st.integers(-23 * 60, 23 * 60).map(
    lambda m: datetime.timezone(datetime.timedelta(minutes=m)))
datetime_texts = st.one_of(
    st.datetimes(timezones=st.one_of(st.none(), offsets, st.just(datetime.timezone.utc))).map(
        lambda d: d.isoformat()),
    st.datetimes(timezones=offsets).map(lambda d: d.isoformat(sep=" ", timespec="milliseconds")),
    st.datetimes(timezones=offsets).map(lambda d: d.isoformat().replace("+00:00", "Z")),
    st.dates().map(datetime.date.isoformat),
)


@pytest.mark.parametrize("zone", ZONES, ids=str)
@SETTINGS
@given(value=st.one_of(any_scalar, datetime_texts))
@example(value="2024-01-01T10:00:00+02:00")
@example(value="9999-12-31T23:59:59-05:00")
def test_datetime_fixed_zone_matches_drf(zone, value):
    oracle({"type": "datetime", "timezone": zone}, f.DateTimeField(default_timezone=zone), value)


@pytest.mark.parametrize("zone", ZONES, ids=str)
@SETTINGS
@given(value=st.one_of(any_scalar, datetime_texts))
def test_datetime_current_zone_matches_drf(zone, value):
    with timezone.override(zone):
        oracle({"type": "datetime", "use_tz": True}, f.DateTimeField(), value,
               current_tz=timezone.get_current_timezone())


def test_datetime_edges():
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    got = native({"type": "datetime", "use_tz": True}, "2024-01-01T10:00:00+02:00", paris)
    assert got == datetime.datetime(2024, 1, 1, 9, 0, tzinfo=paris) and got.tzinfo is paris
    for spec, value, tz in [
        ({"use_tz": True}, "2024-01-01T10:00:00", paris),  # naive text
        ({"use_tz": True}, "2024-01-01T10:00:00+02:00", None),  # no current zone
        ({}, "2024-01-01T10:00:00+02:00", paris),  # naive field
        ({"timezone": paris}, datetime.datetime(2024, 1, 1, tzinfo=paris), None),
        ({"timezone": paris}, "not a date", None),
        ({"timezone": paris}, "\ud800", None),
        ({"timezone": "not a zone"}, "2024-01-01T10:00:00+02:00", None),  # astimezone fails
        ({"timezone": datetime.timezone(datetime.timedelta(hours=-5))},
         "0001-01-01T00:00:00+00:00", None),  # out of range after conversion
    ]:
        assert isinstance(native({"type": "datetime", **spec}, value, tz), Deferred), (spec, value)


def agrees(val, drf_field, value, current_tz=None):
    """The native path accepts `value` exactly when DRF's field does, with the
    same result. Returns whether it accepted."""
    got = native(val, value, current_tz)
    try:
        expected = drf_field.run_validation(value)
    except ValidationError:
        assert isinstance(got, Deferred), (value, got)
        return False
    assert not isinstance(got, Deferred), (value, expected)
    same_result(got, expected)
    return True


class CountingZone(datetime.tzinfo):
    """A Python zone (one hour east) that counts the fromutc calls made on it."""

    calls = 0

    def utcoffset(self, dt):
        return datetime.timedelta(hours=1)

    def dst(self, dt):
        return datetime.timedelta(0)

    def fromutc(self, dt):
        CountingZone.calls += 1
        return super().fromutc(dt)


PARIS = zoneinfo.ZoneInfo("Europe/Paris")
# A text DRF accepts that the native path leaves to it.
DEFERS = "defers"


def _fromisoformat_accepts(text):
    """Whether this Python's datetime.fromisoformat reads `text` (Django's
    parse_datetime, and so DRF, tries it first)."""
    try:
        datetime.datetime.fromisoformat(text)
    except ValueError:
        return False
    return True


DATETIME_EDGES = [
    # Common forms, whose fields are read and converted without fromisoformat.
    ("2024-06-01T12:00:00Z", PARIS, True),
    ("2024-06-01T12:00:00.123+02:00", PARIS, True),
    ("2024-06-01T12:00:00.123456-07:00", datetime.timezone.utc, True),
    # The offset carries into the previous or next day, month and year.
    ("2024-03-01T00:30:00+01:00", datetime.timezone.utc, True),  # 29 February
    ("2023-03-01T00:30:00+01:00", datetime.timezone.utc, True),  # 28 February
    ("2024-01-01T00:00:00+00:30", PARIS, True),
    ("2024-12-31T23:30:00-01:00", zoneinfo.ZoneInfo("Pacific/Kiritimati"), True),
    ("2024-01-31T23:59:59.999999-23:59", datetime.timezone.utc, True),
    ("2024-10-27T00:30:00Z", PARIS, True),  # the hour the clocks go back
    ("2024-10-27T01:30:00Z", PARIS, True),
    ("2024-06-01T12:00:00+00:00", datetime.timezone.utc, True),
    ("2024-06-01T12:00:00-00:00", datetime.timezone(datetime.timedelta(hours=-3)), True),
    # Out of datetime's range once converted: Python's error.
    ("9999-12-31T23:00:00-01:00", datetime.timezone.utc, False),
    ("0001-01-01T00:30:00+01:00", datetime.timezone.utc, False),
    ("9999-12-31T23:00:00Z", datetime.timezone(datetime.timedelta(hours=2)), False),
    # Impossible fields.
    ("2024-02-30T00:00:00Z", PARIS, False),
    ("2023-02-29T00:00:00Z", PARIS, False),
    ("2024-13-01T00:00:00Z", PARIS, False),
    ("2024-00-01T00:00:00Z", PARIS, False),
    # Python 3.14's fromisoformat reads 24:00 as the end of the day.
    ("2024-01-01T24:00:00Z", PARIS, _fromisoformat_accepts("2024-01-01T24:00:00Z")),
    ("2024-01-01T10:60:00Z", PARIS, False),
    ("2024-01-01T10:00:60Z", PARIS, False),
    ("2024-01-01T10:00:00+24:00", PARIS, False),
    ("2024-01-01T10:00:00+23:60", PARIS, False),
    ("0000-01-01T10:00:00Z", PARIS, False),
    # Other forms: fromisoformat decides.
    ("2024-06-01T12:00:00.12+02:00", PARIS, True),
    ("2024-06-01T12:00:00+02:00:30", PARIS, True),
    ("2024-06-01 12:00:00+02:00", PARIS, True),
    ("2024-06-01T12:00+02:00", PARIS, True),
    ("2024-06-01T12:00:00+0200", PARIS, True),
    ("2024-06-01T12:00:00.1234567+02:00", PARIS, True),
    # A dot without digits: accepted by fromisoformat before Python 3.13.
    ("2024-06-01T12:00:00.+02:00", PARIS, _fromisoformat_accepts("2024-06-01T12:00:00.+02:00")),
    # An offset of 60 minutes: fromisoformat reads it up to Python 3.14 and
    # refuses it from 3.15, where the native path defers and Django's own
    # parser (which DRF runs next) reads it.
    ("2024-01-01T10:00:00+01:60", PARIS,
     True if _fromisoformat_accepts("2024-01-01T10:00:00+01:60") else DEFERS),
    ("2024-06-01T12:00:00z", PARIS, False),
    ("2024-06-01T12:00:00\uff10Z", PARIS, False),
]


@pytest.mark.parametrize("text, zone, accepted", DATETIME_EDGES)
def test_datetime_texts_match_fromisoformat_and_astimezone(text, zone, accepted):
    val = {"type": "datetime", "timezone": zone}
    if accepted is DEFERS:
        # DRF accepts the text; the native path leaves it to DRF.
        f.DateTimeField(default_timezone=zone).run_validation(text)
        assert isinstance(native(val, text), Deferred)
        assert isinstance(native({"type": "datetime", "use_tz": True}, text, zone), Deferred)
        return
    assert agrees(val, f.DateTimeField(default_timezone=zone), text) == accepted
    assert agrees({"type": "datetime", "use_tz": True}, f.DateTimeField(default_timezone=zone),
                  text, zone) == accepted
    if accepted:
        got = native(val, text)
        expected = datetime.datetime.fromisoformat(text).astimezone(zone)
        assert (got, got.tzinfo, got.fold) == (expected, expected.tzinfo, expected.fold)


def test_datetime_conversion_asks_the_zone_as_astimezone_does():
    zone = CountingZone()
    CountingZone.calls = 0
    for text in ["2024-06-01T12:00:00Z", "2024-06-01T12:00:00.5+02:00"]:
        assert agrees({"type": "datetime", "timezone": zone},
                      f.DateTimeField(default_timezone=zone), text)
    # One fromutc call per conversion, natively as in DRF.
    assert CountingZone.calls == 4


@pytest.mark.parametrize("zone", ZONES + [CountingZone()], ids=str)
@SETTINGS
@given(value=st.tuples(
    st.datetimes(timezones=offsets),
    st.sampled_from(["seconds", "milliseconds", "microseconds"]),
    st.booleans(),
).map(lambda t: t[0].isoformat(timespec=t[1]).replace("+00:00", "Z" if t[2] else "+00:00")))
@example(value="2024-02-29T23:59:59.999999-00:01")
@example(value="0001-01-01T00:00:00-23:59")
def test_datetime_common_forms_match_drf(zone, value):
    agrees({"type": "datetime", "timezone": zone}, f.DateTimeField(default_timezone=zone), value)


# ---------------------------------------------------------------------------
# UUID

U = uuid.UUID("12345678-1234-5678-1234-567812345678")


@pytest.mark.parametrize("text,accepted", [
    (str(U), True), (U.hex, True), (str(U).upper(), True), (U.hex.upper(), True),
    ("12345678-1234-5678-1234-56781234567A", True),
    ("ffffffff-ffff-ffff-ffff-ffffffffffff", True), ("8" + "0" * 15 + "8" + "0" * 15, True),
    ("00000000-0000-0000-0000-000000000000", True), ("F" * 32, True),
    ("{" + str(U) + "}", False), ("urn:uuid:" + str(U), False), (" " + str(U), False),
    (str(U) + " ", False), ("12345678-1234-5678-1234-56781234567-", False),
    ("1234567-81234-5678-1234-567812345678", False), ("1234-5678" + U.hex[8:] + "-", False),
    ("+" + U.hex[1:], False), ("1234567812345678123456781234567g", False),
    (U.hex[:31], False), (U.hex + "0", False), ("\ud800", False), ("", False),
])
def test_uuid_text_forms(text, accepted):
    got = native({"type": "uuid"}, text)
    if not accepted:
        assert isinstance(got, Deferred)
        return
    expected = f.UUIDField().run_validation(text)
    same_result(got, expected)
    assert got.is_safe is uuid.SafeUUID.unknown
    assert str(got) == str(expected) == str(expected).lower()


@pytest.mark.parametrize("value", [U, U.int, True, 5, None, U.bytes])
def test_uuid_non_text_defers(value):
    assert isinstance(native({"type": "uuid"}, value), Deferred)


@SETTINGS
@given(value=mostly(st.one_of(
    st.uuids().map(str), st.uuids().map(lambda u: u.hex.upper()), st.uuids().map(lambda u: u.urn),
    st.text(alphabet="0123456789abcdefABCDEF-{}", min_size=30, max_size=38))))
def test_uuid_matches_drf(value):
    oracle({"type": "uuid"}, f.UUIDField(), value)


@SETTINGS
@given(value=st.uuids(), form=st.sampled_from([str, lambda u: u.hex, lambda u: u.hex.upper(),
                                               lambda u: str(u).upper()]))
def test_uuid_canonical_forms_are_native(value, form):
    got = native({"type": "uuid"}, form(value))
    assert not isinstance(got, Deferred)
    same_result(got, value)


# ---------------------------------------------------------------------------
# Choice

CHOICES = [1, "1", ("a", "A"), (2, "two"), ("", "blank"), (None, "none"), (2.5, "x")]


@pytest.mark.parametrize("allow_blank", [False, True])
@SETTINGS
@given(value=mostly(st.sampled_from([1, 2, "1", "2", "3", "a", "", "2.5", 2.5, "None", True])))
def test_choice_matches_drf(allow_blank, value):
    drf_field = f.ChoiceField(choices=CHOICES, allow_blank=allow_blank)
    oracle({"type": "choice", "map": drf_field.choice_strings_to_values,
            "allow_blank": allow_blank}, drf_field, value)


@pytest.mark.parametrize("value,expected", [
    ("1", "one"), (1, "one"), (True, Deferred), (1.0, Deferred), ("2", Deferred),
    ("\ud800", "surrogate"), (10**5000, ValueError),
], ids=short_id)
def test_choice_lookup(value, expected):
    val = {"type": "choice", "map": {"1": "one", "\ud800": "surrogate"}}
    if expected is ValueError:
        # str() of the integer fails in the interpreter; so does DRF's.
        with pytest.raises(ValueError):
            native(val, value)
        return
    got = native(val, value)
    assert isinstance(got, Deferred) if expected is Deferred else got is expected


def test_choice_blank_returns_input_and_lookup_errors_propagate():
    blank = ""
    assert native({"type": "choice", "map": {}, "allow_blank": True}, blank) is blank
    assert isinstance(native({"type": "choice", "map": {}}, ""), Deferred)

    class Key(str):
        def __hash__(self):
            return hash("1")

        def __eq__(self, other):
            raise RuntimeError("eq")

    with pytest.raises(RuntimeError, match="eq"):
        native({"type": "choice", "map": {Key("x"): 1}}, "1")


# ---------------------------------------------------------------------------
# List

small_ints = st.one_of(st.integers(-3, 3), st.sampled_from(["1", "-2.0", "x"]))
LIST_FIELDS = [
    ({"child": {"type": "int"}}, lambda: f.ListField(child=f.IntegerField()),
     st.lists(small_ints, max_size=5)),
    ({"child": {"type": "int"}, "child_allow_null": True},
     lambda: f.ListField(child=f.IntegerField(allow_null=True)),
     st.lists(st.one_of(st.none(), small_ints), max_size=5)),
    ({"child": {"type": "char"}, "allow_empty": False, "max_length": 3, "min_length": 1},
     lambda: f.ListField(child=f.CharField(), allow_empty=False, max_length=3, min_length=1),
     st.lists(st.one_of(st.text(max_size=3), st.sampled_from([" ", "\x00", 1])), max_size=4)),
    ({"child": {"type": "list", "child": {"type": "bool"}}},
     lambda: f.ListField(child=f.ListField(child=f.BooleanField())),
     st.lists(st.lists(st.sampled_from([True, 0, "y", "no", None, 2]), max_size=3), max_size=3)),
]


@pytest.mark.parametrize("options,make,items", LIST_FIELDS)
@SETTINGS
@given(data=st.data())
def test_list_matches_drf(options, make, items, data):
    value = data.draw(mostly(items, st.one_of(any_scalar, st.tuples(st.integers()))))
    oracle({"type": "list", **options}, make(), value)


def test_list_edges():
    assert native({"type": "list", "child": {"type": "int"}}, []) == []
    assert isinstance(native({"type": "list", "child": {"type": "int"}, "allow_empty": False}, []),
                      Deferred)
    assert native({"type": "list", "child": {"type": "int"}, "child_allow_null": True},
                  [1, None]) == [1, None]
    for value in [[1, None], (1, 2), {1, 2}, collections.UserList([1]), iter([1]), "12", {"a": 1}]:
        assert isinstance(native({"type": "list", "child": {"type": "int"}}, value), Deferred)
    assert native({"type": "list", "child": {"type": "list", "child": {"type": "int"}}},
                  [[1], [], ["2"]]) == [[1], [], [2]]


# ---------------------------------------------------------------------------
# The input loop

def test_driver_calls_and_placement():
    a, b, c, d = FakeField("a"), FakeField("b"), FakeField("c"), FakeField("d")
    ser = compiled(
        write_spec("a", {"type": "int"}, field=a, source_attrs=["x", "a"]),
        write_spec("b", {"type": "int"}, field=b, source_attrs=["x", "b"]),
        write_spec("c", {"type": "python"}, field=c, source_attrs=["c"]),
        write_spec("d", {"type": "int"}, field=d, source_attrs=["d"]),
    )
    data = {"a": 1, "b": "abc", "c": 5}
    validated, errors = ser.to_internal_value(data)
    assert errors is None
    # a: native, no Python call at all; b: deferred; c: python kind; d: missing.
    assert a.calls == []
    assert b.calls == [("get_value", data), ("run_validation", "abc")]
    assert c.calls == [("get_value", data), ("run_validation", 5)]
    assert d.calls == [("get_value", data), ("run_validation", "<empty>")]
    assert type(validated) is dict and type(validated["x"]) is dict
    assert validated["x"]["a"] == 1 and validated["x"]["b"].value == "abc"
    assert list(validated) == ["x", "c", "d"]
    assert data == {"a": 1, "b": "abc", "c": 5}


def test_driver_validate_method_and_python_validators():
    seen = []

    def validate_f(value):
        seen.append(value)
        return ("checked", value)

    def spec(val, **kw):
        field = FakeField("f")
        return field, compiled(write_spec("f", val, field=field, **kw))

    # Native value, validators requested.
    field, ser = spec({"type": "int"}, python_validators=True, validate_method=validate_f)
    assert ser.to_internal_value({"f": 7}) == ({"f": ("checked", 7)}, None)
    assert field.calls == [("run_validators", 7)] and seen == [7]
    # Blank char: no validators, only the method.
    field, ser = spec({"type": "char", "allow_blank": True}, python_validators=True,
                      validate_method=validate_f)
    assert ser.to_internal_value({"f": "   "}) == ({"f": ("checked", "")}, None)
    assert field.calls == []
    # Blank char without a method: no Python call at all.
    field, ser = spec({"type": "char", "allow_blank": True}, python_validators=True)
    assert ser.to_internal_value({"f": ""}) == ({"f": ""}, None) and field.calls == []
    # Nullable None: native None, validators never requested.
    field, ser = spec({"type": "int"}, allow_null=True, python_validators=True)
    assert ser.to_internal_value({"f": None}) == ({"f": None}, None) and field.calls == []
    # Not nullable None, and nullable None with source "*": Python.
    for kw in [{}, {"allow_null": True, "source_attrs": []}]:
        field = FakeField("f", run_validation=lambda v: {"got": v})
        ser = compiled(write_spec("f", {"type": "int"}, field=field, **kw))
        data = {"f": None}
        validated, errors = ser.to_internal_value(data)
        assert field.calls == [("get_value", data), ("run_validation", None)]
        assert validated == ({"got": None} if kw else {"f": {"got": None}})
    # A validator error from finish_field lands in errors.
    field = FakeField("f", run_validators=lambda v: (_ for _ in ()).throw(ValidationError("bad")))
    ser = compiled(write_spec("f", {"type": "int"}, field=field, python_validators=True))
    validated, errors = ser.to_internal_value({"f": 3})
    assert validated == {} and errors == {"f": ["bad"]}


def test_driver_source_star_and_errors():
    def whole(value):
        return {"p": value, "q": 2}

    star = FakeField("s", run_validation=whole)
    bad = FakeField("e", run_validation=lambda v: (_ for _ in ()).throw(ValidationError("no")))
    skip = FakeField("k", run_validation=lambda v: (_ for _ in ()).throw(SkipField()))
    ser = compiled(
        write_spec("s", {"type": "python"}, field=star, source_attrs=[]),
        write_spec("e", {"type": "python"}, field=bad),
        write_spec("k", {"type": "python"}, field=skip),
        write_spec("n", {"type": "int"}, source_attrs=["p2"]),
    )
    validated, errors = ser.to_internal_value({"s": 1, "n": "4"})
    assert validated == {"p": 1, "q": 2, "p2": 4}
    assert errors == {"e": ["no"]} and type(errors) is dict
    # current_tz omitted and None agree.
    assert ser.to_internal_value({"s": 1, "n": "4"}, None) == (validated, errors)
    assert ser.to_internal_value(data={"s": 1, "n": "4"}, current_tz=None) == (validated, errors)


def test_set_value_into_existing_non_mapping_fails():
    ser = compiled(write_spec("a", {"type": "int"}, source_attrs=["x"]),
                   write_spec("b", {"type": "int"}, source_attrs=["x", "y"]))
    with pytest.raises(TypeError):
        ser.to_internal_value({"a": 1, "b": 2})


@pytest.mark.parametrize("data,error,message", [
    (None, TypeError, "argument 'data': 'None' is not an instance of 'dict'"),
    ([], TypeError, "argument 'data': 'list' object is not an instance of 'dict'"),
    (collections.UserDict(), TypeError, "'UserDict' object is not an instance of 'dict'"),
])
def test_data_must_be_a_dict(data, error, message):
    with pytest.raises(error, match=message):
        compiled().to_internal_value(data)


def test_dict_subclass_is_read_from_storage():
    class Sneaky(dict):
        def __getitem__(self, key):
            raise AssertionError("not used")

        get = __getitem__

    assert compiled(write_spec("f", {"type": "int"})).to_internal_value(Sneaky(f=5)) == (
        {"f": 5}, None)


def test_data_keys_whose_hash_or_eq_raise():
    class Hostile:
        def __init__(self, fail_hash):
            self.fail_hash = fail_hash

        def __hash__(self):
            if self.fail_hash:
                raise RuntimeError("hash")
            return hash("f")

        def __eq__(self, other):
            raise RuntimeError("eq")

    ser = compiled(write_spec("f", {"type": "int"}))
    with pytest.raises(RuntimeError, match="eq"):
        ser.to_internal_value({Hostile(False): 1})
    # A key whose hash fails cannot even be put in a dict; one whose hash
    # differs from the field name's is never compared.
    assert ser.to_internal_value({"g": 1, 5: 2})[0]["f"].value == "<empty>"


# ---------------------------------------------------------------------------
# End to end against DRF's own loop

class Inner(serializers.Serializer):
    n = serializers.IntegerField(min_value=0)
    s = serializers.CharField(max_length=5, required=False)
    when = serializers.DateTimeField(required=False)


class Outer(serializers.Serializer):
    title = serializers.CharField(allow_blank=True)
    email = serializers.EmailField(required=False)
    count = serializers.IntegerField(max_value=100, required=False)
    ratio = serializers.FloatField(required=False, allow_null=True)
    flag = serializers.BooleanField(required=False)
    price = serializers.DecimalField(max_digits=6, decimal_places=2, required=False)
    day = serializers.DateField(required=False)
    ident = serializers.UUIDField(required=False)
    kind = serializers.ChoiceField(choices=[1, 2, "x"], required=False)
    tags = serializers.ListField(child=serializers.CharField(), required=False)
    inner = Inner(required=False)
    items = Inner(many=True, required=False)
    renamed = serializers.IntegerField(source="deep.value", required=False)

    def validate_count(self, value):
        if value == 13:
            raise ValidationError("unlucky")
        return value * 2


outer_data = st.fixed_dictionaries({"title": st.one_of(st.text(max_size=4), st.integers())}, optional={
    "email": st.one_of(st.emails(), st.text(max_size=5)),
    "count": st.one_of(st.integers(-5, 150), st.just(13), st.text("0123456789.", max_size=4)),
    "ratio": st.one_of(st.none(), st.floats(), st.integers()),
    "flag": st.one_of(st.booleans(), st.sampled_from(["yes", "no", "maybe", ""])),
    "price": st.one_of(st.decimals(allow_nan=False).map(str), st.sampled_from(["1.5", "9999.99", "1e2"])),
    "day": st.one_of(st.dates().map(str), st.just("2023-02-29")),
    "ident": st.one_of(st.uuids().map(str), st.just("nope")),
    "kind": st.sampled_from([1, "1", 2, "x", 3, "y", True]),
    "tags": st.one_of(st.lists(st.one_of(st.text(max_size=3), st.none())), st.text(max_size=2)),
    "inner": st.one_of(st.fixed_dictionaries({"n": st.integers(-2, 2)}, optional={
        "s": st.text(max_size=7), "when": st.sampled_from(["2024-01-01T00:00:00+01:00", "bad"])}),
        st.none(), st.integers()),
    "items": st.lists(st.fixed_dictionaries({"n": st.one_of(st.integers(-1, 3), st.just("z"))}),
                      max_size=3),
    "renamed": st.integers(),
})


@SETTINGS
@given(data=outer_data)
def test_whole_serializer_matches_drf(data):
    with timezone.override(zoneinfo.ZoneInfo("Asia/Tokyo")):
        ser = Outer()
        expected, expected_errors = drf_loop(ser, data)
        validated, errors = compile_drf(ser).to_internal_value(
            data, timezone.get_current_timezone())
    if expected_errors is not None:
        assert errors == expected_errors
    else:
        assert errors is None
        same_result(validated, expected)


def test_compiled_outer_uses_native_kinds():
    described = compile_drf(Outer()).describe()["write"]
    assert described["inner"] == ("nested", False)
    assert described["items"] == ("nested_many", False)
    assert described["tags"] == ("list[char]", False)
    assert described["count"] == ("int", False)


# ---------------------------------------------------------------------------
# Nested input

def rejecting(name):
    """A fake field whose Python path reports a field error."""
    def reject(value):
        raise ValidationError("invalid")
    return FakeField(name, run_validation=reject)


def nested_val(many=False, **kw):
    inner = compiled(write_spec("n", {"type": "int"}, field=rejecting("n")),
                     write_spec("s", {"type": "char"}, field=rejecting("s")))
    return {"type": "nested", "serializer": inner, "many": many, **kw}


def test_nested_one_and_many():
    assert native(nested_val(), {"n": "3", "s": " a "}) == {"n": 3, "s": "a"}
    for value in [{"n": "x", "s": "a"}, collections.OrderedDict(n=1, s="a"), [], None]:
        assert isinstance(native(nested_val(), value), Deferred)
    assert native(nested_val(True), [{"n": 1, "s": "a"}, {"n": 2, "s": "b"}]) == [
        {"n": 1, "s": "a"}, {"n": 2, "s": "b"}]
    assert native(nested_val(True), []) == []
    for kw, value in [({"allow_empty": False}, []), ({}, [{"n": 1, "s": "a"}, 5]),
                      ({}, [{"n": 1, "s": "a"}, {"n": "bad", "s": "a"}]),
                      ({"max_length": 1}, [{"n": 1, "s": "a"}] * 2),
                      ({"min_length": 2}, [{"n": 1, "s": "a"}]), ({}, ({"n": 1, "s": "a"},))]:
        assert isinstance(native(nested_val(True, **kw), value), Deferred)


def test_nested_defer_reruns_field_in_python():
    field = FakeField("f")
    ser = compiled(write_spec("f", nested_val(), field=field))
    data = {"f": {"n": "bad", "s": "a"}}
    validated, errors = ser.to_internal_value(data)
    assert field.calls == [("get_value", data), ("run_validation", data["f"])]


def test_nested_exception_propagates():
    boom = FakeField("n", run_validation=lambda v: 1 / 0)
    inner = compiled(write_spec("n", {"type": "python"}, field=boom))
    ser = compiled(write_spec("f", {"type": "nested", "serializer": inner}))
    with pytest.raises(ZeroDivisionError):
        ser.to_internal_value({"f": {"n": 1}})


# ---------------------------------------------------------------------------
# Configurations other than setup()'s: run in fresh interpreters.

def test_unconfigured_raises():
    out = run_script("""
        from vellorin_core import CompiledSerializer, is_configured
        s = CompiledSerializer([], [])
        assert not is_configured()
        for data in ({}, ):
            try:
                s.to_internal_value(data)
            except RuntimeError as exc:
                print(exc)
        try:
            s.to_internal_value(None)
        except TypeError as exc:
            print(exc)
    """)
    assert out.splitlines() == ["vellorin_core.configure() has not been called",
                                "argument 'data': 'None' is not an instance of 'dict'"]


OUTCOME_SCRIPT = textwrap.dedent("""
    import collections
    from vellorin_core import CompiledSerializer, configure

    class F:
        def __init__(self, answer):
            self.answer = answer

    calls = []

    def run_field(field, data, validate_method):
        calls.append(("run", data, validate_method))
        return field.answer

    def finish_field(field, value, validate_method, run_validators):
        calls.append(("finish", value, validate_method, run_validators))
        return field.answer

    configure(empty=object(), skip_field=KeyError, object_does_not_exist=LookupError,
              pk_only_object=int, manager_class=list, dict_factory=collections.OrderedDict,
              resolve_callable=None, run_field=run_field, finish_field=finish_field)

    def spec(name, answer, val=None, **kw):
        d = {"name": name, "field": F(answer), "source_attrs": [name],
             "val": val or {"type": "python"}}
        d.update(kw)
        return d

    def outcome(answer):
        try:
            v, e = CompiledSerializer([], [spec("f", answer)]).to_internal_value({})
            return ("ok", dict(v), e and dict(e))
        except Exception as exc:
            return (type(exc).__name__, str(exc))
""")


@pytest.mark.parametrize("answer,expected", [
    ("(0, 'x')", ("ok", {"f": "x"}, None)),
    ("(1, None)", ("ok", {}, None)),
    ("(7, 'x')", ("ok", {}, None)),
    ("(255, 'x')", ("ok", {}, None)),
    ("(True, 'x')", ("ok", {}, None)),
    ("(2, 'detail')", ("ok", {}, {"f": "detail"})),
    ("(0,)", ("ValueError", "expected tuple of length 2, but got tuple of length 1")),
    ("(0, 1, 2)", ("ValueError", "expected tuple of length 2, but got tuple of length 3")),
    ("[0, 'x']", ("TypeError", "'list' object is not an instance of 'tuple'")),
    ("None", ("TypeError", "'None' is not an instance of 'tuple'")),
    ("(256, 'x')", ("OverflowError", "out of range integral type conversion attempted")),
    ("(-1, 'x')", ("OverflowError", "out of range integral type conversion attempted")),
    ("(2**100, 'x')", ("OverflowError", "out of range integral type conversion attempted")),
    ("(0.0, 'x')", ("TypeError", "'float' object cannot be interpreted as an integer")),
    ("type('T', (tuple,), {})((0, 'sub'))", ("ok", {"f": "sub"}, None)),
])
def test_outcome_decoding(answer, expected):
    out = run_script(OUTCOME_SCRIPT + f"\nprint(repr(outcome({answer})))\n")
    assert eval(out) == expected


def test_other_dict_factory_and_finish_field_calls():
    out = run_script(OUTCOME_SCRIPT + """
def vm(x):
    return x
s = CompiledSerializer([], [
    spec("a", (0, "fin"), {"type": "int"}, python_validators=True, validate_method=vm,
         source_attrs=["x", "a"]),
    spec("b", (2, "err"), {"type": "int"}),
    spec("c", (0, "unused"), {"type": "int"}),
])
data = {"a": 5, "b": "z", "c": 1}
v, e = s.to_internal_value(data)
print(type(v).__name__, type(v["x"]).__name__, type(e).__name__)
print(repr(dict(v)), repr(dict(e)))
print(repr([c[0] for c in calls]), calls[0][1:] == (5, vm, True), calls[1][1] is data)
""")
    assert out.splitlines() == [
        "OrderedDict dict OrderedDict",
        "{'x': {'a': 'fin'}, 'c': 1} {'b': 'err'}",
        "['finish', 'run'] True True",
    ]


# ---------------------------------------------------------------------------
# Bad input

def test_deep_list_specs_and_values():
    spec = {"type": "int"}
    for _ in range(50):
        spec = {"type": "list", "child": spec}
    value = 1
    for _ in range(50):
        value = [value]
    assert native(spec, value) == value
    # A specification nested without end is refused, not a crash.
    for _ in range(100_000):
        spec = {"type": "list", "child": spec}
    with pytest.raises(RecursionError):
        compiled(write_spec("f", spec))


def test_deep_nested_serializers():
    """Past the levels the native code goes on one thread, the nested field
    at the cut runs its own Python path (here: the fake field's
    run_validation, which defers), and the levels above stay native."""
    inner = compiled(write_spec("n", {"type": "int"}))
    data = {"n": 1}
    for _ in range(5000):
        inner = compiled(write_spec("n", {"type": "nested", "serializer": inner},
                                    field=FakeField("n", record=False)))
        data = {"n": data}
    validated, errors = inner.to_internal_value(data)
    assert errors is None
    levels, value, expected = 0, validated, data
    while isinstance(value, dict):
        value, expected, levels = value["n"], expected["n"], levels + 1
    assert isinstance(value, Deferred) and value.value is expected
    assert 0 < levels <= 200
    # Shallow enough: fine.
    shallow = compiled(write_spec("n", {"type": "int"}))
    shallow_data = {"n": 1}
    for _ in range(20):
        shallow = compiled(write_spec("n", {"type": "nested", "serializer": shallow}))
        shallow_data = {"n": shallow_data}
    assert shallow.to_internal_value(shallow_data) == (shallow_data, None)


ENORMOUS = ["9" * 10_000_000, " " * 5_000_000 + "x", "é" * 1_000_000, 10**20000, -(10**20000)]


@pytest.mark.parametrize("val", [{"type": "int"}, {"type": "decimal"}, {"type": "uuid"},
                                 {"type": "date"}, {"type": "bool"}, {"type": "float"},
                                 {"type": "datetime", "timezone": datetime.timezone.utc}])
@pytest.mark.parametrize("value", ENORMOUS, ids=["digits", "spaces", "accents", "big", "-big"])
def test_enormous_inputs_defer(val, value):
    assert isinstance(native(val, value), Deferred)


@pytest.mark.parametrize("value", ENORMOUS[:3], ids=["digits", "spaces", "accents"])
def test_enormous_text_for_char_and_choice(value):
    assert native({"type": "char"}, value) == value.strip()
    assert isinstance(native({"type": "char", "min_length": 2, "max_length": 10}, value), Deferred)
    assert isinstance(native({"type": "choice", "map": {"x": 1}}, value), Deferred)


def test_list_shrunk_while_walked():
    items = [{"n": i} for i in range(10)]

    def shrink(value):
        del items[3:]
        return value

    shrinker = FakeField("n", run_validation=shrink)
    inner = compiled(write_spec("n", {"type": "python"}, field=shrinker))
    for val in [{"type": "nested", "serializer": inner, "many": True},
                {"type": "list", "child": {"type": "nested", "serializer": inner}}]:
        items[:] = [{"n": i} for i in range(10)]
        got = native(val, items)
        assert got == [{"n": 0}, {"n": 1}, {"n": 2}]
        assert len(items) == 3


def test_value_dropped_from_data_while_validated():
    data = {}

    def drop(value):
        data.clear()
        return value

    inner = compiled(write_spec("n", {"type": "python"}, field=FakeField("n", run_validation=drop)))
    ser = compiled(write_spec("f", {"type": "list", "child": {"type": "nested",
                                                              "serializer": inner}}))
    data["f"] = [{"n": object()} for _ in range(3)]
    validated, errors = ser.to_internal_value(data)
    assert len(validated["f"]) == 3 and data == {}


# ---------------------------------------------------------------------------
# Leaks

def assert_no_growth(call, inputs, rounds=2000):
    for _ in range(200):
        call()
    gc.collect()
    counts = [sys.getrefcount(x) for x in inputs]
    tracemalloc.start()
    try:
        for _ in range(rounds):
            call()
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(rounds):
            call()
        gc.collect()
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(x) for x in inputs] == counts
    assert second - first < 50_000, (first, second)


def leak_cases():
    def quiet(name, val, **kw):
        kw.setdefault("field", FakeField(name, record=False))
        return write_spec(name, val, **kw)

    inner = compiled(quiet("n", {"type": "int"}))
    good = {"a": " x ", "b": "12.0", "c": "1.50", "d": str(U), "e": "2024-01-01T10:00:00+02:00",
            "g": ["2024-02-29", None], "h": "1", "i": {"n": 1}, "j": [{"n": 2}], "k": "t",
            "l": 1.5, "n": "a-b", "o": "2024-03-01T00:30:00.123+01:00"}
    bad = {"a": "\x00", "b": "x", "c": "1e3", "d": "{x}", "e": "naive", "g": [None, "x"],
           "h": 12345678, "i": {"n": "x"}, "j": [{"n": 2}, 3], "k": "\ud800", "l": "1",
           "n": "a b", "o": "9999-12-31T23:00:00Z"}
    ser = compiled(
        quiet("a", {"type": "char"}, python_validators=True),
        quiet("b", {"type": "int"}),
        quiet("c", {"type": "decimal", "max_digits": 4, "decimal_places": 2}),
        quiet("d", {"type": "uuid"}),
        quiet("e", {"type": "datetime", "timezone": datetime.timezone.utc}),
        quiet("g", {"type": "list", "child": {"type": "date"}, "child_allow_null": True}),
        quiet("h", {"type": "choice", "map": {"1": "one"}}),
        quiet("i", {"type": "nested", "serializer": inner}),
        quiet("j", {"type": "nested", "serializer": inner, "many": True}),
        quiet("k", {"type": "bool"}, validate_method=lambda v: v),
        quiet("l", {"type": "float"}, source_attrs=["p", "l"]),
        quiet("m", {"type": "int"}),
        quiet("n", {"type": "char", "slug": True}),
        # +02:00: the last hour of year 9999 overflows in fromutc.
        quiet("o", {"type": "datetime",
                    "timezone": datetime.timezone(datetime.timedelta(hours=2))}),
    )
    failing = compiled(quiet("z", {"type": "python"},
                                  field=FakeField("z", run_validation=lambda v: 1 / 0, record=False)))
    return ser, good, bad, failing


@pytest.mark.parametrize("case", ["good", "bad", "raises", "not_a_dict"])
def test_no_leaks(case):
    ser, good, bad, failing = leak_cases()
    if case == "good":
        inputs = [good, *good.values()]

        def call():
            v, e = ser.to_internal_value(good)
            assert e is None
    elif case == "bad":
        inputs = [bad, *bad.values()]

        def call():
            v, e = ser.to_internal_value(bad)
    elif case == "raises":
        data = {"z": 1}
        inputs = [data]

        def call():
            with pytest.raises(ZeroDivisionError):
                failing.to_internal_value(data)
    else:
        inputs = [ser]

        def call():
            with pytest.raises(TypeError):
                ser.to_internal_value([])
    assert_no_growth(call, inputs)
