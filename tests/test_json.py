"""to_json against json.dumps with DRF's encoder, DRF's U+2028/U+2029 step and
UTF-8 encoding; the date, datetime and UUID texts it shares with rendering."""

import collections
import ctypes
import datetime
import decimal
import enum
import json
import math
import os
import sys
import uuid
import zoneinfo

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from rest_framework.utils.encoders import JSONEncoder as DRFEncoder

from vellorin_core._vellorin_core import JsonFallback, to_json
from _json_helpers import assert_no_leak

DRF_DEFAULT = DRFEncoder().default


def drf_bytes(obj, ensure_ascii=True, compact=True, allow_nan=False):
    """What DRF's renderer path produces for `obj`."""
    text = json.dumps(
        obj,
        cls=DRFEncoder,
        ensure_ascii=ensure_ascii,
        separators=(",", ":") if compact else (", ", ": "),
        allow_nan=allow_nan,
    )
    return text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029").encode()


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the outcome itself is compared
        return ("error", exc)


# --- value classes that must take the Python paths ---------------------------


class MyInt(int):
    def __repr__(self):
        return "MyInt!"


class Color(enum.IntEnum):
    RED = 1


class MyFloat(float):
    def __repr__(self):
        return "MyFloat!"


class MyStr(str):
    pass


class MyList(list):
    pass


class ReversedList(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class MyTuple(tuple):
    pass


class MyDict(dict):
    pass


class MyDate(datetime.date):
    pass


class MyDateTime(datetime.datetime):
    pass


class MyDecimal(decimal.Decimal):
    pass


class MyUUID(uuid.UUID):
    pass


class ZeroZone(datetime.tzinfo):
    """A zone that is not UTC but whose offset is zero."""

    def utcoffset(self, dt):
        return datetime.timedelta(0)

    def dst(self, dt):
        return None

    def tzname(self, dt):
        return "ZERO"


class Foo:
    pass


# --- hand-picked cases -------------------------------------------------------

EXAMPLES = [
    ({"a": [1, 2.5, None, True]}, {}, b'{"a":[1,2.5,null,true]}'),
    ({"a": [1, 2.5, None, True]}, {"compact": False}, b'{"a": [1, 2.5, null, true]}'),
    ("\u00e9", {}, b'"\\u00e9"'),
    ("\u00e9", {"ensure_ascii": False}, '"\u00e9"'.encode()),
    ("\u2028\u2029\x7f", {"ensure_ascii": False}, b'"\\u2028\\u2029\x7f"'),
    ("\x7f\U0001f600", {}, b'"\\u007f\\ud83d\\ude00"'),
    ('"\\\b\t\n\f\r\x00\x1f', {}, b'"\\"\\\\\\b\\t\\n\\f\\r\\u0000\\u001f"'),
    (float("nan"), {"allow_nan": True}, b"NaN"),
    ([float("inf"), float("-inf")], {"allow_nan": True}, b"[Infinity,-Infinity]"),
    (2**64, {}, b"18446744073709551616"),
    (-(2**63), {}, b"-9223372036854775808"),
    ({1: "x", None: "y", 2.5: "z", False: "w"}, {}, b'{"1":"x","null":"y","2.5":"z","false":"w"}'),
    ({float("nan"): 1}, {"allow_nan": True}, b'{"NaN":1}'),
    (decimal.Decimal("1.10"), {}, b"1.1"),
    (MyInt(5), {}, b"5"),
    (Color.RED, {}, b"1"),
    (MyFloat(0.5), {}, b"0.5"),
    ({MyInt(2**70): MyFloat(1e16)}, {}, b'{"1180591620717411303424":1e+16}'),
    (ReversedList([1, 2]), {}, b"[2,1]"),
    (collections.OrderedDict([("b", 1), ("a", 2)]), {}, b'{"b":1,"a":2}'),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc), {}, b'"2024-01-02T03:04:05Z"'),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=ZeroZone()), {}, b'"2024-01-02T03:04:05Z"'),
    (datetime.date(5, 1, 2), {}, b'"0005-01-02"'),
    (uuid.UUID(int=1), {}, b'"00000000-0000-0000-0000-000000000001"'),
    (uuid.UUID(int=2**128 - 1), {}, b'"ffffffff-ffff-ffff-ffff-ffffffffffff"'),
    ([[]] * 3, {}, b"[[],[],[]]"),
    ({}, {}, b"{}"),
    ((), {}, b"[]"),
]


@pytest.mark.parametrize("value, kwargs, expected", EXAMPLES, ids=[str(i) for i in range(len(EXAMPLES))])
def test_examples(value, kwargs, expected):
    assert to_json(value, default=DRF_DEFAULT, **kwargs) == expected
    assert drf_bytes(value, **kwargs) == expected


class BadItems(dict):
    def __init__(self, items):
        super().__init__(x=1)
        self._items = items

    def items(self):
        if isinstance(self._items, Exception):
            raise self._items
        return self._items


class RaisingIter(list):
    def __iter__(self):
        yield 1
        raise KeyError("boom")


def surrogate_key():
    return {"\ud800": 1}


ERRORS = [
    (float("nan"), {}, ValueError, "Out of range float values are not JSON compliant: nan"),
    (float("inf"), {}, ValueError, "Out of range float values are not JSON compliant: inf"),
    ([-math.inf], {}, ValueError, "Out of range float values are not JSON compliant: -inf"),
    (decimal.Decimal("NaN"), {}, ValueError, "Out of range float values are not JSON compliant: nan"),
    ({math.inf: 1}, {}, ValueError, "Out of range float values are not JSON compliant: inf"),
    ({(1, 2): "x"}, {}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    ({decimal.Decimal(1): "x"}, {}, TypeError, "keys must be str, int, float, bool or None, not Decimal"),
    (Foo(), {"default": None}, TypeError, "Object of type Foo is not JSON serializable"),
    ({"a": Foo()}, {"default": None}, TypeError, "Object of type Foo is not JSON serializable"),
    (BadItems([(1, 2, 3)]), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    # The json module raises ValueError "items must return 2-tuples" here.
    (BadItems([[1, 2]]), {}, TypeError, "'list' object is not an instance of 'tuple'"),
    (BadItems(KeyError("items")), {}, KeyError, "items"),
    (BadItems(5), {}, TypeError, "'int' object is not iterable"),
    (RaisingIter([1]), {}, KeyError, "boom"),
    ("a\ud800b", {}, JsonFallback, "string with surrogates"),
    (surrogate_key(), {"ensure_ascii": False}, JsonFallback, "string with surrogates"),
    (["\U0001f600", "\udfff"], {}, JsonFallback, "string with surrogates"),
    # Once Python code ran (a date subclass goes to `default`), a lone
    # surrogate fails DRF's UTF-8 encoding of the finished text, so an error
    # met while making the text, even after the surrogate, comes first.
    ([MyDate(2000, 1, 1), "\ud800"], {"ensure_ascii": False}, UnicodeEncodeError, "utf-8"),
    ([MyDate(2000, 1, 1), ["\ud800", decimal.Decimal("Infinity"), "\udfff"]], {"ensure_ascii": False},
     ValueError, "Out of range float values are not JSON compliant: inf"),
    ([MyDate(2000, 1, 1), {"\ud800": Foo()}], {"ensure_ascii": False}, TypeError,
     "Object of type Foo is not JSON serializable"),
    (decimal.Decimal("sNaN"), {}, ValueError, "cannot convert signaling NaN to float"),
    (10**5000, {}, ValueError, "Exceeds the limit (4300 digits)"),
    (datetime.time(1, 2, tzinfo=datetime.timezone.utc), {}, ValueError, "JSON can't represent timezone-aware times."),
]


@pytest.mark.parametrize(
    "value, kwargs, exc, message", ERRORS, ids=[f"{row[2].__name__}-{i}" for i, row in enumerate(ERRORS)]
)
def test_errors(value, kwargs, exc, message):
    kwargs.setdefault("default", DRF_DEFAULT)
    with pytest.raises(exc) as info:
        to_json(value, **kwargs)
    assert str(info.value.args[0]).startswith(message)
    if exc is not JsonFallback:
        # DRF's path fails too, with the same class except for a non-tuple
        # item from items() (its messages are the json module's own, which
        # vary between Python versions).
        drf_exc = ValueError if message.endswith("instance of 'tuple'") else exc
        with pytest.raises(drf_exc):
            drf_bytes(value, **{k: v for k, v in kwargs.items() if k != "default"})


def test_default_reaches_subclasses_and_unknown_types():
    seen = []

    def default(obj):
        seen.append(type(obj).__name__)
        return DRF_DEFAULT(obj)

    values = [
        MyDate(2020, 1, 2),
        MyDateTime(2020, 1, 2, 3, 4, 5),
        MyDecimal("1.5"),
        MyUUID(int=7),
        datetime.time(1, 2, 3),
        datetime.timedelta(hours=1),
        frozenset({3}),
        b"bytes",
        datetime.date(2020, 1, 2),
        decimal.Decimal("2.5"),
    ]
    assert to_json(values, default=default) == drf_bytes(values)
    assert seen == ["MyDate", "MyDateTime", "MyDecimal", "MyUUID", "time", "timedelta", "frozenset", "bytes"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"ensure_ascii": 1}, "argument 'ensure_ascii': 'int' object is not an instance of 'bool'"),
        ({"compact": None}, "argument 'compact': 'None' is not an instance of 'bool'"),
        ({"allow_nan": "yes"}, "argument 'allow_nan': 'str' object is not an instance of 'bool'"),
        ({"indent": 2}, "to_json() got an unexpected keyword argument 'indent'"),
    ],
)
def test_argument_binding(kwargs, message):
    with pytest.raises(TypeError) as info:
        to_json([], **kwargs)
    assert str(info.value) == message


def test_signature_and_positional_rules():
    assert to_json(obj=[1]) == b"[1]"
    with pytest.raises(TypeError, match=r"to_json\(\) missing 1 required positional argument: 'obj'"):
        to_json()
    with pytest.raises(TypeError, match=r"takes 1 positional arguments but 2 were given"):
        to_json(1, True)


# --- nesting -----------------------------------------------------------------


def nested_lists(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def nested_dicts(levels):
    value = {}
    for _ in range(levels - 1):
        value = {"k": value}
    return value


@pytest.mark.parametrize("build", [nested_lists, nested_dicts])
def test_nesting_limit(build):
    assert to_json(build(513)) == drf_bytes(build(513))
    with pytest.raises(JsonFallback, match="^nesting too deep$"):
        to_json(build(514))


def test_deep_nesting_and_cycles_end_in_fallback():
    with pytest.raises(JsonFallback, match="nesting too deep"):
        to_json(nested_lists(100_000))
    cycle = []
    cycle.append(cycle)
    with pytest.raises(JsonFallback, match="nesting too deep"):
        to_json(cycle)
    with pytest.raises(ValueError, match="Circular reference detected"):
        drf_bytes(cycle)
    # A default that keeps returning new unknown objects: once Python code
    # has run the call no longer falls back (the fallback would run it
    # again); the interpreter's recursion limit ends it, as in json.dumps.
    with pytest.raises(RecursionError):
        to_json(Foo(), default=lambda o: Foo())
    with pytest.raises(RecursionError):
        json.dumps(Foo(), default=lambda o: Foo())


# --- Python code that changes what is being encoded ---------------------------


class Marker:
    pass


def grow(data):
    data["c"] = 2


def replace_key(data):
    del data["b"]
    data["z"] = 5


def replace_value(data):
    data["b"] = 2


def grow_past_resize(data):
    # The dict's storage is reallocated: the walk must read the new one.
    data.update(("k%d" % i, i) for i in range(1000))


def shrink_then_regrow(data):
    # Deleting and adding enough entries compacts the storage anew, so that
    # the positions already walked hold different entries.
    for key in list(data)[1:]:
        del data[key]
    data.update(("n%d" % i, i) for i in range(50))


@pytest.mark.parametrize("change, data", [
    (grow, lambda: {"a": Marker(), "b": 1}),
    (replace_key, lambda: {"a": Marker(), "b": 1}),
    (replace_value, lambda: {"a": Marker(), "b": 1}),
    (dict.clear, lambda: {"a": Marker(), "b": list(range(100))}),
    (grow_past_resize, lambda: {"a": Marker(), "b": 1}),
    (shrink_then_regrow, lambda: {"a": Marker(), **{"b%d" % i: i for i in range(20)}}),
    # The dict changed is an outer one, walked in place until then.
    (dict.clear, lambda: {"x": 1, "inner": {"m": Marker(), "n": 2}, "after": 3}),
])
def test_default_that_changes_a_dict_being_walked(change, data):
    # The json module of Python 3.11 writes each dict from the items it had
    # when reached, later ones walk it in place; the encoder does as the
    # running version's json module does.
    def run(encode):
        value = data()

        def default(obj):
            change(value)
            return 0
        return encode(value, default)

    expected = run(lambda v, d: json.dumps(v, default=d, separators=(",", ":")).encode())
    assert run(lambda v, d: to_json(v, default=d)) == expected


class Slotted:
    def __init__(self):
        self.first = 1
        self.second = "two"


def with_deletions(keys, deleted):
    data = {key: index for index, key in enumerate(keys)}
    for key in deleted:
        del data[key]
    return data


DICT_STORAGE = {
    "deleted-first": lambda: with_deletions("abcdef", "a"),
    "deleted-middle": lambda: with_deletions("abcdef", "cd"),
    "deleted-last": lambda: with_deletions("abcdef", "f"),
    "all-but-one-deleted": lambda: with_deletions("abcdef", "abcde"),
    "deleted-then-readded": lambda: {**with_deletions("abcdef", "b"), "b": "again"},
    "int-keys": lambda: {3: "c", 1: "a", 2: "b"},
    "mixed-keys": lambda: {"s": 1, 2: 2, None: 3, True: 4, 1.5: 5},
    "int-keys-deleted": lambda: with_deletions(range(10), [0, 5, 9]),
    "str-key-subclass": lambda: {MyStr("k"): 1, "j": 2},
    "two-byte-index": lambda: {"k%d" % i: i for i in range(300)},
    "four-byte-index": lambda: with_deletions(["k%d" % i for i in range(50_000)], ["k7", "k49999"]),
    "instance-dict": lambda: vars(Slotted()),
    "fromkeys": lambda: dict.fromkeys("xyz", 0),
    "copied-after-deletions": lambda: dict(with_deletions("abcdef", "ace")),
}


@pytest.mark.parametrize("build", DICT_STORAGE.values(), ids=DICT_STORAGE.keys())
@pytest.mark.parametrize("nested", [False, True])
def test_dicts_of_every_storage_kind(build, nested):
    # Exact dicts are read from their storage: str-key and general tables,
    # deleted entries, hash indexes of every width, an instance's split
    # table. Rows sharing the dict pass the key cache's threshold.
    data = build()
    value = [data] * 10 if nested else data
    for compact in (True, False):
        assert to_json(value, compact=compact) == drf_bytes(value, compact=compact)


def test_dict_walked_again_inside_its_own_walk_then_changed():
    # An inner call walks the same dict to its end; the change after it
    # must not reach the outer walk either.
    def run(encode):
        data = {"a": Marker(), "b": 1}
        inner = []

        def default(obj):
            if not inner:
                inner.append(encode(data, lambda o: 0))
                data["b"] = 2
            return 0
        return encode(data, default), inner

    expected = run(lambda v, d: json.dumps(v, default=d, separators=(",", ":")).encode())
    assert run(lambda v, d: to_json(v, default=d)) == expected
    # The inner call saw the dict before the change (what the outer one
    # writes of it after the change depends on the Python version's json).
    assert expected[1] == [b'{"a":0,"b":1}']


@pytest.mark.parametrize("cls", [list, MyList], ids=["list", "list-subclass"])
@pytest.mark.parametrize("mutate", ["clear", "append", "replace"])
def test_default_that_mutates_the_list_being_walked(mutate, cls):
    # Lists, and list subclasses that keep list's iteration, are read against
    # their current length, like the json module's own walk, so both sides
    # see the same items.
    def build():
        items = cls([1, Marker(), "tail", 3])

        def default(obj):
            if mutate == "clear":
                items.clear()
            elif mutate == "append":
                items.append("added")
            else:
                items[2] = "replaced"
            return None

        return items, default

    items, default = build()
    ours = outcome(to_json, items, default=default)
    items, default = build()
    theirs = outcome(lambda: drf_bytes_with(items, default))
    assert ours == theirs


def drf_bytes_with(obj, default):
    return json.dumps(obj, default=default, separators=(",", ":")).encode()


def test_items_that_mutate_the_dict():
    class Shrinking(dict):
        def items(self):
            for k, v in list(super().items()):
                self.clear()
                yield k, v

    assert to_json(Shrinking(a=1, b=2)) == b'{"a":1,"b":2}'


def test_empty_dict_subclass_never_calls_items():
    class Phantom(dict):
        def items(self):
            return [("x", 1)]

    assert to_json(Phantom()) == drf_bytes(Phantom()) == b"{}"
    assert to_json(Phantom(a=0)) == drf_bytes(Phantom(a=0)) == b'{"x":1}'


# --- generated values against DRF's path --------------------------------------

SPECIAL = (
    [chr(c) for c in range(0x20)]
    + ['"', "\\", "/", "\x7f", "\x80", "\xe9", "\xff", "\u0100", "\u07ff", "\u0800"]
    + ["\u2028", "\u2029", "\ud7ff", "\ue000", "\uffff", "\U00010000", "\U0001f600", "\U0010ffff"]
)
LONE_SURROGATES = ["\ud800", "\udbff", "\udc00", "\udfff"]

texts = st.text(st.one_of(st.characters(), st.sampled_from(SPECIAL)), max_size=40)
texts_with_surrogates = st.text(
    st.one_of(st.characters(), st.sampled_from(SPECIAL + LONE_SURROGATES)), max_size=20
)
ints = st.one_of(
    st.integers(-(2**63), 2**63 - 1),
    st.integers(-(2**200), 2**200),
    st.sampled_from([2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 0]),
    st.integers(-1000, 1000).map(MyInt),
)
floats = st.one_of(
    st.floats(),
    st.sampled_from([0.0, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e16, 1e15, 1e-4, 1e-5]),
    st.floats(allow_nan=False).map(MyFloat),
)
offsets = st.timedeltas(
    min_value=-datetime.timedelta(hours=23, minutes=59, seconds=59, microseconds=999999),
    max_value=datetime.timedelta(hours=23, minutes=59, seconds=59, microseconds=999999),
)
zones = st.one_of(
    st.none(),
    st.just(datetime.timezone.utc),
    st.just(ZeroZone()),
    offsets.map(datetime.timezone),
    st.sampled_from(["Europe/London", "America/St_Johns", "Asia/Kolkata", "Australia/Lord_Howe"]).map(
        zoneinfo.ZoneInfo
    ),
)
datetimes = st.datetimes(timezones=zones)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    texts,
    ints,
    floats,
    st.decimals(places=None),
    st.decimals(allow_nan=True, allow_infinity=True),
    datetimes,
    st.dates(),
    st.uuids(),
    st.dates().map(lambda d: MyDate(d.year, d.month, d.day)),
    st.uuids().map(lambda u: MyUUID(int=u.int)),
    st.decimals(allow_nan=False, allow_infinity=False).map(MyDecimal),
)
keys = st.one_of(texts, ints, floats, st.none(), st.booleans())


def containers(children):
    return st.one_of(
        st.lists(children, max_size=5),
        st.lists(children, max_size=5).map(tuple),
        st.lists(children, max_size=5).map(MyList),
        st.lists(children, max_size=5).map(MyTuple),
        st.dictionaries(keys, children, max_size=5),
        st.dictionaries(keys, children, max_size=5).map(MyDict),
    )


values = st.recursive(scalars, containers, max_leaves=30)


def compare(value, **kwargs):
    ours = outcome(to_json, value, default=DRF_DEFAULT, **kwargs)
    theirs = outcome(drf_bytes, value, **kwargs)
    if ours[0] == "ok":
        assert theirs == ours
    elif isinstance(ours[1], JsonFallback):
        assert str(ours[1]) in ("string with surrogates", "nesting too deep")
    else:
        assert theirs[0] == "error", (value, ours)
        assert type(ours[1]) is type(theirs[1]), (ours, theirs)


@settings(max_examples=400, suppress_health_check=[HealthCheck.too_slow])
@given(values, st.booleans(), st.booleans(), st.booleans())
def test_generated_values_match_drf(value, ensure_ascii, compact, allow_nan):
    compare(value, ensure_ascii=ensure_ascii, compact=compact, allow_nan=allow_nan)


# --- rows sharing their key objects ------------------------------------------
# The encoded text of exact str keys is remembered for the call, by key
# object. Rows repeat the same key objects; mixed in are equal keys that are
# other objects, str subclasses, keys too long to remember (27 to 31
# characters straddle the limit with either separator) and more distinct keys
# than can be remembered at once.


def key_variant(text, kind):
    if kind == "copy":
        return (text + "!")[:-1]  # equal text, another object when longer than one character
    if kind == "subclass":
        return MyStr(text)
    return text


row_values = st.one_of(st.none(), st.booleans(), texts, ints, st.floats(allow_nan=False), st.dates())
key_texts = st.one_of(texts, st.integers(27, 31).map(lambda n: "k" * n))


@settings(max_examples=300, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.lists(key_texts, min_size=1, max_size=12, unique=True),
    st.lists(
        st.lists(st.tuples(st.integers(0, 11), st.sampled_from(["same", "copy", "subclass"]), row_values), max_size=12),
        max_size=30,
    ),
    st.sampled_from([list, MyList]),
    st.booleans(),
    st.booleans(),
)
def test_rows_sharing_keys_match_drf(pool, rows, cls, ensure_ascii, compact):
    data = cls(
        {key_variant(pool[index % len(pool)], kind): value for index, kind, value in row} for row in rows
    )
    compare(data, ensure_ascii=ensure_ascii, compact=compact)


@pytest.mark.parametrize("distinct", [1, 2, 64, 129, 500])
@pytest.mark.parametrize("compact", [True, False])
def test_rows_cycling_through_many_keys(distinct, compact):
    names = [f"field_{i}" for i in range(distinct)]
    data = MyList({names[(row + i) % distinct]: row * i for i in range(11)} for row in range(300))
    assert to_json(data, compact=compact) == drf_bytes(data, compact=compact)


def test_fresh_keys_at_reused_addresses():
    # `default` returns a dict with a new key object for each item, freed once
    # written, so a later key could take the address of an earlier one: each
    # is still written as its own text.
    counter = iter(range(1000))

    def default(obj):
        return {f"key{next(counter):04}": 1}

    expected = b"[" + b",".join(b'{"key%04d":1}' % i for i in range(300)) + b"]"
    assert to_json([Foo()] * 300, default=default) == expected


@settings(max_examples=300)
@given(st.lists(texts_with_surrogates, max_size=4), st.booleans())
def test_strings_with_surrogates_fall_back(strings, ensure_ascii):
    ours = outcome(to_json, strings, ensure_ascii=ensure_ascii)
    has_surrogate = any("\ud800" <= ch <= "\udfff" for s in strings for ch in s)
    if has_surrogate:
        assert ours[0] == "error" and isinstance(ours[1], JsonFallback)
        assert str(ours[1]) == "string with surrogates"
    else:
        assert ours == ("ok", drf_bytes(strings, ensure_ascii=ensure_ascii))


@settings(max_examples=500)
@given(
    st.one_of(
        st.floats(allow_nan=False, allow_infinity=False),
        st.integers(),
        # Floats with few decimals, around the bounds of the short-decimal path.
        st.builds(lambda n, k: n / 10**k, st.integers(-(10**14), 10**14), st.integers(0, 9)),
        st.sampled_from([1e-4, 9.9999e-5, 1e9, 999999999.9999, 0.00015, 0.1 + 0.2, 5e-324]),
    )
)
def test_numbers_are_python_repr(number):
    assert to_json(number) == repr(number).encode()
    assert to_json(number) == drf_bytes(number)


# A non-ASCII string is written from its own storage, or from the UTF-8 copy
# the interpreter keeps on it once something has asked for one: both sources
# are tested.
_as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
_as_utf8.argtypes = [ctypes.py_object, ctypes.c_void_p]
_as_utf8.restype = ctypes.c_void_p


def with_utf8_copy(text):
    """`text`, with the interpreter's UTF-8 copy made (texts without lone
    surrogates only)."""
    _as_utf8(text, None)
    return text


def fresh(text):
    """An equal string that has no UTF-8 copy yet."""
    return (text + "\x00")[:-1]


SOURCES = {"own storage": fresh, "utf-8 copy": with_utf8_copy}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize(
    "base", ["a", "\u00e9", "\u0416", "\u07ff", "\u0800", "\u6771", "\uac00", "\u2013", "\U0001f600"])
@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_escapes_at_every_offset_of_long_strings(base, ensure_ascii, source):
    source = SOURCES[source]
    # Texts are scanned in blocks of 16 and 32 bytes, with two bytes of
    # look-ahead, and their last bytes separately: an escape must be found
    # wherever it falls relative to the blocks, and at the very end.
    # Blocks of 8 code units below U+0800, or of three-byte characters, are
    # written at once: a character of another width ends such a block.
    specials = ['"', "\\", "\n", "\x00", "\x1f", "\x7f", "\x80", " ", "\u07ff", "\u0800", "\u2028", "\u2029",
                "\u2027", "\u202a", "\u20ac", "\ue000", "\uffff", "\U0001f600"]
    for length in (1, 2, 3, 4, 7, 8, 15, 16, 17, 18, 31, 32, 33, 34, 35, 46, 47, 48, 49, 63, 64, 65, 130):
        strings = []
        for special in specials:
            for at in range(length):
                strings.append(source(base * at + special + base * (length - at)))
                strings.append(source(base * at + special))
        assert to_json(strings, ensure_ascii=ensure_ascii) == drf_bytes(strings, ensure_ascii=ensure_ascii)


# Characters of every storage width, and the ones that are escaped or that
# start like U+2028/U+2029 in UTF-8 (E2 80 xx).
ALPHABETS = {
    "latin-1": st.characters(max_codepoint=0xFF),
    "two-byte": st.characters(max_codepoint=0xFFFF, blacklist_categories=("Cs",)),
    "any": st.characters(blacklist_categories=("Cs",)),
}
ODD_CHARS = st.sampled_from(SPECIAL + ["\u2013", "\u2019", "\u201c", "\u202f", "\u20ac", "\xe2", "\x80", "\xa8"])


def block_texts(alphabet):
    """Texts made of ASCII runs of every length (so that the other characters
    fall anywhere relative to the blocks) and characters of `alphabet`."""
    piece = st.one_of(
        st.integers(0, 70).map(lambda n: "x" * n),
        alphabet,
        ODD_CHARS,
        st.text(alphabet, max_size=5),
    )
    return st.lists(piece, max_size=12).map("".join)


@settings(max_examples=300, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.sampled_from(sorted(ALPHABETS)).flatmap(lambda name: st.lists(block_texts(ALPHABETS[name]), max_size=4)),
    st.sampled_from(sorted(SOURCES)),
    st.booleans(),
)
def test_generated_texts_of_every_width_match_drf(strings, source, ensure_ascii):
    strings = [SOURCES[source](text) for text in strings]
    as_keys = {text: i for i, text in enumerate(strings)}
    for value in (strings, as_keys):
        assert to_json(value, ensure_ascii=ensure_ascii) == drf_bytes(value, ensure_ascii=ensure_ascii)


@settings(max_examples=300)
@given(
    block_texts(ALPHABETS["any"]),
    st.sampled_from(LONE_SURROGATES),
    st.data(),
    st.booleans(),
    st.booleans(),
)
def test_lone_surrogates_anywhere_fall_back(text, surrogate, data, ensure_ascii, as_key):
    at = data.draw(st.integers(0, len(text)))
    value = text[:at] + surrogate + text[at:]
    with pytest.raises(JsonFallback, match="^string with surrogates$"):
        to_json({value: 1} if as_key else [value], ensure_ascii=ensure_ascii)


@pytest.mark.parametrize("text", ["\u00e9" * 100, "\u0416" * 100, "\U0001f600" * 100, "caf\u00e9 \u2028"])
@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_strings_get_no_utf8_copy(text, ensure_ascii):
    # Encoding leaves no UTF-8 copy on the string (it would stay allocated as
    # long as the string lives); the copy, once made, shows in its size.
    text = fresh(text)
    size = sys.getsizeof(text)
    assert to_json([text], ensure_ascii=ensure_ascii) == drf_bytes([text], ensure_ascii=ensure_ascii)
    assert sys.getsizeof(text) == size
    assert sys.getsizeof(with_utf8_copy(text)) > size


# --- format texts --------------------------------------------------------------


def drf_datetime_text(value):
    text = value.isoformat()
    if text.endswith("+00:00"):
        text = text[:-6] + "Z"
    return text


@settings(max_examples=500)
@given(datetimes)
def test_datetime_text(value):
    assert to_json(value) == b'"' + drf_datetime_text(value).encode() + b'"'


@pytest.mark.parametrize(
    "value, text",
    [
        (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
        (datetime.datetime(2024, 1, 2, 3, 4, 5, 120), "2024-01-02T03:04:05.000120"),
        (datetime.datetime(2024, 1, 2, 3, 4, 5, 1), "2024-01-02T03:04:05.000001"),
        (datetime.datetime(5, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc), "0005-01-02T03:04:05Z"),
        (
            datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))),
            "2024-01-02T03:04:05+05:30",
        ),
        (
            datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(-datetime.timedelta(hours=3, minutes=30))),
            "2024-01-02T03:04:05-03:30",
        ),
        (
            datetime.datetime(
                2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30, seconds=15))
            ),
            "2024-01-02T03:04:05+05:30:15",
        ),
        (
            datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(-datetime.timedelta(microseconds=1))),
            "2024-01-02T00:00:00-00:00:00.000001",
        ),
        (datetime.datetime(2024, 7, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/London")), "2024-07-01T12:00:00+01:00"),
        (datetime.datetime(2024, 1, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/London")), "2024-01-01T12:00:00Z"),
        (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999"),
    ],
)
def test_datetime_text_examples(value, text):
    assert drf_datetime_text(value) == text
    assert to_json(value) == b'"' + text.encode() + b'"'


@settings(max_examples=300)
@given(st.dates())
def test_date_text(value):
    assert to_json(value) == b'"' + value.isoformat().encode() + b'"'


@settings(max_examples=300)
@given(st.uuids(), st.booleans())
def test_uuid_text(value, as_key_value):
    data = {str(value): value} if as_key_value else value
    assert to_json(data) == drf_bytes(data)
    assert str(value).encode() in to_json(value)


class BrokenZone(datetime.tzinfo):
    def utcoffset(self, dt):
        raise LookupError("no offset")


class WeirdUUID(uuid.UUID):
    pass


def uuid_with_int(number):
    value = uuid.UUID(int=0)
    object.__setattr__(value, "int", number)
    return value


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (datetime.datetime(2024, 1, 1, tzinfo=BrokenZone()), LookupError, "no offset"),
        (uuid_with_int(-1), OverflowError, None),
        (uuid_with_int(2**128), OverflowError, None),
        (uuid_with_int("x"), TypeError, None),
    ],
)
def test_format_errors_propagate(value, exc, message):
    with pytest.raises(exc, match=message):
        to_json(value)


# --- memory ----------------------------------------------------------------------


def failing(fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except Exception:  # noqa: BLE001
            pass

    return call


LEAK_CASES = [
    pytest.param(lambda: to_json({"a": [1, 2.5, "é", None, 2**80, datetime.datetime.now()]}), id="success"),
    pytest.param(lambda: to_json([decimal.Decimal("1.5"), uuid.uuid4(), MyDict(a=MyList([1]))]), id="python-paths"),
    pytest.param(failing(to_json, {"a": ["x", "\ud800"]}), id="surrogates"),
    pytest.param(failing(to_json, [MyDate(2000, 1, 1), "\ud800", "\udfff"], ensure_ascii=False,
                         default=DRF_DEFAULT), id="surrogates-after-python-code"),
    pytest.param(failing(to_json, nested_lists(600)), id="too-deep"),
    pytest.param(failing(to_json, {"a": [Foo()]}), id="unknown"),
    pytest.param(failing(to_json, {"a": [1.0, math.nan]}), id="nan"),
    pytest.param(failing(to_json, BadItems([(1, 2, 3)])), id="bad-items"),
    pytest.param(failing(to_json, {"k": Foo()}, default=lambda o: 1 / 0), id="default-raises"),
]


@pytest.mark.parametrize("call", LEAK_CASES)
def test_no_leaks(call):
    assert_no_leak(call)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator holds freed memory"
)
@pytest.mark.parametrize("tail", ["fine", "\ud800", Foo()], ids=["success", "fallback", "type-error"])
def test_output_buffer_is_released(tail):
    # The output buffer lives outside Python's allocator; a call that fails
    # after it has grown must release it like a successful one (a leak would
    # keep 200 kB per call).
    data = ["x" * 1000] * 200 + [tail]
    call = failing(to_json, data)
    for _ in range(20):
        call()
    before = resident_bytes()
    for _ in range(100):
        call()
    assert resident_bytes() - before < 8 * 1024 * 1024


def test_references_of_inputs_are_kept_balanced():
    key, value = "a-key-" + str(id(object())), object()
    data = {key: [value]}
    before = (sys.getrefcount(key), sys.getrefcount(value), sys.getrefcount(data))
    for _ in range(100):
        to_json(data, default=lambda o: None)
        with pytest.raises(TypeError):
            to_json(data)
    assert (sys.getrefcount(key), sys.getrefcount(value), sys.getrefcount(data)) == before


@pytest.mark.parametrize(
    "size", [2, 4096, 4097, 65_000, 100_000, 131_073, 200_000, 300_000, 400_000, 1_500_000]
)
def test_outputs_of_every_size_are_ordinary_bytes(size):
    # The text is written into the result object itself, which is cut to
    # size or, when large, keeps unused room: either way it must be a plain
    # bytes object of the text, with its terminating NUL.
    data = ["x\u00e9\n" * 300] * (size // 911) + ["y" * (size % 911)]
    expected = drf_bytes(data, ensure_ascii=False)
    out = to_json(data, ensure_ascii=False)
    assert out == expected
    assert len(out) == len(expected) and hash(out) == hash(expected)
    assert ctypes.c_char_p(out).value == out


def test_large_output_grows_the_buffer():
    data = [{"name": "x" * 1000, "values": list(range(100))} for _ in range(200)]
    assert to_json(data) == drf_bytes(data)
