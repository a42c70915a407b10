"""The renderer and parser against DRF's own: the same bytes and data, or the
same exception with the same message."""

import datetime
import decimal
import io
import json
import math
import uuid

import pytest
from django.utils.translation import gettext_lazy
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from rest_framework import parsers as drf_parsers
from rest_framework import renderers as drf_renderers
from rest_framework.exceptions import ParseError
from rest_framework.utils.encoders import JSONEncoder as DRFEncoder
from rest_framework.utils.serializer_helpers import ReturnDict, ReturnList

from vellorin_core.parsers import JSONParser
from vellorin_core.renderers import JSONRenderer
from _json_helpers import CORPUS, corpus_files, same

def outcome(fn, *args, **kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except RecursionError as exc:
        # Its text names the container being decoded or encoded when the
        # interpreter's limit hit, which depends on how deep the caller's own
        # stack already was.
        return ("error", type(exc))
    except Exception as exc:  # noqa: BLE001 - the outcome itself is compared
        return ("error", type(exc), str(exc))


def renderer_pair(**attrs):
    """Our renderer and DRF's, with the same class attributes."""
    return (
        type("Ours", (JSONRenderer,), attrs)(),
        type("Theirs", (drf_renderers.JSONRenderer,), attrs)(),
    )


SETTINGS = [
    {},
    {"ensure_ascii": True},
    {"compact": False},
    {"strict": False},
    {"ensure_ascii": True, "compact": False, "strict": False},
]


def test_class_attributes_are_drfs():
    for attr in ("media_type", "format", "charset", "ensure_ascii", "compact", "strict", "encoder_class", "render_style"):
        assert getattr(JSONRenderer, attr) == getattr(drf_renderers.JSONRenderer, attr)
    for attr in ("media_type", "renderer_class", "strict"):
        assert getattr(JSONParser, attr) == getattr(drf_parsers.JSONParser, attr)
    assert issubclass(JSONRenderer, drf_renderers.JSONRenderer)
    assert issubclass(JSONParser, drf_parsers.JSONParser)


# --- renderer -----------------------------------------------------------------


class Foo:
    pass


def gen():
    yield from (1, "two", 3.0)


def nested(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def cycle():
    value = {}
    value["self"] = value
    return value


RENDER_CASES = [
    None,
    ReturnList([{"id": 1, "name": "a"}, {"id": 2, "name": "\u00e9"}], serializer=None),
    ReturnDict([("id", 1), ("tags", ["x"])], serializer=None),
    {"a": [1, 2.5, None, True, "\u00e9\u2028\u2029\x7f"]},
    [datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc), datetime.date(2024, 1, 2), datetime.time(1, 2)],
    [decimal.Decimal("1.10"), uuid.UUID(int=5), datetime.timedelta(seconds=90)],
    {"lazy": gettext_lazy("hello"), "bytes": b"raw", "set": frozenset([1])},
    [math.nan, math.inf],
    ["lone \ud800 surrogate"],
    {"\udfff": 1},
    {(1, 2): 3},
    [Foo()],
    [datetime.time(1, 2, tzinfo=datetime.timezone.utc)],
    [b"\xff"],
    nested(513),
    nested(514),
    nested(100_000),
    cycle(),
    10**5000,
]


@pytest.mark.parametrize("attrs", SETTINGS, ids=str)
@pytest.mark.parametrize("data", RENDER_CASES, ids=[str(i) for i in range(len(RENDER_CASES))])
def test_render_matches_drf(attrs, data):
    ours, theirs = renderer_pair(**attrs)
    assert same(outcome(ours.render, data), outcome(theirs.render, data))


@pytest.mark.parametrize(
    "media_type, context",
    [
        ("application/json; indent=4", None),
        ("application/json; indent=0", None),
        ("application/json; indent=x", {"indent": 2}),
        (None, {"indent": 3}),
        ("application/json", {}),
    ],
)
def test_indent_is_drfs(media_type, context):
    data = {"a": [1, {"b": None}], "c": "\u2028"}
    ours, theirs = renderer_pair()
    assert ours.render(data, media_type, context) == theirs.render(data, media_type, context)


def test_default_with_side_effects_runs_once_per_object():
    # The native attempt consumes the generator, then gives up at the lone
    # surrogate; DRF's encoder must still see the generator's items.
    def data():
        return {
            "when": datetime.datetime(2024, 1, 2),
            "items": gen(),
            "price": decimal.Decimal("1.5"),
            "text": "x\ud800",
            "more": gen(),
        }

    ours, theirs = renderer_pair(ensure_ascii=True)
    expected = theirs.render(data())
    assert b'"items":[1,"two",3.0]' in expected
    assert ours.render(data()) == expected


class Marker:
    pass


class OneShot(list):
    """A list subclass whose own iteration can be walked once."""

    def __init__(self, items):
        super().__init__()
        self.items = iter(items)

    def __iter__(self):
        return self.items


def mutating_encoder(change):
    class Encoder(DRFEncoder):
        def default(self, obj):
            if isinstance(obj, Marker):
                change(obj.target)
                return "D"
            return super().default(obj)
    return Encoder


def marked(**rest):
    data = {"a": Marker()}
    data["a"].target = data
    data.update(rest)
    return data


@pytest.mark.parametrize("change, data", [
    (lambda d: d.__setitem__("zz", 2), lambda: marked(b=1)),
    (lambda d: d.pop("b"), lambda: marked(b=1)),
    (lambda d: d.clear(), lambda: marked(b=1, c=[1, 2])),
    (lambda d: d.__setitem__("b", "changed"), lambda: marked(b=1)),
    (lambda d: d["b"].append(3), lambda: marked(b=[1, 2])),
    # The outer dict changes while an inner one is written.
    (lambda d: d["outer"].pop("y"), lambda: (lambda o: (o.update(inner=marked(), y=1),
                                                       o["inner"].update(outer=None),
                                                       o["inner"].__setitem__("outer", o), o)[-1])({})),
])
@pytest.mark.parametrize("attrs", SETTINGS[:2])
def test_default_that_changes_the_data_being_rendered(change, data, attrs):
    ours, theirs = renderer_pair(encoder_class=mutating_encoder(change), **attrs)
    expected = outcome(theirs.render, data())
    assert outcome(ours.render, data()) == expected


@pytest.mark.parametrize("after", [nested(600), "x\ud800", {"k\udc00": 1}])
@pytest.mark.parametrize("attrs", SETTINGS[:2])
def test_one_shot_iterable_before_a_fallback(after, attrs):
    ours, theirs = renderer_pair(**attrs)
    expected = outcome(theirs.render, [OneShot([1, 2, 3]), after])
    got = outcome(ours.render, [OneShot([1, 2, 3]), after])
    if expected[0] == "ok":
        assert expected[1].startswith(b"[[1,2,3],")
        assert got == expected
    else:
        assert got[:2] == expected[:2]


def test_custom_encoder_default_is_used():
    class Encoder(DRFEncoder):
        def default(self, obj):
            if isinstance(obj, Foo):
                return {"foo": self.ensure_ascii}
            return super().default(obj)

    ours, theirs = renderer_pair(encoder_class=Encoder, ensure_ascii=True)
    data = [Foo(), decimal.Decimal("2.50")]
    assert ours.render(data) == theirs.render(data) == b'[{"foo":true},2.5]'


def test_encoder_with_its_own_encode_is_left_to_drf():
    class Sorting(DRFEncoder):
        def __init__(self, **kwargs):
            kwargs["sort_keys"] = True
            super().__init__(**kwargs)

    class Shouting(DRFEncoder):
        def encode(self, o):
            return super().encode(o).upper()

    for encoder in (Sorting, Shouting):
        ours, theirs = renderer_pair(encoder_class=encoder)
        data = {"b": "x", "a": "y"}
        assert ours.render(data) == theirs.render(data) != b'{"b":"x","a":"y"}'


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.text(st.one_of(st.characters(), st.sampled_from(["\x00", '"', "\\", "\x7f", "\u2028", "\u2029", "\ud800"]))),
    st.integers(),
    st.floats(),
    st.decimals(),
    st.datetimes(timezones=st.one_of(st.none(), st.timezones())),
    st.dates(),
    st.uuids(),
    st.timedeltas(),
)
render_values = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        st.dictionaries(st.one_of(st.text(), st.integers(), st.floats(), st.none(), st.booleans()), children, max_size=4),
    ),
    max_leaves=25,
)


@settings(max_examples=300, suppress_health_check=[HealthCheck.too_slow])
@given(render_values, st.sampled_from(SETTINGS))
def test_generated_render_matches_drf(data, attrs):
    ours, theirs = renderer_pair(**attrs)
    assert same(outcome(ours.render, data), outcome(theirs.render, data))


# --- parser -------------------------------------------------------------------


def parser_pair(**attrs):
    return (
        type("Ours", (JSONParser,), attrs)(),
        type("Theirs", (drf_parsers.JSONParser,), attrs)(),
    )


def parse_outcome(parser, body, context=None):
    return outcome(parser.parse, io.BytesIO(body), "application/json", context)


PARSE_CASES = [
    b'{"a": [1, 2.5, null, true, "\\u00e9"]}',
    b"",
    b"   ",
    b"[1] x",
    b"NaN",
    b"[Infinity, -Infinity]",
    b'"\\ud800"',
    b'{"\\udfff": "\\ud83d\\ude00"}',
    b"\xef\xbb\xbf[1]",
    b'["\xff"]',
    b'"\xed\xa0\x80"',
    b"1" * 4301,
    b"1e400",
    b"[" * 300 + b"]" * 300,
    b'{"a":' * 300 + b"1" + b"}" * 300,
    b"[" * 100_000 + b"]" * 100_000,
    b'{"a": 1, "a": 2}',
]


@pytest.mark.parametrize("attrs", [{}, {"strict": False}], ids=str)
@pytest.mark.parametrize("body", PARSE_CASES, ids=[str(i) for i in range(len(PARSE_CASES))])
def test_parse_matches_drf(attrs, body):
    ours, theirs = parser_pair(**attrs)
    assert same(parse_outcome(ours, body), parse_outcome(theirs, body))


@pytest.mark.parametrize(
    "context, body",
    [
        ({"encoding": "latin-1"}, '{"caf\u00e9": 1}'.encode("latin-1")),
        ({"encoding": "utf-16"}, '{"a": 1}'.encode("utf-16")),
        ({"encoding": "UTF8"}, '{"caf\u00e9": 1}'.encode()),
        ({"encoding": "bz2_codec"}, b"{}"),
        ({"encoding": "no-such-charset"}, b"{}"),
    ],
)
def test_parse_encodings_match_drf(context, body):
    ours, theirs = parser_pair()
    assert same(parse_outcome(ours, body, context), parse_outcome(theirs, body, context))


class ClosedStream:
    def read(self, *args):
        raise ValueError("I/O operation on closed file.")


class TextStream:
    def read(self, *args):
        return '{"a": 1}'


@pytest.mark.parametrize("stream", [ClosedStream, TextStream])
def test_odd_streams_match_drf(stream):
    ours, theirs = parser_pair()
    assert same(outcome(ours.parse, stream()), outcome(theirs.parse, stream()))


def document(value):
    """JSON text of a generated value (lone surrogates kept as raw bytes), or
    the text of the error that stopped it."""
    try:
        text = json.dumps(value, cls=DRFEncoder, ensure_ascii=False, allow_nan=True)
    except Exception as exc:  # noqa: BLE001
        text = str(exc)
    return text.encode("utf-8", "surrogatepass")


parse_documents = st.one_of(render_values.map(document), st.binary(max_size=30))


@settings(max_examples=400, suppress_health_check=[HealthCheck.too_slow])
@given(parse_documents, st.booleans())
def test_generated_parse_matches_drf(body, strict):
    ours, theirs = parser_pair(strict=strict)
    assert same(parse_outcome(ours, body), parse_outcome(theirs, body))


@pytest.mark.skipif(not CORPUS.is_dir(), reason="JSON conformance corpus not available")
@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus_parse_and_render_match_drf(path):
    body = path.read_bytes()
    for strict in (True, False):
        ours, theirs = parser_pair(strict=strict)
        parsed = parse_outcome(ours, body)
        assert same(parsed, parse_outcome(theirs, body))
    if parsed[0] == "ok":
        for attrs in SETTINGS:
            ours_r, theirs_r = renderer_pair(**attrs)
            assert same(outcome(ours_r.render, parsed[1]), outcome(theirs_r.render, parsed[1]))


def test_parse_error_is_parse_error():
    ours, _ = parser_pair()
    with pytest.raises(ParseError) as info:
        ours.parse(io.BytesIO(b"{"))
    assert str(info.value.detail).startswith("JSON parse error - ")
