"""The output path: `to_representation` / `to_representation_many`, the native
attribute chain with Django's relation caches, and rendering of scalars,
containers and nested serializers. DRF's own fields and serializers are the
oracle wherever a kind mirrors one of them."""

import collections
import datetime
import enum
import os
import subprocess
import sys
import textwrap
import types
import uuid
from collections.abc import Mapping
from datetime import timedelta, timezone
from decimal import Decimal
from zoneinfo import ZoneInfo

import pytest
from django.core.exceptions import ObjectDoesNotExist
from django.db import models
from django.db.models.manager import BaseManager
from django.test.utils import override_settings
from django.utils import timezone as dj_timezone
from django.utils.safestring import mark_safe
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from rest_framework import serializers
from rest_framework.fields import SkipField
from rest_framework.relations import PKOnlyObject

import vellorin_core
from _fakes import (
    DEEP_NATIVE_LEVELS,
    QuerySet,
    Raises,
    Record,
    SubRecord,
    assert_no_leak,
    deep_call,
)
from vellorin_core import CompiledSerializer

vellorin_core.setup()

STAR = {"type": "star"}
HYPOTHESIS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# ---------------------------------------------------------------------------
# Helpers


class Spy:
    """Wraps a field: records the values its to_representation received, so a
    test can tell a native rendering from the Python fallback."""

    def __init__(self, field):
        self.field = field
        self.calls = []

    def to_representation(self, value):
        self.calls.append(value)
        return self.field.to_representation(value)


class Getter:
    """A field whose get_attribute marks the Python fetch path."""

    def __init__(self, result="python"):
        self.result = result
        self.calls = 0

    def get_attribute(self, instance):
        self.calls += 1
        return self.result

    def to_representation(self, value):
        return ("fallback", value)


def read(name, field, repr_spec, get=STAR):
    return {"name": name, "field": field, "get": get, "repr": repr_spec}


def render(repr_spec, field, value, tz=None):
    compiled = CompiledSerializer([read("v", field, repr_spec)], [])
    return compiled.to_representation(value, current_tz=tz)["v"]


def strict(value):
    """A comparable form that tells 1 from True and Decimal('1.5') from '1.50'."""
    return (type(value), repr(value))


def outcome(call):
    try:
        return ("ok", strict(call()))
    except Exception as exc:  # the oracle's exception is part of the result
        return ("raise", type(exc), str(exc))


def check(repr_spec, field, value, native):
    """The compiled result (or exception) equals the DRF field's; `native` says
    whether the value must be rendered without calling the field."""
    spy = Spy(field)
    got = outcome(lambda: render(repr_spec, spy, value))
    want = outcome(lambda: field.to_representation(value))
    assert got == want
    assert (spy.calls == []) == native, spy.calls


def chain(steps, instance, kind="attrs"):
    """Fetches through a native chain; returns (value, python_path_used)."""
    getter = Getter()
    compiled = CompiledSerializer(
        [read("v", getter, {"type": "passthrough"}, {"type": kind, "attrs": steps})], []
    )
    value = compiled.to_representation(instance)["v"]
    return value, getter.calls == 1


class Str(str):
    pass


class Color(enum.Enum):
    RED = "r"


class Level(enum.IntEnum):
    LOW = 1


class MyUUID(uuid.UUID):
    pass


class MyDate(datetime.date):
    pass


class MyDateTime(datetime.datetime):
    pass


class NoOffset(datetime.tzinfo):
    """A tzinfo whose utcoffset() is None: its datetimes count as naive."""

    def utcoffset(self, dt):
        return None

    def dst(self, dt):
        return None


UTC = timezone.utc
PLUS2 = timezone(timedelta(hours=2))
ODD = timezone(timedelta(hours=5, minutes=30, seconds=15))
MINUS = timezone(-timedelta(hours=3, minutes=30))
NEW_YORK = ZoneInfo("America/New_York")
ZONES = [UTC, ZoneInfo("UTC"), PLUS2, ODD, MINUS, NEW_YORK, ZoneInfo("Asia/Kolkata"),
         ZoneInfo("Australia/Lord_Howe")]


# ---------------------------------------------------------------------------
# Scalars, against DRF's fields


def decimal_field(max_digits=5, decimal_places=2, coerce_to_string=True):
    return serializers.DecimalField(max_digits, decimal_places, coerce_to_string=coerce_to_string)


def decimal_spec(max_digits=5, decimal_places=2, coerce_to_string=True):
    return {"type": "decimal", "max_digits": max_digits, "decimal_places": decimal_places,
            "coerce_to_string": coerce_to_string}


CHOICES = [(1, "one"), ("a", "A"), ("2", "two")]

SCALARS = [
    # (repr spec, DRF field factory, value, rendered natively)
    ({"type": "str"}, serializers.CharField, "abc", True),
    ({"type": "str"}, serializers.CharField, "", True),
    ({"type": "str"}, serializers.CharField, mark_safe("<b>"), False),
    ({"type": "str"}, serializers.CharField, Str("x"), False),
    ({"type": "str"}, serializers.CharField, 5, False),
    ({"type": "int"}, serializers.IntegerField, 5, True),
    ({"type": "int"}, serializers.IntegerField, 2**80, True),
    ({"type": "int"}, serializers.IntegerField, True, False),
    ({"type": "int"}, serializers.IntegerField, Level.LOW, False),
    ({"type": "int"}, serializers.IntegerField, 5.7, False),
    ({"type": "int"}, serializers.IntegerField, "x", False),
    ({"type": "float"}, serializers.FloatField, 1.5, True),
    ({"type": "float"}, serializers.FloatField, 2, False),
    ({"type": "float"}, serializers.FloatField, 10**400, False),
    ({"type": "bool"}, serializers.BooleanField, True, True),
    ({"type": "bool"}, serializers.BooleanField, 1, False),
    ({"type": "bool"}, serializers.BooleanField, "no", False),
    (decimal_spec(), decimal_field, Decimal("1.50"), True),
    (decimal_spec(), decimal_field, Decimal("1.5"), False),
    (decimal_spec(), decimal_field, Decimal("1.500"), False),
    (decimal_spec(), decimal_field, Decimal("-0.00"), True),
    (decimal_spec(), decimal_field, Decimal("123.45"), True),
    (decimal_spec(), decimal_field, Decimal("-123.45"), True),
    (decimal_spec(), decimal_field, Decimal("0.05"), True),
    (decimal_spec(), decimal_field, Decimal("1234.50"), False),
    (decimal_spec(), decimal_field, Decimal("1E+2"), False),
    (decimal_spec(), decimal_field, Decimal("1E-2"), True),  # str() gives "0.01"
    (decimal_spec(None, None), lambda: decimal_field(None, None), Decimal("1E-7"), False),
    (decimal_spec(None, None), lambda: decimal_field(None, None), Decimal("1E+2"), False),
    (decimal_spec(), decimal_field, Decimal("NaN"), False),
    (decimal_spec(), decimal_field, Decimal("-Infinity"), False),
    (decimal_spec(), decimal_field, 1.5, False),
    (decimal_spec(), decimal_field, "1.50", False),
    (decimal_spec(None, None), lambda: decimal_field(None, None), Decimal("12345.678"), True),
    (decimal_spec(3, None), lambda: decimal_field(3, None), Decimal("12345.678"), True),
    (decimal_spec(None, None, False), lambda: decimal_field(None, None, False),
     Decimal("12345.678"), True),
    (decimal_spec(None, 0), lambda: decimal_field(None, 0), Decimal("5"), True),
    (decimal_spec(None, 0), lambda: decimal_field(None, 0), Decimal("5.0"), False),
    (decimal_spec(None, 2, False), lambda: decimal_field(None, 2, False), Decimal("5.00"), True),
    # Without max_digits the field quantizes in the current decimal context
    # (28 digits by default): a longer value raises there.
    (decimal_spec(None, 2), lambda: decimal_field(None, 2), Decimal("1" * 26 + ".00"), True),
    (decimal_spec(None, 2), lambda: decimal_field(None, 2), Decimal("1" * 27 + ".00"), False),
    ({"type": "date"}, serializers.DateField, datetime.date(5, 1, 2), True),
    ({"type": "date"}, serializers.DateField, datetime.date(9999, 12, 31), True),
    ({"type": "date"}, serializers.DateField, datetime.datetime(2024, 1, 2, 3), False),
    ({"type": "date"}, serializers.DateField, MyDate(2024, 1, 2), False),
    ({"type": "date"}, serializers.DateField, "2024-01-02", False),
    ({"type": "time"}, serializers.TimeField, datetime.time(3, 4, 5, 6), True),
    ({"type": "time"}, serializers.TimeField, datetime.time(0, 0), True),
    ({"type": "time"}, serializers.TimeField, datetime.time(3, 4, tzinfo=ODD), True),
    ({"type": "time"}, serializers.TimeField, "10:00", False),
    ({"type": "time"}, serializers.TimeField, datetime.datetime(2024, 1, 2), False),
    ({"type": "uuid"}, serializers.UUIDField, uuid.UUID(int=1), True),
    ({"type": "uuid"}, serializers.UUIDField, uuid.UUID(int=2**128 - 1), True),
    ({"type": "uuid"}, serializers.UUIDField, MyUUID(int=7), False),
    ({"type": "uuid"}, serializers.UUIDField, "not-a-uuid", False),
    ({"type": "passthrough"}, serializers.ReadOnlyField, Str("kept"), True),
    ({"type": "python"}, serializers.CharField, "abc", False),
]


@pytest.mark.parametrize("spec, make_field, value, native", SCALARS)
def test_scalar_matches_drf(spec, make_field, value, native):
    check(spec, make_field(), value, native)


@pytest.mark.parametrize("spec, value", [
    ({"type": "str"}, "abc"),
    ({"type": "int"}, 2**80),
    ({"type": "float"}, 1.5),
    ({"type": "bool"}, False),
    ({"type": "passthrough"}, object()),
    ({"type": "pk"}, object()),
    (decimal_spec(None, None, False), Decimal("1.25")),
    (decimal_spec(5, 2, False), Decimal("1.25")),
])
def test_native_values_come_back_as_the_same_object(spec, value):
    assert render(spec, Getter(), value) is value


@HYPOTHESIS
@given(
    value=st.one_of(
        st.text(max_size=5), st.integers(), st.floats(), st.booleans(),
        st.text(max_size=3).map(Str), st.sampled_from([Level.LOW]),
    ),
    kind=st.sampled_from(["str", "int", "float", "bool"]),
)
def test_exact_type_kinds_against_drf(value, kind):
    make, exact = {
        "str": (serializers.CharField, str),
        "int": (serializers.IntegerField, int),
        "float": (serializers.FloatField, float),
        "bool": (serializers.BooleanField, bool),
    }[kind]
    check({"type": kind}, make(), value, type(value) is exact)


def exact_places(dp):
    return st.integers(-10**40, 10**40).map(lambda i: Decimal(i).scaleb(-dp))


@HYPOTHESIS
@given(
    data=st.data(),
    dp=st.none() | st.integers(0, 6),
    md=st.none() | st.integers(1, 30),
    coerce=st.booleans(),
)
def test_decimal_against_drf(data, dp, md, coerce):
    value = data.draw(st.one_of(
        st.decimals(allow_nan=True, allow_infinity=True),
        exact_places(dp or 0),
        st.decimals(places=dp or 0, allow_nan=False, allow_infinity=False),
    ))
    field = decimal_field(md, dp, coerce)
    spy = Spy(field)
    got = outcome(lambda: render(decimal_spec(md, dp, coerce), spy, value))
    assert got == outcome(lambda: field.to_representation(value))
    if not spy.calls:
        # Only values already in DRF's exact form are rendered natively.
        assert "E" not in str(value) and "N" not in str(value) and "I" not in str(value)


@pytest.mark.parametrize("value, native", [
    (1, True),
    ("1", True),
    (2, True),
    ("a", True),
    ("zzz", True),
    ("", True),
    ("\ud800", True),
    (-5, True),
    (True, False),
    (1.0, False),
    (Level.LOW, False),
    (Color.RED, False),
    (Str("a"), False),
    (Decimal(1), False),
])
def test_choice_matches_drf(value, native):
    field = serializers.ChoiceField(choices=CHOICES)
    check({"type": "choice", "map": field.choice_strings_to_values}, field, value, native)


def test_choice_values():
    field = serializers.ChoiceField(choices=[("1", "one")])
    spec = {"type": "choice", "map": {"1": "one"}}
    empty, two = "", 2
    assert render(spec, field, 1) == "one"
    assert render(spec, field, "1") == "one"
    assert render(spec, field, two) is two
    assert render(spec, field, empty) is empty


@HYPOTHESIS
@given(
    keys=st.lists(st.one_of(st.integers(-5, 20), st.text(max_size=2)), max_size=6),
    value=st.one_of(st.integers(-5, 20), st.text(max_size=2), st.booleans(), st.floats(),
                    st.text(max_size=2).map(Str)),
)
def test_choice_against_drf(keys, value):
    field = serializers.ChoiceField(choices=[(k, repr(k)) for k in keys])
    check({"type": "choice", "map": field.choice_strings_to_values}, field, value,
          type(value) in (str, int))


@HYPOTHESIS
@given(value=st.one_of(st.uuids(), st.uuids().map(lambda u: MyUUID(int=u.int))))
def test_uuid_against_drf(value):
    check({"type": "uuid"}, serializers.UUIDField(), value, type(value) is uuid.UUID)


@pytest.mark.parametrize("number", [
    0, 1, 2**30 - 1, 2**30, 2**60 - 1, 2**60, 2**90, 2**120 - 1, 2**120, 2**127, 2**128 - 1,
    0x0123456789ABCDEF0123456789ABCDEF,
])
def test_uuid_digit_boundaries_match_str(number):
    value = uuid.UUID(int=number)
    check({"type": "uuid"}, serializers.UUIDField(), value, True)
    # An int attribute that is not exactly an int is converted as an index.
    forced = uuid.UUID(int=0)
    object.__setattr__(forced, "int", Level.LOW if number == 1 else number)
    assert render({"type": "uuid"}, Getter(), forced) == str(value)


@pytest.mark.parametrize("number", [-1, -2**127, 2**128, 2**200, 1.5, "1", None, "deleted"])
def test_uuid_without_a_canonical_int_is_left_to_the_field(number):
    """A UUID whose `int` was replaced past the constructor's checks has no
    canonical text: the field's own str() renders or rejects it."""
    value = uuid.UUID(int=0)
    if number == "deleted":
        object.__delattr__(value, "int")
    else:
        object.__setattr__(value, "int", number)
    check({"type": "uuid"}, serializers.UUIDField(), value, False)


@HYPOTHESIS
@given(value=st.one_of(st.dates(), st.datetimes(), st.dates().map(
    lambda d: MyDate(d.year, d.month, d.day))))
def test_date_against_drf(value):
    check({"type": "date"}, serializers.DateField(), value, type(value) is datetime.date)


@HYPOTHESIS
@given(value=st.times(timezones=st.none() | st.sampled_from([UTC, ODD, MINUS])))
def test_time_against_drf(value):
    check({"type": "time"}, serializers.TimeField(), value, True)


# ---------------------------------------------------------------------------
# Datetimes, against DateTimeField under each time-zone setting


def datetime_case(setting, zone):
    """(repr spec, DRF field, current_tz argument, oracle context) of a setting."""
    if setting == "fixed":
        return ({"type": "datetime", "timezone": zone},
                serializers.DateTimeField(default_timezone=zone), None, dj_timezone.override(zone))
    if setting == "current":
        return ({"type": "datetime", "use_tz": True}, serializers.DateTimeField(), zone,
                dj_timezone.override(zone))
    if setting == "current-absent":
        # No current zone in the call: rendered like a naive setting.
        return ({"type": "datetime", "use_tz": True}, serializers.DateTimeField(), None,
                override_settings(USE_TZ=False))
    return ({"type": "datetime"}, serializers.DateTimeField(), zone,
            override_settings(USE_TZ=False))


def expect_native(value, target):
    aware = value.utcoffset() is not None
    if not aware:
        return target is None
    if target is None:
        return False
    try:
        value.astimezone(target)
    except OverflowError:
        return False
    return True


def check_datetime(setting, zone, value):
    spec, field, current, context = datetime_case(setting, zone)
    spy = Spy(field)
    # The fallback is DRF's field itself, so it runs in the same settings.
    with context:
        got = outcome(lambda: render(spec, spy, value, current))
        want = outcome(lambda: field.to_representation(value))
    assert got == want
    target = zone if setting in ("fixed", "current") else None
    native = type(value) is datetime.datetime and expect_native(value, target)
    assert (spy.calls == []) == native


SETTINGS = ["fixed", "current", "current-absent", "naive"]


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("zone", [UTC, PLUS2, ODD, NEW_YORK], ids=str)
@pytest.mark.parametrize("value", [
    datetime.datetime(2024, 1, 2, 3, 4, 5),
    datetime.datetime(2024, 1, 2, 3, 4, 5, 7),
    datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC),
    datetime.datetime(2024, 1, 2, 3, 4, 5, 120, tzinfo=PLUS2),
    datetime.datetime(2024, 7, 2, 3, 4, 5, tzinfo=NEW_YORK),
    datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=ODD),
    datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=timezone(-timedelta(microseconds=1))),
    datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=NoOffset()),
    datetime.datetime(1, 1, 1, 1, tzinfo=PLUS2),
    datetime.datetime(9999, 12, 31, 23, tzinfo=MINUS),
    datetime.datetime(2024, 3, 10, 2, 30),  # does not exist in New York
    MyDateTime(2024, 1, 2, 3, 4, 5, tzinfo=UTC),
    "2024-01-02T03:04:05",
], ids=repr)
def test_datetime_matches_drf(setting, zone, value):
    check_datetime(setting, zone, value)


@HYPOTHESIS
@given(
    value=st.datetimes(timezones=st.none() | st.sampled_from(ZONES) | st.timedeltas(
        min_value=-timedelta(hours=23, minutes=59, seconds=59),
        max_value=timedelta(hours=23, minutes=59, seconds=59)).map(timezone)),
    zone=st.sampled_from(ZONES),
    setting=st.sampled_from(SETTINGS),
)
def test_datetime_against_drf(value, zone, setting):
    check_datetime(setting, zone, value)


def test_datetime_texts():
    naive = {"type": "datetime"}
    utc = {"type": "datetime", "timezone": UTC}
    assert render(naive, Getter(), datetime.datetime(2024, 1, 2, 3, 4, 5)) == "2024-01-02T03:04:05"
    assert render(naive, Getter(), datetime.datetime(2024, 1, 2, 3, 4, 5, 7)) == (
        "2024-01-02T03:04:05.000007")
    assert render(utc, Getter(), datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=PLUS2)) == (
        "2024-01-02T01:04:05Z")
    odd = {"type": "datetime", "timezone": ODD}
    assert render(odd, Getter(), datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=ODD)) == (
        "2024-01-02T03:04:05+05:30:15")


class CountingZone(datetime.tzinfo):
    """A fixed zone that counts conversions into it."""

    def __init__(self):
        self.conversions = 0

    def utcoffset(self, dt):
        return timedelta(hours=1)

    def dst(self, dt):
        return timedelta(0)

    def fromutc(self, dt):
        self.conversions += 1
        return dt.replace(tzinfo=None).replace(tzinfo=self) + timedelta(hours=1)


def test_datetime_already_in_the_target_zone_is_not_converted():
    zone = CountingZone()
    spec = {"type": "datetime", "timezone": zone}
    assert render(spec, Getter(), datetime.datetime(2024, 1, 2, 3, tzinfo=zone)) == (
        "2024-01-02T03:00:00+01:00")
    assert zone.conversions == 0
    assert render(spec, Getter(), datetime.datetime(2024, 1, 2, 3, tzinfo=UTC)) == (
        "2024-01-02T04:00:00+01:00")
    assert zone.conversions == 1


class BadOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        raise ZeroDivisionError("offset")


class BadZone:
    """A target zone that astimezone() rejects."""


@pytest.mark.parametrize("spec, value, tz, error", [
    ({"type": "datetime"}, datetime.datetime(2024, 1, 1, tzinfo=BadOffset()), None,
     (ZeroDivisionError, "offset")),
    ({"type": "datetime", "timezone": BadZone()}, datetime.datetime(2024, 1, 1, tzinfo=UTC), None,
     (TypeError, "tzinfo argument must be None or of a tzinfo subclass, not type 'BadZone'")),
    ({"type": "datetime", "use_tz": True}, datetime.datetime(2024, 1, 1, tzinfo=UTC), 5,
     (TypeError, "tzinfo argument must be None or of a tzinfo subclass, not type 'int'")),
])
def test_datetime_errors_propagate(spec, value, tz, error):
    with pytest.raises(error[0]) as info:
        render(spec, Getter(), value, tz)
    assert str(info.value) == error[1]


PARIS = ZoneInfo("Europe/Paris")
LORD_HOWE = ZoneInfo("Australia/Lord_Howe")
PLUS1 = timezone(timedelta(hours=1))
MINUS1 = timezone(-timedelta(hours=1))
# Fixed offsets with seconds and microseconds, of both signs, up to the limits.
FINE = timezone(timedelta(hours=5, minutes=30, seconds=15, microseconds=7))
MINUS_FINE = timezone(-timedelta(hours=9, seconds=1, microseconds=999999))
MAX_EAST = timezone(timedelta(hours=23, minutes=59, seconds=59, microseconds=999999))
MAX_WEST = timezone(-timedelta(hours=23, minutes=59, seconds=59, microseconds=999999))

# UTC instants at which a zone changes its offset: a gap (clocks forward) and
# a fold (clocks back) in Paris and New York, and Lord Howe's half-hour shifts.
TRANSITIONS = [
    (PARIS, datetime.datetime(2024, 3, 31, 1, tzinfo=UTC)),
    (PARIS, datetime.datetime(2024, 10, 27, 1, tzinfo=UTC)),
    (NEW_YORK, datetime.datetime(2024, 3, 10, 7, tzinfo=UTC)),
    (NEW_YORK, datetime.datetime(2024, 11, 3, 6, tzinfo=UTC)),
    (LORD_HOWE, datetime.datetime(2024, 4, 6, 15, tzinfo=UTC)),
    (LORD_HOWE, datetime.datetime(2024, 10, 5, 15, 30, tzinfo=UTC)),
]
SOURCES = [UTC, PLUS2, MINUS, FINE, MINUS_FINE, MAX_EAST, MAX_WEST, PARIS, NEW_YORK, LORD_HOWE,
           ZoneInfo("UTC")]
TARGETS = SOURCES + [ODD]


def test_transitions_are_offset_changes():
    tick = timedelta(microseconds=1)
    for zone, instant in TRANSITIONS:
        assert (instant - tick).astimezone(zone).utcoffset() != instant.astimezone(zone).utcoffset()


@HYPOTHESIS
@given(
    transition=st.sampled_from(TRANSITIONS),
    shift=st.sampled_from([-1, 0, 1]) | st.integers(-3 * 3600 * 10**6, 3 * 3600 * 10**6),
    source=st.sampled_from(SOURCES),
    zone=st.sampled_from(TARGETS),
    setting=st.sampled_from(["fixed", "current"]),
)
def test_datetime_near_transitions_against_drf(transition, shift, source, zone, setting):
    """The same instants around offset changes, written in any source zone and
    converted to any target, fixed or from the tz database."""
    instant = transition[1] + timedelta(microseconds=shift)
    check_datetime(setting, zone, instant.astimezone(source))


# Local times that a zone repeats (fold) or skips (gap), with either fold.
FOLD_AND_GAP = [
    datetime.datetime(2024, 10, 27, 2, 30, fold=fold, tzinfo=PARIS) for fold in (0, 1)
] + [
    datetime.datetime(2024, 3, 31, 2, 30, fold=fold, tzinfo=PARIS) for fold in (0, 1)
] + [
    datetime.datetime(2024, 11, 3, 1, 59, 59, 999999, fold=fold, tzinfo=NEW_YORK) for fold in (0, 1)
] + [
    datetime.datetime(2024, 3, 10, 2, 0, fold=fold, tzinfo=NEW_YORK) for fold in (0, 1)
] + [
    datetime.datetime(2024, 4, 7, 1, 45, fold=fold, tzinfo=LORD_HOWE) for fold in (0, 1)
] + [
    datetime.datetime(2024, 10, 6, 2, 15, fold=fold, tzinfo=LORD_HOWE) for fold in (0, 1)
]


@pytest.mark.parametrize("setting", ["fixed", "current"])
@pytest.mark.parametrize("zone", [UTC, PARIS, NEW_YORK, LORD_HOWE, MINUS, FINE], ids=str)
@pytest.mark.parametrize("value", FOLD_AND_GAP, ids=repr)
def test_datetime_fold_and_gap_match_drf(setting, zone, value):
    check_datetime(setting, zone, value)


# Conversions at the ends of the datetime range: DRF's overflow error where
# the result (or the value in UTC on the way) leaves years 1..9999, the text
# where it just stays inside.
EDGES = [
    (datetime.datetime(1, 1, 1, tzinfo=PLUS1), UTC),
    (datetime.datetime(1, 1, 1, 1, tzinfo=PLUS1), UTC),
    (datetime.datetime(1, 1, 1, 0, 59, 59, 999999, tzinfo=PLUS1), MINUS1),
    (datetime.datetime(1, 1, 1, tzinfo=UTC), MINUS1),
    (datetime.datetime(1, 1, 1, tzinfo=UTC), PLUS1),
    (datetime.datetime(1, 1, 1, tzinfo=UTC), MAX_WEST),
    (datetime.datetime(1, 1, 1, 23, 59, 59, 999999, tzinfo=UTC), MAX_WEST),
    (datetime.datetime(1, 1, 1, tzinfo=UTC), NEW_YORK),
    (datetime.datetime(1, 1, 1, 5, tzinfo=UTC), NEW_YORK),
    (datetime.datetime(1, 1, 1, tzinfo=PARIS), UTC),
    (datetime.datetime(1, 1, 1, 1, tzinfo=PARIS), NEW_YORK),
    (datetime.datetime.max.replace(tzinfo=UTC), PLUS1),
    (datetime.datetime.max.replace(tzinfo=UTC), MINUS1),
    (datetime.datetime.max.replace(tzinfo=UTC), MAX_EAST),
    (datetime.datetime(9999, 12, 31, tzinfo=UTC), MAX_EAST),
    (datetime.datetime.max.replace(tzinfo=MINUS1), UTC),
    (datetime.datetime(9999, 12, 31, 22, 59, 59, 999999, tzinfo=MINUS1), UTC),
    (datetime.datetime(9999, 12, 31, 22, 59, 59, 999999, tzinfo=MINUS1), PLUS1),
    (datetime.datetime.max.replace(tzinfo=UTC), PARIS),
    (datetime.datetime(9999, 12, 31, 22, tzinfo=UTC), PARIS),
    (datetime.datetime.max.replace(tzinfo=PARIS), NEW_YORK),
    (datetime.datetime.max.replace(tzinfo=NEW_YORK), PARIS),
    (datetime.datetime(2024, 6, 1, 12, tzinfo=MAX_EAST), MAX_WEST),
    (datetime.datetime(2024, 6, 1, 12, tzinfo=MAX_WEST), MAX_EAST),
    (datetime.datetime(2024, 6, 1, 12, tzinfo=FINE), MINUS_FINE),
]


@pytest.mark.parametrize("setting", ["fixed", "current"])
@pytest.mark.parametrize("value, zone", EDGES, ids=repr)
def test_datetime_range_edges_match_drf(setting, value, zone):
    check_datetime(setting, zone, value)


def test_model_attr_and_method():
    class Field:
        def to_representation(self, value):
            return ("fallback", value)

    obj = Record(a=Decimal("1"), b=False, c=None, d=2.5, e=Level.LOW)
    spec = {"type": "model_attr", "attname": "a"}
    assert render(spec, Field(), obj) == ("fallback", obj)
    for name, want in [("b", False), ("c", None), ("d", 2.5), ("e", Level.LOW)]:
        got = render({"type": "model_attr", "attname": name}, Field(), obj)
        assert strict(got) == strict(want)
    with pytest.raises(AttributeError):
        render({"type": "model_attr", "attname": "_missing"}, Field(), obj)
    assert render({"type": "method", "method": lambda v: [v]}, Field(), 3) == [3]
    with pytest.raises(ZeroDivisionError):
        render({"type": "method", "method": lambda v: 1 / 0}, Field(), 3)


# ---------------------------------------------------------------------------
# Containers


def gen(*items, error=None):
    yield from items
    if error:
        raise error


class ItemsDict(dict):
    """A dict whose items() answers with the given object, or raises a fresh
    instance of the given exception class."""

    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        if isinstance(self._items, type):
            raise self._items("items")
        return self._items


class BadStr:
    def __str__(self):
        raise ZeroDivisionError("str")


LIST_STR = {"type": "list", "child": {"type": "str"}}
DICT_INT = {"type": "dict", "child": {"type": "int"}}


@pytest.mark.parametrize("spec, make_field, value", [
    (LIST_STR, lambda: serializers.ListField(child=serializers.CharField()), ["a", None, 5]),
    (LIST_STR, lambda: serializers.ListField(child=serializers.CharField()), "abc"),
    (LIST_STR, lambda: serializers.ListField(child=serializers.CharField()), 5),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()), {1: 2, "1": 3}),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()), {"a": None}),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()), {"a": True}),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()), {BadStr(): 1}),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()),
     {"a": "not a number"}),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()), [("a", 1)]),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()),
     ItemsDict(ZeroDivisionError)),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()), ItemsDict(5)),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()),
     ItemsDict([["a", 1], ("b", 2)])),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()), ItemsDict([5])),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()),
     ItemsDict([["a"]])),
    (DICT_INT, lambda: serializers.DictField(child=serializers.IntegerField()),
     ItemsDict([["a", 1, 2]])),
], ids=repr)
def test_container_matches_drf(spec, make_field, value):
    field = make_field()
    spec = dict(spec, child_field=field.child)
    assert outcome(lambda: render(spec, field, value)) == outcome(
        lambda: field.to_representation(value))


@pytest.mark.parametrize("make_value, want", [
    (lambda: gen("a", Str("b"), None), ("ok", strict(["a", "b", None]))),
    (lambda: gen("a", error=ZeroDivisionError("midway")), ("raise", ZeroDivisionError, "midway")),
    (lambda: ItemsDict(gen(("a", 1), error=KeyError("midway"))), ("raise", KeyError, "'midway'")),
])
def test_container_iterators(make_value, want):
    """Single-use iterators, made afresh for DRF and for the compiled path."""
    if isinstance(make_value(), dict):
        field = serializers.DictField(child=serializers.IntegerField())
        spec = dict(DICT_INT, child_field=field.child)
    else:
        field = serializers.ListField(child=serializers.CharField())
        spec = dict(LIST_STR, child_field=field.child)
    assert outcome(lambda: render(spec, field, make_value())) == want
    assert outcome(lambda: field.to_representation(make_value())) == want


def test_list_items_fall_back_to_the_child_field():
    child = Spy(serializers.CharField())
    spec = dict(LIST_STR, child_field=child)
    assert render(spec, Getter(), ["a", None, 5]) == ["a", None, "5"]
    assert child.calls == [5]


def test_dict_tuples_must_be_pairs():
    # Tuples of another length are refused with the tuple message.
    spec = dict(DICT_INT, child_field=serializers.IntegerField())
    with pytest.raises(ValueError) as info:
        render(spec, Getter(), ItemsDict([("a", 1, 2)]))
    assert str(info.value) == "expected tuple of length 2, but got tuple of length 3"


@HYPOTHESIS
@given(value=st.recursive(
    st.none() | st.integers() | st.booleans() | st.text(max_size=3),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
        st.integers(-3, 3) | st.text(max_size=2), inner, max_size=3),
    max_leaves=12,
).filter(lambda v: isinstance(v, list)))
def test_nested_containers_against_drf(value):
    """list[...] of lists and dicts rendered by a chain of DRF container fields."""
    field = serializers.ListField(child=serializers.JSONField())
    spec = {"type": "list", "child": {"type": "passthrough"}, "child_field": field.child}
    assert outcome(lambda: render(spec, field, value)) == outcome(
        lambda: field.to_representation(value))
    deep = serializers.ListField(child=serializers.ListField(child=serializers.IntegerField()))
    deep_spec = {"type": "list", "child": {"type": "list", "child": {"type": "int"},
                                           "child_field": deep.child.child},
                 "child_field": deep.child}
    assert outcome(lambda: render(deep_spec, deep, value)) == outcome(
        lambda: deep.to_representation(value))


def test_pk_many():
    spec = {"type": "pk_many"}
    assert render(spec, Getter(), [Record(pk=1), Record(pk="x")]) == [1, "x"]
    with pytest.raises(AttributeError) as info:
        render(spec, Getter(), [Record(pk=1), None])
    assert str(info.value) == "'NoneType' object has no attribute 'pk'"
    with pytest.raises(TypeError):
        render(spec, Getter(), 5)


def test_pk_many_reads_the_column_of_exactly_its_model():
    """Items of exactly the given class give their `attname`; any other item,
    a subclass's included, its `pk`."""
    spec = {"type": "pk_many", "model": Record, "attname": "id"}
    items = [Record(id=1, pk="p1"), SubRecord(id=2, pk="p2"), Props(pk="p3"), Record(id=4)]
    assert render(spec, Getter(), items) == [1, "p2", "p3", 4]
    with pytest.raises(AttributeError) as info:
        render(spec, Getter(), [Record(id=1), None])
    assert str(info.value) == "'NoneType' object has no attribute 'pk'"


# ---------------------------------------------------------------------------
# Nested serializers, against DRF serializers


class Inner(serializers.Serializer):
    name = serializers.CharField()
    when = serializers.DateTimeField()
    price = serializers.DecimalField(max_digits=6, decimal_places=2)


class Middle(serializers.Serializer):
    inner = Inner()
    inners = Inner(many=True)
    tags = serializers.ListField(child=serializers.CharField())
    kind = serializers.ChoiceField(choices=[(1, "a"), (2, "b")])
    ident = serializers.UUIDField()


class Outer(serializers.Serializer):
    middle = Middle()
    middles = Middle(many=True, source="group")
    count = serializers.IntegerField()
    label = serializers.CharField(source="meta.label")
    day = serializers.DateField(allow_null=True)


def compile_drf(serializer):
    """Field specifications for the DRF field types used in these tests."""
    reads = []
    for name, field in serializer.fields.items():
        get = {"type": "attrs", "attrs": list(field.source_attrs)}
        if isinstance(field, serializers.ListSerializer):
            spec = {"type": "nested", "serializer": compile_drf(field.child), "many": True}
        elif isinstance(field, serializers.Serializer):
            spec = {"type": "nested", "serializer": compile_drf(field)}
        elif isinstance(field, serializers.ListField):
            spec = {"type": "list", "child": {"type": "str"}, "child_field": field.child}
        elif isinstance(field, serializers.DecimalField):
            spec = decimal_spec(field.max_digits, field.decimal_places)
        elif isinstance(field, serializers.ChoiceField):
            spec = {"type": "choice", "map": field.choice_strings_to_values}
        else:
            spec = {
                serializers.CharField: {"type": "str"},
                serializers.IntegerField: {"type": "int"},
                serializers.DateTimeField: {"type": "datetime", "use_tz": True},
                serializers.DateField: {"type": "date"},
                serializers.UUIDField: {"type": "uuid"},
            }[type(field)]
        reads.append(read(name, field, spec, get))
    return CompiledSerializer(reads, [])


class Obj:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Related(BaseManager):
    """A related manager: nested_many renders its all()."""

    def __init__(self, items):
        super().__init__()
        self.items = items

    def all(self):
        return list(self.items)


def inner(i, tz=UTC):
    return Obj(name=f"n{i}" if i % 2 else Str(f"s{i}"),
               when=datetime.datetime(2024, 1, 2 + i, 3, 4, 5, i, tzinfo=tz),
               price=Decimal(f"{i}.{i}0") if i % 3 else Decimal(f"{i}.5"))


def middle(i):
    return Obj(inner=inner(i), inners=Related([inner(j) for j in range(i)]),
               tags=["t", i, None], kind=i % 3, ident=uuid.UUID(int=i))


def outer(i):
    return Obj(middle=middle(i), group=[middle(j) for j in range(3)], count=i,
               meta={"label": f"l{i}"}, day=datetime.date(2024, 1, i + 1) if i else None)


@pytest.mark.parametrize("zone", [UTC, NEW_YORK, ODD], ids=str)
def test_nested_serializers_match_drf(zone):
    drf = Outer()
    compiled = compile_drf(drf)
    objs = [outer(i) for i in range(4)]
    with dj_timezone.override(zone):
        want = [dict(Outer(o).data) for o in objs]
    got = compiled.to_representation_many(objs, current_tz=zone)
    assert got == want
    assert repr(got) == repr(want)  # key order and value types too
    assert compiled.to_representation(objs[1], current_tz=zone) == want[1]


class Items(list):
    pass


@pytest.mark.parametrize("make", [list, tuple, Items, Related, iter], ids=repr)
def test_nested_many_iterables_match_drf(make):
    items = [inner(i) for i in range(3)]
    field = Inner(many=True)
    spec = {"type": "nested", "serializer": compile_drf(Inner()), "many": True}
    with dj_timezone.override(UTC):
        want = outcome(lambda: field.to_representation(make(items)))
    assert want[0] == "ok"
    assert outcome(lambda: render(spec, field, make(items), tz=UTC)) == want


def test_nested_error_propagates_unchanged():
    compiled = compile_drf(Outer())
    broken = outer(1)
    broken.group[2].inner = Raises()  # no attributes at all: DRF's AttributeError
    want = outcome(lambda: Outer(broken).data)
    assert want[0] == "raise"
    assert outcome(lambda: compiled.to_representation(broken, current_tz=UTC)) == want


# ---------------------------------------------------------------------------
# The driver


class Field:
    """A field with scripted get_attribute and to_representation."""

    def __init__(self, get=None, rep=None):
        self._get = get
        self._rep = rep

    def get_attribute(self, instance):
        return self._get(instance)

    def to_representation(self, value):
        return self._rep(value) if self._rep else ("rendered", value)


def raise_(exc):
    """A callable raising `exc`: that very instance, or a fresh one of a class."""
    def call(*args):
        raise exc() if isinstance(exc, type) else exc
    return call


class PkSkip(SkipField):
    pass


class ClassRaises:
    @property
    def __class__(self):
        raise ZeroDivisionError("class")


class PkRaises(PKOnlyObject):
    def __init__(self):
        pass

    @property
    def pk(self):
        raise ZeroDivisionError("pk")


NEVER = {"type": "method", "method": raise_(AssertionError("rendered None"))}


def driver_fields():
    return [
        read("a", Field(lambda i: i["a"]), {"type": "python"}, None),
        read("skip", Field(raise_(SkipField())), {"type": "python"}, None),
        read("skip_sub", Field(raise_(PkSkip())), {"type": "python"}, None),
        read("none", Field(lambda i: None), NEVER, None),
        read("pk_none", Field(lambda i: PKOnlyObject(None)), NEVER, None),
        read("pk_five", Field(lambda i: PKOnlyObject(5)), {"type": "python"}, None),
        read("pk_attrs", Field(), {"type": "passthrough"}, {"type": "attrs", "attrs": ["p"]}),
        read("star", Field(), {"type": "str"}, STAR),
    ]


def test_field_loop():
    instance = {"a": 1, "p": PKOnlyObject(None)}
    compiled = CompiledSerializer(driver_fields(), [])
    out = compiled.to_representation(instance)
    assert type(out) is dict
    assert list(out) == ["a", "none", "pk_none", "pk_five", "pk_attrs", "star"]
    assert out["a"] == ("rendered", 1)
    assert out["none"] is None and out["pk_none"] is None
    assert out["pk_five"][0] == "rendered" and out["pk_five"][1].pk == 5
    assert out["pk_attrs"] is instance["p"]
    assert out["star"] == ("rendered", instance)
    out.pop("pk_five")
    for again in (compiled.to_representation(instance, current_tz=None),
                  compiled.to_representation(instance=instance)):
        assert again.pop("pk_five")[1].pk == 5
        assert again == out


def test_declined_native_fetch_is_finished_like_drf():
    """When a native fetch declines, the field's get_attribute gives what DRF's
    loop sees: the pk-only test applies, and a declined key-column fetch is
    rendered by the field itself (its repr kind expects the raw key)."""
    pk = {"type": "pk_attname", "attname": "author_id", "from_dict": True}
    compiled = CompiledSerializer([
        read("chain_pk_none", Field(lambda i: PKOnlyObject(None)), NEVER, {"type": "attrs", "attrs": ["gone"]}),
        read("key_pk_none", Field(lambda i: PKOnlyObject(None)), NEVER, pk),
        read("key_pk", Field(lambda i: PKOnlyObject(5), lambda v: v.pk), {"type": "pk"}, pk),
        read("key_object", Field(lambda i: types.SimpleNamespace(pk=9), lambda v: v.pk), {"type": "pk"}, pk),
    ], [])
    assert compiled.to_representation({}) == {
        "chain_pk_none": None, "key_pk_none": None, "key_pk": 5, "key_object": 9,
    }
    # The native key-column read itself renders the raw key with the repr kind.
    native = CompiledSerializer([read("key", Field(raise_(AssertionError("declined"))), {"type": "pk"}, pk)], [])
    assert native.to_representation(types.SimpleNamespace(author_id=3)) == {"key": 3}


def test_duplicate_names_keep_the_later_value():
    compiled = CompiledSerializer([
        read("x", Field(lambda i: 1), {"type": "int"}, None),
        read("y", Field(lambda i: 2), {"type": "int"}, None),
        read("x", Field(lambda i: 3), {"type": "int"}, None),
    ], [])
    out = compiled.to_representation(object())
    assert list(out.items()) == [("x", 3), ("y", 2)]


class Loop(serializers.Serializer):
    """DRF's own field loop (Serializer.to_representation) over given fields."""

    def __init__(self, fields):
        super().__init__()
        self.given = fields

    @property
    def _readable_fields(self):
        return iter(self.given)


def present(key, value=None):
    """A field whose get_attribute skips the field when `key` is missing from
    the row, and otherwise gives the row's value (or `value`)."""
    def get(row):
        if key not in row:
            raise SkipField()
        return row[key] if value is None else value
    return Field(get, lambda v: v)


def named(name, field):
    field.field_name = name
    return field


# (field name, key that must be in the row for the field not to skip). More
# than five fields take the prepared-dict path, fewer the plain one.
LAYOUTS = {
    "seven": [(name, name) for name in "abcdefg"],
    "three": [("a", "a"), ("b", "b"), ("c", "c")],
    "one": [("a", "a")],
    "repeated name": [("x", "a"), ("y", "b"), ("x", "c"), ("p", "d"), ("q", "e"), ("r", "f")],
    "repeated, same key": [("x", "a"), ("y", "b"), ("x", "a"), ("p", "c"), ("q", "d"),
                           ("r", "e")],
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_skipped_fields_keep_drf_keys_and_order(layout):
    """Every combination of skipped fields, row after row in one call: the
    keys, their order and the values are those of DRF's loop."""
    fields = [(name, present(key)) for name, key in layout]
    compiled = CompiledSerializer([read(name, field, {"type": "passthrough"}, None)
                                   for name, field in fields], [])
    oracle = Loop([named(name, field) for name, field in fields])
    keys = sorted({key for _, key in layout})
    rows = [{key: f"{key}{n}" for i, key in enumerate(keys) if n >> i & 1}
            for n in range(2 ** len(keys))]
    rows += list(reversed(rows))
    want = [oracle.to_representation(row) for row in rows]
    got = compiled.to_representation_many(rows)
    assert [list(out.items()) for out in got] == [list(out.items()) for out in want]
    assert [list(compiled.to_representation(row).items()) for row in rows] == (
        [list(out.items()) for out in want])
    # Each result is a dict of its own: changing one changes no later one.
    got[-1].clear()
    got[-1]["new"] = 1
    assert list(compiled.to_representation(rows[-1]).items()) == list(want[-1].items())


def test_none_values_and_skips_with_drf_fields():
    """None (from the row or a pk-only object without a key) next to skipped
    fields, with DRF's own fields and loop as the oracle."""

    class Sparse(serializers.Serializer):
        a = serializers.IntegerField(required=False)
        b = serializers.CharField(allow_null=True, required=False)
        c = serializers.IntegerField(required=False)
        d = serializers.CharField(required=False)
        e = serializers.IntegerField(allow_null=True)
        f = serializers.CharField(required=False)

    rows = [{}, {"a": 1}, {"b": None}, {"a": None, "c": 3}, {"d": "x", "b": "y", "f": "w"},
            {"a": 1, "b": None, "c": None, "d": "z", "e": 5}, {"f": None}]
    compiled = compile_drf(Sparse())
    want = [Sparse(row).data for row in rows]
    got = compiled.to_representation_many(rows)
    assert [list(out.items()) for out in got] == [list(out.items()) for out in want]


def test_many():
    compiled = CompiledSerializer([read("v", Field(), {"type": "int"})], [])
    assert compiled.to_representation_many([]) == []
    assert compiled.to_representation_many(iter([1, 2])) == [{"v": 1}, {"v": 2}]
    assert compiled.to_representation_many(iterable=(x for x in [3])) == [{"v": 3}]
    assert type(compiled.to_representation_many([1])) is list
    assert CompiledSerializer([], []).to_representation(object()) == {}


def grow_to(n):
    """Rows whose field appends a row to the list being rendered until it has n."""
    def get(row):
        if len(rows) < n:
            rows.append({"a": len(rows)})
        return row["a"]
    rows = [{"a": 0}, {"a": 1}]
    return rows, get


def shrink(n):
    """Rows whose field removes the last row while more than n are left."""
    def get(row):
        if len(rows) > n:
            rows.pop()
        return row["a"]
    rows = [{"a": i} for i in range(6)]
    return rows, get


@pytest.mark.parametrize("make", [lambda: grow_to(5), lambda: shrink(2), lambda: shrink(0)])
def test_list_changed_while_rendered_is_walked_like_its_iterator(make):
    rows, get = make()
    compiled = CompiledSerializer([read("a", Field(get), {"type": "int"}, None)], [])
    got = compiled.to_representation_many(rows)
    rows, get = make()
    oracle = Loop([named("a", Field(get, lambda v: v))])
    assert got == [oracle.to_representation(row) for row in rows]


RAISED = ZeroDivisionError("third field")


@pytest.mark.parametrize("call, error", [
    (lambda c: c.to_representation({"a": 1}), RAISED),
    (lambda c: c.to_representation_many([{"a": 1}]), RAISED),
    (lambda c: c.to_representation_many(5), (TypeError, "'int' object is not iterable")),
    (lambda c: c.to_representation_many(gen({"a": 1}, error=KeyError("it"))), RAISED),
    (lambda c: c.to_representation(), (TypeError, None)),
    (lambda c: c.to_representation(1, 2, 3, 4), (TypeError, None)),
    (lambda c: c.to_representation({"a": 1}, tz=None), (TypeError, None)),
])
def test_driver_errors(call, error):
    compiled = CompiledSerializer([
        read("a", Field(lambda i: i["a"]), {"type": "int"}, None),
        read("b", Field(lambda i: 2), {"type": "int"}, None),
        read("c", Field(lambda i: 3, raise_(RAISED)), {"type": "python"}, None),
        read("d", Field(raise_(AssertionError("fetched after the failing field"))), NEVER, None),
    ], [])
    with pytest.raises(BaseException) as info:
        call(compiled)
    if isinstance(error, BaseException):
        assert info.value is error
    else:
        assert type(info.value) is error[0]
        if error[1] is not None:
            assert str(info.value) == error[1]


@pytest.mark.parametrize("get, value, error", [
    (lambda i: ClassRaises(), None, (ZeroDivisionError, "class")),
    (lambda i: PkRaises(), None, (ZeroDivisionError, "pk")),
    (raise_(KeyError("get")), None, (KeyError, "'get'")),
])
def test_pk_only_and_fetch_errors(get, value, error):
    compiled = CompiledSerializer([read("v", Field(get), {"type": "python"}, None)], [])
    with pytest.raises(error[0]) as info:
        compiled.to_representation(object())
    assert str(info.value) == error[1]


def test_iterator_raising_midway_drops_the_partial_list():
    seen = []

    def items():
        for i in range(5):
            seen.append(i)
            if i == 2:
                raise ValueError("midway")
            yield {"a": i}

    compiled = CompiledSerializer([read("a", Field(lambda i: i["a"]), {"type": "int"}, None)], [])
    with pytest.raises(ValueError, match="midway"):
        compiled.to_representation_many(items())
    assert seen == [0, 1, 2]


def test_current_tz_reaches_every_level():
    level3 = CompiledSerializer([read("w", Field(), {"type": "datetime", "use_tz": True},
                                      {"type": "attrs", "attrs": ["when"]})], [])
    level2 = CompiledSerializer([read("c", Field(), {"type": "nested", "serializer": level3,
                                                     "many": True},
                                      {"type": "attrs", "attrs": ["children"]})], [])
    level1 = CompiledSerializer([read("c", Field(), {"type": "nested", "serializer": level2},
                                      {"type": "attrs", "attrs": ["child"]}),
                                 read("w", Field(), {"type": "datetime", "use_tz": True},
                                      {"type": "attrs", "attrs": ["when"]})], [])
    when = datetime.datetime(2024, 1, 2, 3, tzinfo=UTC)
    leaf = Obj(when=when)
    top = Obj(child=Obj(children=Related([leaf, leaf])), when=when)
    text = "2024-01-02T05:00:00+02:00"
    assert level1.to_representation(top, current_tz=PLUS2) == {
        "c": {"c": [{"w": text}, {"w": text}]}, "w": text}
    # Without a current zone, aware values go to the field at every level.
    assert level1.to_representation(top) == {
        "c": {"c": [{"w": ("rendered", when)}] * 2}, "w": ("rendered", when)}


# ---------------------------------------------------------------------------
# The native attribute chain


def forward(model=Record, null=False, cache="author", name="author", kind="forward"):
    return {"kind": kind, "cache_name": cache, "null": null, "name": name, "model": model}


def many(model=Record, required=("pk",), cache="tags", name="tags"):
    return {"kind": "many", "cache_name": cache, "required": list(required), "name": name,
            "model": model}


class Missing(collections.defaultdict):
    pass


class Map(Mapping):
    def __init__(self, data, error=None):
        self.data = data
        self.error = error

    def __getitem__(self, key):
        if self.error:
            raise self.error.with_traceback(None)
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class NotFound(ObjectDoesNotExist, AttributeError):
    """Like Django's RelatedObjectDoesNotExist."""


class Props:
    def __init__(self, **values):
        self.__dict__.update(values)

    @property
    def gone(self):
        raise ObjectDoesNotExist("gone")

    @property
    def gone_sub(self):
        raise NotFound("gone")

    @property
    def broken(self):
        raise ZeroDivisionError("broken")

    def method(self):
        return "called"

    def method_raises(self):
        raise KeyError("inside")

    def method_with_arg(self, x):
        return "not simple"


class Dropper:
    """Its `b` drops the root's only reference to it before answering."""

    def __init__(self, root):
        self.root = root

    @property
    def b(self):
        del self.root.a
        return Props(c="kept")


def dropping():
    root = Props()
    root.a = Dropper(root)
    return root


CACHE = Record()
TAGS = [Record(pk=1)]
PROPS = Props()
PY = ("python", True)


def native(value):
    return (value, False)


CHAINS = [
    # (steps, instance, expected (value, python path used))
    ([], "itself", native("itself")),
    (["a"], {"a": 1}, native(1)),
    (["a"], {}, PY),
    (["a", "b"], {"a": {"b": 2}}, native(2)),
    (["a"], Missing(lambda: "default"), native("default")),
    (["a"], Map({"a": 3}), native(3)),
    (["a"], Map({}), PY),
    (["a"], Map({}, ObjectDoesNotExist()), native(None)),
    (["a"], Map({}, ZeroDivisionError()), PY),
    (["a", "b"], Props(a=Props(b=4)), native(4)),
    (["gone", "x"], Props(), native(None)),
    (["gone_sub", "x"], Props(), native(None)),
    (["a", "gone", "x"], Props(a=Props()), native(None)),
    (["broken"], Props(), PY),
    (["nothing"], Props(), PY),
    (["a", "nothing"], Props(a=None), PY),
    (["method"], Props(), native("called")),
    (["method_raises"], Props(), PY),
    (["method_with_arg"], PROPS, native(PROPS.method_with_arg)),
    (["a"], {"a": len}, PY),
    (["a"], {"a": Props}, native(Props)),
    (["a"], Raises(a=ObjectDoesNotExist()), native(None)),
    (["a"], Raises(a=RuntimeError()), PY),
    (["a", "b", "c"], dropping(), native("kept")),
    # forward relations: fields_cache answers for an instance of exactly the model
    ([forward()], Record({"author": CACHE}), native(CACHE)),
    ([forward(), "pk"], Record({"author": Record(pk=9)}), native(9)),
    ([forward()], Record({"author": None}), native(("attr", "author"))),
    ([forward(null=True)], Record({"author": None}), native(None)),
    ([forward()], Record({}), native(("attr", "author"))),
    ([forward()], Record(), native(("attr", "author"))),
    ([forward()], Record(Missing(lambda: CACHE)), native(("attr", "author"))),
    ([forward()], SubRecord({"author": CACHE}), native(("attr", "author"))),
    ([forward(model=SubRecord)], Record({"author": CACHE}), native(("attr", "author"))),
    ([forward()], Record({"author": len}), native(len)),
    ([forward(name="nothing")], Props(), PY),
    ([forward(kind="reverse_one")], Record({"author": CACHE}), native(CACHE)),
    ([forward(kind="reverse_one", null=True)], Record({"author": None}),
     native(("attr", "author"))),
    # many relations: the prefetch cache answers once prefetching is complete
    ([many()], Record(prefetched={"tags": QuerySet(TAGS)}, pk=1), native(TAGS)),
    ([many()], Record(prefetched={"tags": QuerySet(TAGS)}, pk=None), native(("attr", "tags"))),
    ([many(required=("pk", "other_id"))], Record(prefetched={"tags": QuerySet(TAGS)}, pk=1),
     native(TAGS)),
    ([many(required=("_nope",))], Record(prefetched={"tags": QuerySet(TAGS)}),
     native(("attr", "tags"))),
    ([many()], Record(pk=1), native(("attr", "tags"))),
    ([many()], Record(prefetched=[], pk=1), native(("attr", "tags"))),
    ([many()], Record(prefetched={}, pk=1), native(("attr", "tags"))),
    ([many()], Record(prefetched={"tags": QuerySet(None)}, pk=1), native(("attr", "tags"))),
    ([many()], Record(prefetched={"tags": QuerySet(Missing(list))}, pk=1),
     native(("attr", "tags"))),
    ([many()], Record(prefetched={"tags": QuerySet(collections.UserList(TAGS))}, pk=1),
     native(("attr", "tags"))),
    ([many()], Record(prefetched={"tags": QuerySet(TAGS, ("x",), False)}, pk=1),
     native(("attr", "tags"))),
    ([many()], Record(prefetched={"tags": QuerySet(TAGS, ("x",), True)}, pk=1), native(TAGS)),
    ([many()], Record(prefetched={"tags": Raises(_result_cache=RuntimeError())}, pk=1),
     native(("attr", "tags"))),
    ([many()], Record(prefetched={"tags": QuerySet(TAGS, Raises(), True)}, pk=1), native(TAGS)),
    ([many()], SubRecord(prefetched={"tags": QuerySet(TAGS)}, pk=1), native(("attr", "tags"))),
]


@pytest.mark.parametrize("steps, instance, expected", CHAINS, ids=repr)
def test_native_chain(steps, instance, expected):
    value, python = chain(steps, instance)
    assert python == (expected == PY)
    if expected != PY:
        assert value is expected[0] or value == expected[0]


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("bool")


def test_prefetch_flags_that_fail_their_truth_test_bypass_the_cache():
    qs = QuerySet(TAGS, BadBool(), True)
    assert chain([many()], Record(prefetched={"tags": qs}, pk=1)) == (("attr", "tags"), False)
    qs = QuerySet(TAGS, ("x",), BadBool())
    assert chain([many()], Record(prefetched={"tags": qs}, pk=1)) == (("attr", "tags"), False)


@pytest.mark.parametrize("value, python", [
    (TAGS, False),
    (collections.UserList(TAGS), True),
    (Related(TAGS), True),
    (tuple(TAGS), True),
])
def test_many_kind_takes_only_exact_lists(value, python):
    got, used = chain(["tags"], Obj(tags=value), kind="many")
    assert used == python
    assert got is (value if not python else "python")


def test_no_error_is_left_set_after_a_declined_chain():
    # A chain that declined leaves no error behind: the next call, and the
    # interpreter's own checks, see a clean state.
    for _ in range(3):
        assert chain(["broken"], Props()) == PY
        assert chain([forward()], Record(Missing(lambda: CACHE))) == (("attr", "author"), False)


def counted_class():
    """A class whose instances count the Mapping tests made on them."""

    class Counted:
        tests = 0
        value = 1

        @property
        def __class__(self):
            type(self).tests += 1
            return type(self)

    return Counted


def test_non_mapping_classes_are_remembered_and_evicted_oldest_first():
    first = counted_class()
    assert chain(["value"], first()) == (1, False)
    assert first.tests == 1
    assert chain(["value"], first()) == (1, False)
    assert first.tests == 1
    for _ in range(31):
        assert chain(["value"], counted_class()()) == (1, False)
    assert chain(["value"], first()) == (1, False)
    assert first.tests == 1  # 32 classes seen since: still remembered
    assert chain(["value"], counted_class()()) == (1, False)  # the 33rd
    assert chain(["value"], first()) == (1, False)
    assert first.tests == 2  # evicted, tested again and recorded again
    assert chain(["value"], first()) == (1, False)
    assert first.tests == 2


class MappingTestRaises:
    value = 1

    @property
    def __class__(self):
        raise ZeroDivisionError("class")


def test_mapping_test_that_raises_declines():
    assert chain(["value"], MappingTestRaises()) == PY


# One-attribute fields over many rows: once a class has been found not to be a
# mapping in a call, the attributes of its instances are read directly.


class Row(Props):
    """Props' raising attributes, over rows of one list."""

    def __init__(self, value, rows=None):
        super().__init__(value=value, rows=rows)

    @property
    def vanish(self):
        """Removes this row from the list being rendered."""
        self.rows.remove(self)
        return "vanished"

    def method(self):
        return f"called {self.value}"


# More classes than one call keeps in mind at once.
ROW_CLASSES = [type(f"Row{i}", (Row,), {}) for i in range(6)]


class Rows(serializers.Serializer):
    value = serializers.ReadOnlyField()
    method = serializers.ReadOnlyField()
    gone = serializers.ReadOnlyField()
    gone_sub = serializers.ReadOnlyField()
    broken = serializers.ReadOnlyField()
    method_raises = serializers.ReadOnlyField()
    vanish = serializers.ReadOnlyField()


def mixed_rows():
    rows = []
    rows.extend(cls(i, rows) for i, cls in enumerate(ROW_CLASSES * 2))
    mapping = {"value": "m", "method": lambda: "l", "gone": None, "gone_sub": 0, "vanish": "v"}
    rows[3:3] = [dict(mapping), Map(dict(mapping)), Props(value="p", gone_sub=1, vanish="v")]
    return rows


@pytest.mark.parametrize("names", [
    ["value", "method", "gone", "gone_sub"],
    ["value", "broken"],
    ["value", "method_raises"],
    ["value", "vanish", "value"],
], ids=repr)
def test_attributes_of_many_rows_match_drf(names):
    fields = Rows().fields
    compiled = CompiledSerializer(
        [read(n, fields[n], {"type": "passthrough"}, {"type": "attrs", "attrs": [n]})
         for n in names], [])

    def drf(rows):
        out = []
        for row in rows:
            out.append({n: fields[n].to_representation(v) if (v := fields[n].get_attribute(row))
                        is not None else None for n in names})
        return out

    want = outcome(lambda: drf(mixed_rows()))
    assert outcome(lambda: compiled.to_representation_many(mixed_rows())) == want


# A DRF field bound to a serializer is the oracle of the chain.


class Chained(serializers.Serializer):
    plain = serializers.ReadOnlyField(source="a.b")
    nullable = serializers.CharField(source="a.c", allow_null=True)
    optional = serializers.CharField(source="a.d", required=False)
    required = serializers.CharField(source="a.e", required=True)
    method = serializers.ReadOnlyField(source="a.method")


@pytest.mark.parametrize("instance", [
    Obj(a=Obj(b=1, c="x", d="y", e="z", method=lambda: "m")),
    Obj(a={"b": 1, "c": "x", "d": "y", "e": "z", "method": lambda: "m"}),
    Obj(a={"b": 1}),
    Obj(a=Props(b=2, c=None, d=None, e="e")),
    Obj(a=Map({"b": 1}, ObjectDoesNotExist())),
    Obj(a=Raises(b=ZeroDivisionError("b"))),
    Obj(a=Obj(b=1, c="x", d="y", e="z", method=len)),
    Obj(a=Obj(b=1, c="x", d="y", e="z", method=Props().method_raises)),
    Obj(a=Obj(b=1, c="x", d="y", e="z", method=NotFound)),
    Obj(),
], ids=repr)
@pytest.mark.parametrize("name", ["plain", "nullable", "optional", "required", "method"])
def test_chain_matches_drf_fields(instance, name):
    field = Chained().fields[name]
    spec = {"type": "passthrough"} if name in ("plain", "method") else {"type": "str"}
    compiled = CompiledSerializer(
        [read(name, field, spec, {"type": "attrs", "attrs": list(field.source_attrs)})], [])

    def drf():
        try:
            value = field.get_attribute(instance)
        except SkipField:
            return {}
        return {name: None if value is None else field.to_representation(value)}

    assert outcome(lambda: compiled.to_representation(instance)) == outcome(drf)


# Real Django models: the relation cache as Django fills it.


class Author(models.Model):
    name = models.CharField(max_length=10)

    class Meta:
        app_label = "output_tests"


class Book(models.Model):
    author = models.ForeignKey(Author, on_delete=models.CASCADE)
    editor = models.ForeignKey(Author, on_delete=models.CASCADE, null=True, related_name="+")

    class Meta:
        app_label = "output_tests"


def test_django_relation_cache():
    author = Author(id=1, name="x")
    book = Book(id=2, author=author)
    steps = [{"kind": "forward", "cache_name": "author", "null": False, "name": "author",
              "model": Book}, "name"]
    assert chain(steps, book) == ("x", False)
    # A required relation that is not set raises Django's
    # RelatedObjectDoesNotExist: the chain's value is None.
    assert chain(steps, Book(id=3)) == (None, False)
    editor = [{"kind": "forward", "cache_name": "editor", "null": True, "name": "editor",
               "model": Book}, "name"]
    assert chain(editor[:1], Book(id=4, editor=None)) == (None, False)
    assert chain(editor, Book(id=4, editor=None)) == ("python", True)
    assert chain(editor, Book(id=5, editor=author)) == ("x", False)


# ---------------------------------------------------------------------------
# Leaks, on success and error paths


def test_no_leaks_on_success_paths():
    compiled = compile_drf(Outer())
    objs = [outer(i) for i in range(3)]
    assert_no_leak(lambda: compiled.to_representation_many(objs, current_tz=NEW_YORK),
                   compiled, objs[0], NEW_YORK)
    chain_compiled = CompiledSerializer([
        read(str(i), Getter(), {"type": "passthrough"}, {"type": "attrs", "attrs": steps})
        for i, (steps, _, _) in enumerate(CHAINS)
    ], [])
    instances = [instance for _, instance, _ in CHAINS]
    # One call fetches every chain from every instance (about 3000 fetches).
    assert_no_leak(lambda: [chain_compiled.to_representation(i) for i in instances],
                   chain_compiled, *instances, per_round=60, budget=4096)
    # Every scalar row DRF renders without error, as the fields of one
    # serializer over a dict.
    rows = [(spec, make(), value) for spec, make, value, _ in SCALARS]
    rows = [row for row in rows if outcome(lambda: row[1].to_representation(row[2]))[0] == "ok"]
    scalars = CompiledSerializer([
        read(str(i), field, spec, {"type": "attrs", "attrs": [str(i)]})
        for i, (spec, field, _) in enumerate(rows)
    ], [])
    values = {str(i): value for i, (_, _, value) in enumerate(rows)}
    assert_no_leak(lambda: scalars.to_representation(values), scalars, values,
                   *[value for _, _, value in rows], per_round=300)


def test_no_leaks_converting_datetimes():
    """Every conversion path, the overflow fallbacks included, for fixed and
    tz-database zones as sources and targets."""
    values = [value for value, _ in EDGES] + FOLD_AND_GAP
    zones = [UTC, PLUS1, MAX_WEST, PARIS, NEW_YORK]
    compiled = [CompiledSerializer([read("v", serializers.DateTimeField(default_timezone=zone),
                                         {"type": "datetime", "timezone": zone})], [])
                for zone in zones]
    current = CompiledSerializer([read("v", serializers.DateTimeField(),
                                       {"type": "datetime", "use_tz": True})], [])

    def convert_all():
        for c in compiled:
            for value in values:
                outcome(lambda: c.to_representation(value))
        with dj_timezone.override(PARIS):
            for value in values:
                outcome(lambda: current.to_representation(value, current_tz=PARIS))

    assert_no_leak(convert_all, *compiled, current, *values, *zones, per_round=20,
                   budget=8192)


def test_no_leaks_with_skipped_fields():
    names = "abcdefg"
    compiled = CompiledSerializer([read(name, present(name), {"type": "passthrough"}, None)
                                   for name in names], [])
    rows = [{name: [n] for i, name in enumerate(names) if n >> i & 1} for n in range(0, 128, 9)]
    # The field names are inputs too: the names of skipped fields are deleted.
    assert_no_leak(lambda: compiled.to_representation_many(rows), compiled, *rows, *names,
                   per_round=100)


def test_no_leaks_on_error_paths():
    compiled = compile_drf(Outer())
    broken = outer(1)
    broken.group[2].inner = Raises()
    assert_no_leak(lambda: compiled.to_representation(broken, current_tz=UTC), compiled, broken)

    # Fresh exceptions: re-raising one instance would grow its traceback.
    failing = CompiledSerializer([
        read("a", Field(lambda i: i["a"]), {"type": "int"}, None),
        read("c", Field(lambda i: 3, raise_(ZeroDivisionError)), {"type": "python"}, None),
    ], [])
    items = [{"a": 1}]
    assert_no_leak(lambda: failing.to_representation_many(items), failing, items[0])
    assert_no_leak(lambda: failing.to_representation_many(gen(*items, error=KeyError("x"))),
                   failing, items[0])
    skipping = CompiledSerializer([read("s", Field(raise_(SkipField)), NEVER, None)], [])
    assert_no_leak(lambda: skipping.to_representation(items[0]), skipping, items[0])

    child = serializers.IntegerField()
    dict_spec = dict(DICT_INT, child_field=child)
    bad_items = [ItemsDict([("a", 1, 2)]), ItemsDict([5]), ItemsDict(ZeroDivisionError),
                 {BadStr(): 1}, {"a": "x"}]
    assert_no_leak(lambda: [outcome(lambda: render(dict_spec, child, v)) for v in bad_items],
                   child, *bad_items)
    list_spec = dict(LIST_STR, child_field=serializers.CharField())
    assert_no_leak(lambda: render(list_spec, child, gen("a", error=ZeroDivisionError())), child)
    dt_spec = {"type": "datetime", "timezone": BadZone()}
    value = datetime.datetime(2024, 1, 1, tzinfo=UTC)
    assert_no_leak(lambda: render(dt_spec, child, value), value)
    assert_no_leak(lambda: render({"type": "pk_many"}, child, [Record(pk=1), None]), child)
    # Scalar rows whose DRF field raises: the error comes out of the fallback.
    rows = [(spec, make(), value) for spec, make, value, _ in SCALARS]
    rows = [row for row in rows if outcome(lambda: row[1].to_representation(row[2]))[0] != "ok"]
    assert len(rows) >= 5
    failing = [CompiledSerializer([read("v", field, spec)], []) for spec, field, _ in rows]
    values = [value for _, _, value in rows]
    assert_no_leak(
        lambda: [outcome(lambda: c.to_representation(v)) for c, v in zip(failing, values)],
        *failing, *values, per_round=100)


# ---------------------------------------------------------------------------
# Configurations other than the one of this process


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_unconfigured_calls_raise():
    out = run_python("""
        from vellorin_core import CompiledSerializer
        c = CompiledSerializer([], [])
        for call in (lambda: c.to_representation(1), lambda: c.to_representation_many([])):
            try:
                call()
            except RuntimeError as exc:
                print(exc)
    """)
    assert out.splitlines() == ["vellorin_core.configure() has not been called"] * 2


def test_dict_factory_makes_every_mapping():
    out = run_python("""
        import collections
        from vellorin_core import CompiledSerializer, configure

        class Out(collections.OrderedDict):
            made = 0
            def __init__(self):
                super().__init__()
                type(self).made += 1

        class Field:
            def get_attribute(self, instance):
                return instance
            def to_representation(self, value):
                return value

        class Marker(Exception):
            pass

        configure(empty=object(), skip_field=Marker, object_does_not_exist=Marker,
                  pk_only_object=Marker, manager_class=Marker, dict_factory=Out,
                  resolve_callable=None, run_field=None, finish_field=None)
        inner = CompiledSerializer([{"name": "x", "field": Field(), "repr": {"type": "int"}}], [])
        outer = CompiledSerializer([
            {"name": "z", "field": Field(), "repr": {"type": "int"}},
            {"name": "n", "field": Field(), "repr": {"type": "nested", "serializer": inner}},
            {"name": "m", "field": Field(),
             "repr": {"type": "nested", "serializer": inner, "many": True},
             "get": {"type": "attrs", "attrs": ["items"]}},
            {"name": "a", "field": Field(), "repr": {"type": "int"}},
        ], [])
        assert outer.to_representation_many([]) == [] and Out.made == 0
        class Obj(int):
            items = [1, 2]
        result = outer.to_representation_many([Obj(7)])
        assert type(result) is list
        (one,) = result
        assert type(one) is Out and list(one) == ["z", "n", "m", "a"]
        assert type(one["n"]) is Out and all(type(m) is Out for m in one["m"])
        assert Out.made == 4
        print("ok")
    """)
    assert out.strip() == "ok"


@pytest.mark.parametrize("factory, error", [
    ("raise_(ZeroDivisionError('factory'))", "ZeroDivisionError: factory"),
    ("list", "TypeError: list indices must be integers or slices, not str"),
    ("lambda: None", "TypeError: 'NoneType' object does not support item assignment"),
])
def test_dict_factory_errors(factory, error):
    out = run_python(f"""
        from vellorin_core import CompiledSerializer, configure

        def raise_(exc):
            def call():
                raise exc
            return call

        class Field:
            def get_attribute(self, instance):
                return instance
            def to_representation(self, value):
                return value

        configure(empty=object(), skip_field=KeyError, object_does_not_exist=KeyError,
                  pk_only_object=KeyError, manager_class=KeyError, dict_factory={factory},
                  resolve_callable=None, run_field=None, finish_field=None)
        c = CompiledSerializer([{{"name": "x", "field": Field(), "repr": {{"type": "int"}}}}], [])
        try:
            c.to_representation(1)
        except Exception as exc:
            print(f"{{type(exc).__name__}}: {{exc}}")
    """)
    assert out.strip() == error


# ---------------------------------------------------------------------------
# Re-entrancy, threads and depth


def test_reentrant_calls_from_a_field():
    """A field's Python code may call the same compiled serializer again."""
    holder = []

    def rep(value):
        if value > 0:
            return holder[0].to_representation(value - 1)
        return "leaf"

    compiled = CompiledSerializer([read("v", Field(rep=rep), {"type": "python"})], [])
    holder.append(compiled)
    assert compiled.to_representation(3) == {"v": {"v": {"v": {"v": "leaf"}}}}


def test_threads_share_compiled_serializers_and_the_class_cache():
    import threading

    compiled = CompiledSerializer([
        read("value", Getter(), {"type": "passthrough"}, {"type": "attrs", "attrs": ["value"]}),
        read("author", Getter(), {"type": "passthrough"}, {"type": "attrs", "attrs": [forward()]}),
    ], [])
    classes = [counted_class() for _ in range(80)]
    errors = []

    def work(offset):
        try:
            for i in range(400):
                cls = classes[(i + offset) % len(classes)]
                assert compiled.to_representation(cls()) == {"value": 1, "author": "python"}
                assert compiled.to_representation(Record({"author": CACHE}, value=2)) == {
                    "value": 2, "author": CACHE}
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k * 7,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_very_deep_specifications_and_output_raise_recursion_error():
    depth = DEEP_NATIVE_LEVELS
    spec = {"type": "int"}
    for _ in range(depth):
        spec = {"type": "list", "child": spec, "child_field": serializers.IntegerField()}
    with pytest.raises(RecursionError):
        deep_call(lambda: CompiledSerializer([read("v", Field(), spec)], []))
    # A chain of nested serializers is built one shallow level at a time;
    # rendering it goes natively as deep as one thread's native levels go,
    # and the nested field at the cut renders the rest itself.
    compiled = CompiledSerializer([read("v", Field(), {"type": "int"})], [])
    value = types.SimpleNamespace(v=1)
    for _ in range(depth):
        compiled = CompiledSerializer(
            [read("v", Field(), {"type": "nested", "serializer": compiled}, get={"type": "attrs", "attrs": ["v"]})], []
        )
        value = types.SimpleNamespace(v=value)
    result, levels, expected = compiled.to_representation(value), 0, value
    while isinstance(result, dict):
        result, expected, levels = result["v"], expected.v, levels + 1
    assert result == ("rendered", expected)
    assert 0 < levels <= 200
    # Within the limit the same kind of tree renders.
    spec = {"type": "int"}
    for _ in range(3):
        spec = {"type": "list", "child": spec, "child_field": serializers.IntegerField()}
    assert render(spec, Field(), [[[1]]]) == [[[1]]]


def test_class_replaced_during_the_mapping_test():
    """The Mapping test may run code that gives the object another class and
    frees the old one; the walk still answers like DRF's attribute walk."""
    import gc

    class Plain:
        value = 2

    def make():
        class Shifty:
            value = 1

            @property
            def __class__(self):
                object.__dict__["__class__"].__set__(self, Plain)
                gc.collect()
                return Plain

        return Shifty()

    assert chain(["value"], make()) == (2, False)
    field = Chained().fields["plain"]
    field.source_attrs = ["value"]
    assert field.get_attribute(make()) == 2
