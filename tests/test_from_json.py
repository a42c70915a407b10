"""from_json against jiter (the parser it drives) and json.loads (the function
it replaces): results, error texts and their line/column positions."""

import json
import math
import re
import sys

import jiter
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _json_helpers import CORPUS, assert_no_leak, corpus_files, same
from vellorin_core._vellorin_core import from_json

def jiter_parse(data, allow_nan=False):
    """jiter called directly with the settings from_json uses."""
    return jiter.from_json(
        data,
        allow_inf_nan=allow_nan,
        cache_mode="keys",
        partial_mode=False,
        catch_duplicate_keys=False,
        float_mode="float",
    )


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the outcome itself is compared
        return ("error", type(exc), str(exc))


def line_column(data, offset):
    """Line and column of a byte offset, counted in bytes."""
    line, start = 1, 0
    for i, byte in enumerate(data):
        if byte == 0x0A:
            line, start = line + 1, i + 1
        if i == offset:
            return line, offset + 1 - start
    return line, max(len(data) - start, 0)


# --- the documented cases ------------------------------------------------------

EXAMPLES = [
    (b"", {}, ValueError, "EOF while parsing a value at line 1 column 0"),
    (b"  ", {}, ValueError, "EOF while parsing a value at line 1 column 2"),
    (b" \n ", {}, ValueError, "EOF while parsing a value at line 2 column 1"),
    (b"1 2", {}, ValueError, "trailing characters at line 1 column 3"),
    (b"[1] x", {}, ValueError, "trailing characters at line 1 column 5"),
    (b"[1]\n\n  x", {}, ValueError, "trailing characters at line 3 column 3"),
    (b"[1,\n", {}, ValueError, "EOF while parsing a value at line 2 column 0"),
    (b"[1,]", {}, ValueError, "trailing comma at line 1 column 4"),
    (b'{"a" 1}', {}, ValueError, "expected `:` at line 1 column 6"),
    (b"[1 2]", {}, ValueError, "expected `,` or `]` at line 1 column 4"),
    (b'{"a":1 "b"}', {}, ValueError, "expected `,` or `}` at line 1 column 8"),
    (b"{1:2}", {}, ValueError, "key must be a string at line 1 column 2"),
    (b'"\\x"', {}, ValueError, "invalid escape at line 1 column 3"),
    (b'"\x01"', {}, ValueError, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"),
    (b'"\\ud800"', {}, ValueError, "unexpected end of hex escape at line 1 column 8"),
    (b'"\\udc00"', {}, ValueError, "lone leading surrogate in hex escape at line 1 column 7"),
    (b"01", {}, ValueError, "invalid number at line 1 column 2"),
    (b"tru", {}, ValueError, "EOF while parsing a value at line 1 column 3"),
    (b"nul!", {}, ValueError, "expected ident at line 1 column 4"),
    (b"\xef\xbb\xbf[]", {}, ValueError, "expected value at line 1 column 1"),
    (b"1" * 4301, {}, ValueError, "number out of range at line 1 column 4301"),
    (b"NaN", {}, ValueError, "expected value at line 1 column 1"),
    (b"[Infinity]", {}, ValueError, "expected value at line 1 column 2"),
    (b"NaN", {"allow_nan": True}, None, math.nan),
    (b"[Infinity, -Infinity]", {"allow_nan": True}, None, [math.inf, -math.inf]),
    (b'{"a": 1, "a": 2}', {}, None, {"a": 2}),
    (b"12345678901234567890123", {}, None, 12345678901234567890123),
    (b"1.5e3", {}, None, 1500.0),
    (b"-0", {}, None, 0),
    (b"-0.0", {}, None, -0.0),
    (b"1e400", {}, None, math.inf),
    (b' \t\r\n{"k": [true, false, null, "\\u00e9\\ud83d\\ude00"]} \n', {}, None, {"k": [True, False, None, "\u00e9\U0001f600"]}),
]


@pytest.mark.parametrize("data, kwargs, exc, expected", EXAMPLES, ids=[str(i) for i in range(len(EXAMPLES))])
def test_examples(data, kwargs, exc, expected):
    if exc is None:
        assert same(from_json(data, **kwargs), expected)
    else:
        with pytest.raises(exc) as info:
            from_json(data, **kwargs)
        assert str(info.value) == expected
    # jiter itself agrees.
    assert same(outcome(from_json, data, **kwargs), outcome(jiter_parse, data, **kwargs))


def test_errors_are_placed_where_the_installed_jiter_places_them():
    # Invalid UTF-8 inside a string: up to jiter 0.17 the column is the byte
    # after the bad one, from 0.18 the bad byte itself. from_json passes on
    # whatever the installed jiter reports.
    version = tuple(int(part) for part in jiter.__version__.split(".")[:2])
    column = 3 if version < (0, 18) else 2
    with pytest.raises(ValueError) as info:
        from_json(b'"\xff"')
    assert str(info.value) == f"invalid unicode code point at line 1 column {column}"


class MyBytes(bytes):
    pass


class MyStr(str):
    pass


class MyByteArray(bytearray):
    pass


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"[1]", [1]),
        (MyBytes(b"[1]"), [1]),
        ("[1]", [1]),
        (MyStr('["\u00e9"]'), ["\u00e9"]),
        (bytearray(b"[1]"), [1]),
        (MyByteArray(b"[1]"), [1]),
        (memoryview(b"[1]"), TypeError("from_json() expects bytes, bytearray or str")),
        (1, TypeError("from_json() expects bytes, bytearray or str")),
        (None, TypeError("from_json() expects bytes, bytearray or str")),
        ('"\ud800"', UnicodeEncodeError),
    ],
)
def test_input_types(data, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            from_json(data)
    elif isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            from_json(data)
        assert str(info.value) == str(expected)
    else:
        assert from_json(data) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: from_json(b"1", allow_nan=1), "argument 'allow_nan': 'int' object is not an instance of 'bool'"),
        (lambda: from_json(), "from_json() missing 1 required positional argument: 'data'"),
        (lambda: from_json(b"1", True), "from_json() takes 1 positional arguments but 2 were given"),
        (lambda: from_json(b"1", strict=True), "from_json() got an unexpected keyword argument 'strict'"),
    ],
)
def test_argument_binding(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_bytearray_is_copied_before_parsing():
    data = bytearray(b'{"key": [1, 2, 3]}')
    assert from_json(data) == {"key": [1, 2, 3]}
    data[:] = b"garbage"
    assert from_json(bytearray(b"[]")) == []


# --- nesting -------------------------------------------------------------------


@pytest.mark.parametrize("open_, close", [(b"[", b"]"), (b'{"k":', b"}")])
def test_recursion_limit(open_, close):
    assert from_json(open_ * 200 + b"1" + close * 200) is not None
    with pytest.raises(ValueError, match="^recursion limit exceeded at line 1 column "):
        from_json(open_ * 201 + b"1" + close * 201)


def test_deep_nesting_is_an_error_not_a_crash():
    with pytest.raises(ValueError, match="^recursion limit exceeded"):
        from_json(b"[" * 100_000 + b"]" * 100_000)
    with pytest.raises(ValueError, match="^recursion limit exceeded"):
        from_json(b'{"a":' * 100_000)


# --- positions -----------------------------------------------------------------

json_values = st.recursive(
    st.one_of(
        st.none(),
        st.booleans(),
        st.integers(),
        st.floats(allow_nan=False, allow_infinity=False),
        st.text(),
    ),
    lambda children: st.one_of(st.lists(children, max_size=4), st.dictionaries(st.text(max_size=8), children, max_size=4)),
    max_leaves=20,
)
whitespace = st.text(st.sampled_from(" \t\r\n"), max_size=6).map(str.encode)


def dump(value, ensure_ascii, indent):
    return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent).encode()


@settings(max_examples=300)
@given(json_values, whitespace, whitespace, st.sampled_from([b"x", b",", b"[", b"}", b"\xff"]), st.booleans())
def test_trailing_characters_position(value, before, between, junk, ensure_ascii):
    data = before + dump(value, ensure_ascii, None) + between + junk
    offset = len(data) - len(junk)
    line, column = line_column(data, offset)
    with pytest.raises(ValueError) as info:
        from_json(data)
    assert str(info.value) == f"trailing characters at line {line} column {column}"


@settings(max_examples=300)
@given(whitespace)
def test_whitespace_only_position(data):
    line, column = line_column(data, len(data))
    with pytest.raises(ValueError) as info:
        from_json(data)
    assert str(info.value) == f"EOF while parsing a value at line {line} column {column}"


@settings(max_examples=300)
@given(json_values.filter(lambda v: isinstance(v, (list, dict)) and v), st.data())
def test_truncated_documents_end_of_input(value, data):
    text = dump(value, False, data.draw(st.sampled_from([None, 2])))
    cut = data.draw(st.integers(1, len(text) - 1))
    prefix = text[:cut]
    try:
        json.loads(prefix)
    except ValueError:
        pass
    else:
        return  # a prefix that is itself a document (e.g. "[1" of "[12]" is not)
    with pytest.raises(ValueError) as info:
        from_json(prefix)
    message = str(info.value)
    match = re.fullmatch(r"(.+) at line (\d+) column (\d+)", message)
    assert match, message
    if match.group(1).startswith("EOF while parsing"):
        assert (int(match.group(2)), int(match.group(3))) == line_column(prefix, len(prefix))


# --- generated documents against json.loads and jiter -------------------------


@settings(max_examples=400)
@given(json_values, st.booleans(), st.sampled_from([None, 0, 2]), whitespace, whitespace)
def test_generated_documents_match_json_loads(value, ensure_ascii, indent, before, after):
    data = before + dump(value, ensure_ascii, indent) + after
    result = from_json(data)
    assert same(result, json.loads(data))
    assert same(from_json(data.decode()), result)
    assert same(from_json(bytearray(data)), result)


def strict_constant(text):
    raise ValueError(text)


def mutate(data, position, replacement):
    position %= len(data) + 1
    return data[:position] + replacement + data[position + 1 :]


malformed = st.one_of(
    st.binary(max_size=30),
    st.builds(
        mutate,
        json_values.map(lambda v: json.dumps(v, ensure_ascii=False).encode()),
        st.integers(0, 200),
        st.sampled_from(
            [b"", b",", b"]", b"}", b":", b'"', b"\\", b"\\u", b"\\ud800", b"\x00", b"\xff", b"\xed\xa0\x80", b"-", b"e", b"NaN", b"Infinity", b"-Infinity", b"1e999", b"0"]
        ),
    ),
)


@settings(max_examples=1000)
@given(malformed, st.booleans())
def test_malformed_inputs_match_jiter_and_json(data, allow_nan):
    ours = outcome(from_json, data, allow_nan=allow_nan)
    assert ours[:1] == ("ok",) or ours[1] is ValueError
    assert same(ours, outcome(jiter_parse, data, allow_nan=allow_nan))
    if ours[0] == "ok":
        # Whatever jiter accepts, the json module accepts with the same result.
        constant = None if allow_nan else strict_constant
        assert same(ours[1], json.loads(data.decode("utf-8"), parse_constant=constant))


@settings(max_examples=300)
@given(st.text(st.sampled_from("0123456789-+.eE"), min_size=1, max_size=30))
def test_numbers_match_json_loads(text):
    ours = outcome(from_json, text)
    theirs = outcome(json.loads, text)
    if ours[0] == "ok":
        assert theirs[0] == "ok" and same(ours[1], theirs[1])
    else:
        assert ours[1] is ValueError


@settings(max_examples=500)
@given(st.floats(allow_nan=False, allow_infinity=False), st.sampled_from(["{!r}", "{:.17e}", "{:.3g}", "{:.25f}"]))
def test_float_texts_read_back_like_python(x, form):
    text = form.format(x)
    assert same(from_json(text), json.loads(text))


# --- conformance corpus --------------------------------------------------------


@pytest.mark.skipif(not CORPUS.is_dir(), reason="JSON conformance corpus not available")
@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus(path):
    data = path.read_bytes()
    ours = outcome(from_json, data)
    assert same(ours, outcome(jiter_parse, data))
    if path.name.startswith("y_"):
        assert ours[0] == "ok"
    elif path.name.startswith("n_"):
        assert ours[0] == "error" and ours[1] is ValueError
    if ours[0] == "ok":
        assert same(ours[1], json.loads(data.decode("utf-8")))
    else:
        assert ours[1] is ValueError
        assert re.fullmatch(r".+ at line \d+ column \d+", ours[2]), ours[2]


# --- memory ----------------------------------------------------------------------


def failing(*args, **kwargs):
    def call():
        try:
            from_json(*args, **kwargs)
        except (ValueError, TypeError):
            pass

    return call


DOC = json.dumps([{"id": i, "name": f"n\u00e9{i}", "tags": ["a", "b"], "score": i / 7} for i in range(50)])


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: from_json(DOC.encode()), id="bytes"),
        pytest.param(lambda: from_json(DOC), id="str"),
        pytest.param(lambda: from_json(bytearray(DOC.encode())), id="bytearray"),
        pytest.param(failing(DOC.encode()[:-5]), id="truncated"),
        pytest.param(failing(b"[" * 300), id="too-deep"),
        pytest.param(failing(memoryview(b"[]")), id="bad-type"),
        pytest.param(failing(b"[1]", allow_nan=None), id="bad-argument"),
    ],
)
def test_no_leaks(call):
    assert_no_leak(call)


def test_input_references_are_balanced():
    data = b'{"a": [1, 2]}'
    before = sys.getrefcount(data)
    for _ in range(100):
        from_json(data)
        with pytest.raises(ValueError):
            from_json(data + b"x")
    assert sys.getrefcount(data) == before
