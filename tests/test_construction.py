"""Building a CompiledSerializer from field specifications: every error, what
is kept (and not kept) afterwards, introspection, and garbage collection."""

import gc
import sys
import weakref

import pytest

from vellorin_core import CompiledSerializer


class Field:
    """Stands in for a DRF field object: construction only stores it."""


class PkModel:
    pass


class Model:
    pass


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("bool")


class BadIndex:
    def __index__(self):
        raise ZeroDivisionError("index")


class BadKey(str):
    """A key equal in hash to the key "name", whose comparison raises."""

    def __hash__(self):
        return hash("name")

    def __eq__(self, other):
        raise ZeroDivisionError("eq")


NESTED = CompiledSerializer([], [])


def read(**spec):
    spec.setdefault("name", "a")
    spec.setdefault("field", Field())
    spec.setdefault("repr", {"type": "str"})
    return spec


def write(**spec):
    spec.setdefault("name", "a")
    spec.setdefault("field", Field())
    spec.setdefault("source_attrs", ["a"])
    spec.setdefault("val", {"type": "char"})
    return spec


def without(spec, key):
    del spec[key]
    return spec


def step(**spec):
    spec.setdefault("kind", "forward")
    spec.setdefault("cache_name", "author")
    spec.setdefault("name", "author")
    spec.setdefault("model", Model)
    return spec


def get(**spec):
    return read(get=spec)


def repr_(**spec):
    return read(repr=spec)


def val(**spec):
    return write(val=spec)


T, K, V, O = TypeError, KeyError, ValueError, OverflowError
CAST = "'{}' object is not an instance of '{}'"

# (read_fields, write_fields, exception class, message or regex)
ERRORS = [
    # The argument lists themselves, checked before any element is parsed.
    (None, [], T, "argument 'read_fields': 'None' is not an instance of 'list'"),
    ((), [], T, "argument 'read_fields': 'tuple' object is not an instance of 'list'"),
    ([], None, T, "argument 'write_fields': 'None' is not an instance of 'list'"),
    ([], (), T, "argument 'write_fields': 'tuple' object is not an instance of 'list'"),
    ([5], None, T, "argument 'write_fields': 'None' is not an instance of 'list'"),
    ([5], [5], T, CAST.format("int", "dict")),
    # Outer keys of a read field.
    ([[]], [], T, CAST.format("list", "dict")),
    ([without(read(), "name")], [], K, "schema is missing 'name'"),
    ([read(name=1)], [], T, CAST.format("int", "str")),
    ([read(name=None)], [], T, "'None' is not an instance of 'str'"),
    ([read(name="\ud800")], [], UnicodeEncodeError, None),
    ([without(read(), "field")], [], K, "schema is missing 'field'"),
    ([without(read(), "repr")], [], K, "schema is missing 'repr'"),
    ([read(repr=None)], [], T, "'None' is not an instance of 'dict'"),
    ([read(repr=[])], [], T, CAST.format("list", "dict")),
    ({"name": "a"}, [], T, "argument 'read_fields': 'dict' object is not an instance of 'list'"),
    # The get sub-specification.
    ([read(get=[])], [], T, CAST.format("list", "dict")),
    ([get()], [], K, "schema is missing 'type'"),
    ([get(type=1)], [], T, CAST.format("int", "str")),
    ([get(type="Attrs")], [], V, "unknown get type 'Attrs'"),
    ([get(type="attrs")], [], K, "schema is missing 'attrs'"),
    ([get(type="many", attrs=("a",))], [], T, CAST.format("tuple", "list")),
    ([get(type="attrs", attrs=[1])], [], T, CAST.format("int", "str")),
    ([get(type="attrs", attrs=["\udc00"])], [], UnicodeEncodeError, None),
    ([get(type="attrs", attrs=["a", {}])], [], K, "schema is missing 'kind'"),
    ([get(type="attrs", attrs=[{"kind": 1}])], [], T, CAST.format("int", "str")),
    ([get(type="attrs", attrs=[{"kind": "bogus"}])], [], K, "schema is missing 'cache_name'"),
    ([get(type="attrs", attrs=[step(kind="bogus")])], [], V, "unknown relation kind 'bogus'"),
    ([get(type="attrs", attrs=[step(cache_name=2)])], [], T, CAST.format("int", "str")),
    ([get(type="attrs", attrs=[step(kind="many")])], [], K, "schema is missing 'required'"),
    ([get(type="attrs", attrs=[step(kind="many", required=["a", 1])])], [], T, CAST.format("int", "str")),
    ([get(type="attrs", attrs=[step(kind="many", required="ab")])], [], T, CAST.format("str", "list")),
    ([get(type="attrs", attrs=[step(null=BadBool())])], [], ZeroDivisionError, "bool"),
    ([get(type="attrs", attrs=[without(step(), "name")])], [], K, "schema is missing 'name'"),
    ([get(type="attrs", attrs=[without(step(), "model")])], [], K, "schema is missing 'model'"),
    ([get(type="attrs", attrs=[step(model=Model())])], [], T, CAST.format("Model", "type")),
    ([get(type="attrs", attrs=[step(model=None)])], [], T, "'None' is not an instance of 'type'"),
    ([get(type="pk_attname")], [], K, "schema is missing 'attname'"),
    ([get(type="pk_attname", attname=5)], [], T, CAST.format("int", "str")),
    ([get(type="pk_attname", attname="id", from_dict=BadBool())], [], ZeroDivisionError, "bool"),
    # The repr sub-specification.
    ([repr_()], [], K, "schema is missing 'type'"),
    ([repr_(type=b"str")], [], T, CAST.format("bytes", "str")),
    ([repr_(type="Str")], [], V, "unknown repr type 'Str'"),
    ([repr_(type="string")], [], V, "unknown repr type 'string'"),
    ([repr_(type="nested_many", serializer=NESTED)], [], V, "unknown repr type 'nested_many'"),
    ([repr_(type="list[str]")], [], V, "unknown repr type 'list[str]'"),
    ([repr_(type="list")], [], K, "schema is missing 'child'"),
    ([repr_(type="list", child=[], child_field=Field())], [], T, CAST.format("list", "dict")),
    ([repr_(type="list", child=[])], [], T, CAST.format("list", "dict")),
    ([repr_(type="dict", child={"type": "str"})], [], K, "schema is missing 'child_field'"),
    ([repr_(type="list", child={"type": "bogus"}, child_field=1)], [], V, "unknown repr type 'bogus'"),
    ([repr_(type="list", child={"type": "list", "child": {}, "child_field": 1}, child_field=1)],
     [], K, "schema is missing 'type'"),
    ([repr_(type="choice")], [], K, "schema is missing 'map'"),
    ([repr_(type="choice", map=None)], [], T, "'None' is not an instance of 'dict'"),
    ([repr_(type="choice", map=[("a", "b")])], [], T, CAST.format("list", "dict")),
    ([repr_(type="nested")], [], K, "schema is missing 'serializer'"),
    ([repr_(type="nested", serializer=5)], [], T, CAST.format("int", "CompiledSerializer")),
    ([repr_(type="nested", serializer=NESTED, many=BadBool())], [], ZeroDivisionError, "bool"),
    ([repr_(type="method")], [], K, "schema is missing 'method'"),
    ([repr_(type="model_attr")], [], K, "schema is missing 'attname'"),
    ([repr_(type="model_attr", attname=5)], [], T, CAST.format("int", "str")),
    ([repr_(type="pk_many", attname="id")], [], K, "schema is missing 'model'"),
    ([repr_(type="pk_many", attname=5, model=Model)], [], T, CAST.format("int", "str")),
    ([repr_(type="pk_many", attname="id", model=5)], [], T, CAST.format("int", "type")),
    ([repr_(type="decimal", decimal_places=-1)], [], O, "can't convert negative int to unsigned"),
    ([repr_(type="decimal", max_digits=2**64)], [], O, None),
    ([repr_(type="decimal", decimal_places="3")], [], T,
     "'str' object cannot be interpreted as an integer"),
    ([repr_(type="decimal", max_digits=BadIndex())], [], ZeroDivisionError, "index"),
    ([repr_(type="decimal", coerce_to_string=BadBool())], [], ZeroDivisionError, "bool"),
    ([repr_(type="datetime", use_tz=BadBool())], [], ZeroDivisionError, "bool"),
    # Outer keys of a write field.
    ([], [5], T, CAST.format("int", "dict")),
    ([], [without(write(), "name")], K, "schema is missing 'name'"),
    ([], [write(name=b"a")], T, CAST.format("bytes", "str")),
    ([], [without(write(), "field")], K, "schema is missing 'field'"),
    ([], [without(write(), "source_attrs")], K, "schema is missing 'source_attrs'"),
    ([], [write(source_attrs=("a",))], T, CAST.format("tuple", "list")),
    ([], [write(source_attrs=None)], T, "'None' is not an instance of 'list'"),
    ([], [write(source_attrs=["a", 1])], T, CAST.format("int", "str")),
    ([], [write(allow_null=BadBool())], ZeroDivisionError, "bool"),
    ([], [write(python_validators=BadBool())], ZeroDivisionError, "bool"),
    ([], [without(write(), "val")], K, "schema is missing 'val'"),
    ([], [write(val="char")], T, CAST.format("str", "dict")),
    # The val sub-specification.
    ([], [val()], K, "schema is missing 'type'"),
    ([], [val(type=None)], T, "'None' is not an instance of 'str'"),
    ([], [val(type="Char")], V, "unknown validator type 'Char'"),
    ([], [val(type="email")], V, "unknown validator type 'email'"),
    ([], [val(type="nested_many", serializer=NESTED)], V, "unknown validator type 'nested_many'"),
    ([], [val(type="char", max_length=-1)], O, "can't convert negative int to unsigned"),
    ([], [val(type="char", min_length=1.5)], T, "'float' object cannot be interpreted as an integer"),
    ([], [val(type="char", email=BadBool())], ZeroDivisionError, "bool"),
    ([], [val(type="int", max_value=2**63)], O, None),
    ([], [val(type="int", min_value="1")], T, None),
    ([], [val(type="int", min_value=BadIndex())], ZeroDivisionError, "index"),
    ([], [val(type="float", max_value="x")], T, None),
    ([], [val(type="bool", allow_null=BadBool())], ZeroDivisionError, "bool"),
    ([], [val(type="decimal", decimal_places=-2)], O, None),
    ([], [val(type="datetime", use_tz=BadBool())], ZeroDivisionError, "bool"),
    ([], [val(type="choice")], K, "schema is missing 'map'"),
    ([], [val(type="choice", map=None)], T, "'None' is not an instance of 'dict'"),
    ([], [val(type="list")], K, "schema is missing 'child'"),
    ([], [val(type="list", child=[])], T, CAST.format("list", "dict")),
    ([], [val(type="list", child={"type": "bogus"})], V, "unknown validator type 'bogus'"),
    ([], [val(type="list", child={"type": "list", "child": {"type": "x"}})], V,
     "unknown validator type 'x'"),
    ([], [val(type="list", child={"type": "int"}, allow_empty=BadBool())], ZeroDivisionError, "bool"),
    ([], [val(type="nested")], K, "schema is missing 'serializer'"),
    ([], [val(type="nested", serializer={})], T, CAST.format("dict", "CompiledSerializer")),
    ([], [val(type="nested", serializer=NESTED, many=True, max_length=-1)], O, None),
    # The first failing element wins; read fields come before write fields.
    ([read(), read(repr={"type": "x"})], [val(type="y")], V, "unknown repr type 'x'"),
    ([read()], [write(), val(type="y"), 5], V, "unknown validator type 'y'"),
    # A key whose comparison raises while a specification is read.
    ([{BadKey("name"): 1, "field": 1, "repr": {"type": "str"}}], [], ZeroDivisionError, "eq"),
]


def error_id(row):
    return f"{row[2].__name__}:{row[3]}"


@pytest.mark.parametrize("reads, writes, exc, message", ERRORS, ids=[error_id(r) for r in ERRORS])
def test_construction_errors(reads, writes, exc, message):
    with pytest.raises(exc) as info:
        CompiledSerializer(reads, writes)
    assert type(info.value) is exc
    if message is not None:
        got = info.value.args[0] if exc is KeyError else str(info.value)
        assert got == message


SHARED = (str, bytes, int, float, bool, type(None))


def all_objects(value, seen=None):
    """Every object reachable through the dicts and lists of a specification,
    except strings and numbers, whose counts the interpreter shares."""
    seen = {} if seen is None else seen
    if id(value) in seen:
        return seen
    if not isinstance(value, SHARED):
        seen[id(value)] = value
    if isinstance(value, dict):
        for k, v in value.items():
            all_objects(k, seen)
            all_objects(v, seen)
    elif isinstance(value, (list, tuple)):
        for v in value:
            all_objects(v, seen)
    return seen


@pytest.mark.parametrize("reads, writes, exc, message", ERRORS, ids=[error_id(r) for r in ERRORS])
def test_failed_construction_keeps_nothing(reads, writes, exc, message):
    objects = list(all_objects((reads, writes)).values())
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(3):
        with pytest.raises(exc):
            CompiledSerializer(reads, writes)
    gc.collect()
    after = [sys.getrefcount(o) for o in objects]
    assert after == before


def full_spec():
    """A read and a write list that use every kind, nested ones included."""
    inner = CompiledSerializer(
        [read(name="x", get={"type": "attrs", "attrs": ["x"]}, repr={"type": "int"})],
        [write(name="x", val={"type": "int"})],
    )
    zone = object()
    reads = [
        read(name="passthrough", repr={"type": "passthrough"}),
        read(name="str", get={"type": "attrs", "attrs": ["title"]}, repr={"type": "str"}),
        read(name="int", get={"type": "pk_attname", "attname": "id", "from_dict": True},
             repr={"type": "int"}),
        read(name="float", get={"type": "python"}, repr={"type": "float"}),
        read(name="bool", get=None, repr={"type": "bool"}),
        read(name="decimal", repr={"type": "decimal", "decimal_places": 2, "max_digits": 5}),
        read(name="date", repr={"type": "date"}),
        read(name="datetime", repr={"type": "datetime", "timezone": zone}),
        read(name="time", repr={"type": "time"}),
        read(name="uuid", repr={"type": "uuid"}),
        read(name="choice", repr={"type": "choice", "map": {"1": "one"}}),
        read(name="list", repr={"type": "list", "child": {"type": "dict", "child": {"type": "decimal"},
                                                           "child_field": Field()},
                                "child_field": Field()}),
        read(name="dict", repr={"type": "dict", "child": {"type": "str"}, "child_field": Field()}),
        read(name="nested", get={"type": "star"}, repr={"type": "nested", "serializer": inner}),
        read(name="nested_many",
             get={"type": "many", "attrs": [{"kind": "many", "cache_name": "tags", "required": ["pk"],
                                             "name": "tags", "model": Model}]},
             repr={"type": "nested", "serializer": inner, "many": True}),
        read(name="pk", repr={"type": "pk"}),
        read(name="pk_many", repr={"type": "pk_many"}),
        read(name="pk_many_column", repr={"type": "pk_many", "model": PkModel, "attname": "id"}),
        read(name="method", repr={"type": "method", "method": len}),
        read(name="model_attr", repr={"type": "model_attr", "attname": "author_id"}),
        read(name="python", repr={"type": "python"}),
        read(name="related",
             get={"type": "attrs", "attrs": [
                 {"kind": "forward", "cache_name": "author", "null": True, "name": "author", "model": Model},
                 {"kind": "reverse_one", "cache_name": "profile", "name": "profile", "model": Model},
                 "bio"]},
             repr={"type": "str"}),
    ]
    writes = [
        write(name="char", val={"type": "char", "max_length": 3, "email": True}, python_validators=True),
        write(name="int", val={"type": "int", "max_value": 10, "min_value": None}),
        write(name="float", val={"type": "float", "min_value": 0}),
        write(name="bool", val={"type": "bool", "allow_null": True}),
        write(name="decimal", val={"type": "decimal", "max_digits": 5, "decimal_places": 2}),
        write(name="date", val={"type": "date"}),
        write(name="datetime", val={"type": "datetime", "use_tz": True}),
        write(name="uuid", val={"type": "uuid"}),
        write(name="choice", val={"type": "choice", "map": {"1": 1}, "allow_blank": True}),
        write(name="list", val={"type": "list", "child": {"type": "list", "child": {"type": "char"}}}),
        write(name="nested", val={"type": "nested", "serializer": inner}),
        write(name="nested_many", val={"type": "nested", "serializer": inner, "many": True},
              validate_method=print),
        write(name="python", source_attrs=[], val={"type": "python"}, allow_null=0),
    ]
    return reads, writes


def test_describe_every_kind():
    reads, writes = full_spec()
    s = CompiledSerializer(reads, writes)
    d = s.describe()
    assert list(d) == ["read", "write"]
    assert d["read"] == {
        "passthrough": ("python", "passthrough"),
        "str": ("attrs", "str"),
        "int": ("pk_attname", "int"),
        "float": ("python", "float"),
        "bool": ("python", "bool"),
        "decimal": ("python", "decimal"),
        "date": ("python", "date"),
        "datetime": ("python", "datetime"),
        "time": ("python", "time"),
        "uuid": ("python", "uuid"),
        "choice": ("python", "choice"),
        "list": ("python", "list[dict[decimal]]"),
        "dict": ("python", "dict[str]"),
        "nested": ("star", "nested"),
        "nested_many": ("many", "nested_many"),
        "pk": ("python", "pk"),
        "pk_many": ("python", "pk_many"),
        "pk_many_column": ("python", "pk_many"),
        "method": ("python", "method"),
        "model_attr": ("python", "model_attr"),
        "python": ("python", "python"),
        "related": ("attrs", "str"),
    }
    assert list(d["read"]) == [r["name"] for r in reads]
    assert d["write"] == {
        "char": ("char", True),
        "int": ("int", False),
        "float": ("float", False),
        "bool": ("bool", False),
        "decimal": ("decimal", False),
        "date": ("date", False),
        "datetime": ("datetime", False),
        "uuid": ("uuid", False),
        "choice": ("choice", False),
        "list": ("list[list[char]]", False),
        "nested": ("nested", False),
        "nested_many": ("nested_many", False),
        "python": ("python", False),
    }
    assert repr(s) == "CompiledSerializer(read_fields=22, write_fields=13)"
    for kinds in (*d["read"].values(), *d["write"].values()):
        assert type(kinds) is tuple and len(kinds) == 2
    assert all(type(k) is dict for k in d.values())


def test_names_are_interned_and_duplicates_keep_first_position():
    name = "".join(["dup", "licate"])  # not interned by the compiler
    s = CompiledSerializer(
        [read(name=name, repr={"type": "int"}), read(name="b"), read(name=name, repr={"type": "float"})],
        [],
    )
    d = s.describe()["read"]
    assert list(d) == ["duplicate", "b"]
    assert d["duplicate"] == ("python", "float")
    key = next(iter(d))
    assert key is sys.intern("duplicate")


def test_keywords_subclasses_and_ignored_keys():
    class SpecDict(dict):
        def __getitem__(self, key):
            raise AssertionError("specifications are read from the dictionary storage")

        def __missing__(self, key):
            raise AssertionError("no __missing__")

    class SpecList(list):
        pass

    spec = SpecDict(name="a", field=Field(), repr=SpecDict(type="str"), extra=object())
    s = CompiledSerializer(write_fields=SpecList(), read_fields=SpecList([spec]))
    assert s.describe() == {"read": {"a": ("python", "str")}, "write": {}}
    sub = type("Sub", (CompiledSerializer,), {})
    assert type(sub([], [])) is sub
    nested = CompiledSerializer([read(repr={"type": "nested", "serializer": sub([], [])})], [])
    assert nested.describe()["read"]["a"] == ("python", "nested")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "CompiledSerializer.__new__() missing 2 required positional arguments: "
                 "'read_fields' and 'write_fields'"),
        (([],), {}, "CompiledSerializer.__new__() missing 1 required positional argument: 'write_fields'"),
        (([], [], []), {}, "CompiledSerializer.__new__() takes 2 positional arguments but 3 were given"),
        (([],), {"read_fields": []},
         "CompiledSerializer.__new__() got multiple values for argument 'read_fields'"),
        (([], []), {"extra": 1}, "CompiledSerializer.__new__() got an unexpected keyword argument 'extra'"),
    ],
)
def test_constructor_binding(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        CompiledSerializer(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.to_representation(),
         "CompiledSerializer.to_representation() missing 1 required positional argument: 'instance'"),
        (lambda s: s.to_representation(1, 2, 3, 4),
         "CompiledSerializer.to_representation() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda s: s.to_representation_many(x=1),
         "CompiledSerializer.to_representation_many() got an unexpected keyword argument 'x'"),
        (lambda s: s.to_internal_value({}, None, data={}),
         "CompiledSerializer.to_internal_value() got multiple values for argument 'data'"),
        (lambda s: s.to_internal_value(None),
         "argument 'data': 'None' is not an instance of 'dict'"),
        (lambda s: s.to_internal_value([]),
         "argument 'data': 'list' object is not an instance of 'dict'"),
        (lambda s: s.describe(1), "CompiledSerializer.describe() takes no arguments (1 given)"),
    ],
)
def test_method_binding(call, message):
    with pytest.raises(TypeError) as info:
        call(CompiledSerializer([], []))
    assert str(info.value) == message


def test_lists_that_shrink_while_read():
    """Python code run while a specification is read may shrink the lists being
    walked: the walk ends early instead of reading past the end."""
    reads = []
    writes = []

    class Shrink:
        def __init__(self, target):
            self.target = target

        def __bool__(self):
            del self.target[1:]
            return True

    writes.extend([write(name="a", allow_null=Shrink(writes)), write(name="b"), write(name="c")])
    attrs = []
    attrs.extend([step(null=Shrink(attrs)), "never", "read"])
    reads.extend([read(name="x", get={"type": "attrs", "attrs": attrs}), read(name="y", repr={"type": "nested", "serializer": NESTED, "many": Shrink(reads)}), read(name="z")])
    s = CompiledSerializer(reads, writes)
    assert list(s.describe()["write"]) == ["a"]
    assert list(s.describe()["read"]) == ["x", "y"]


def test_serializer_is_immutable():
    s = CompiledSerializer([], [])
    with pytest.raises(AttributeError):
        s.extra = 1
    with pytest.raises(TypeError):
        CompiledSerializer.describe = None


def test_garbage_collector_sees_every_held_reference():
    reads, writes = full_spec()
    s = CompiledSerializer(reads, writes)
    assert gc.is_tracked(s)
    referents = {id(o) for o in gc.get_referents(s)}
    held = []
    for spec in reads:
        held.append(spec["field"])
        r = spec["repr"]
        for key in ("map", "child_field", "serializer", "method", "timezone", "model"):
            if key in r:
                held.append(r[key])
        if "child" in r and "child_field" in r["child"]:
            held.append(r["child"]["child_field"])
        for st in (spec.get("get") or {}).get("attrs", []):
            if isinstance(st, dict):
                held.append(st["model"])
    for spec in writes:
        held.append(spec["field"])
        for key in ("map", "serializer"):
            if key in spec["val"]:
                held.append(spec["val"][key])
        if "validate_method" in spec:
            held.append(spec["validate_method"])
    missing = [o for o in held if id(o) not in referents]
    assert missing == []
    assert id(type(s)) in referents


def test_reference_cycle_through_fields_is_collected():
    """serializer -> compiled -> field -> serializer, as the Python layer builds it."""

    class Serializer:
        pass

    class DrfField:
        pass

    def build():
        serializer = Serializer()
        field = DrfField()
        field.parent = serializer
        child = DrfField()
        child.parent = serializer
        inner = CompiledSerializer([], [write(field=child)])
        serializer.compiled = CompiledSerializer(
            [read(field=field, repr={"type": "nested", "serializer": inner})],
            [write(field=field, validate_method=lambda v: serializer)],
        )
        return weakref.ref(serializer), weakref.ref(field)

    gc.collect()
    refs = build()
    assert all(r() is not None for r in refs)
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_construction_does_not_leak():
    reads, writes = full_spec()
    objects = list(all_objects((reads, writes)).values())
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(200):
        s = CompiledSerializer(reads, writes)
        s.describe()
        repr(s)
    del s
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before



@pytest.mark.parametrize("kind", ["repr", "val"])
def test_releasing_a_very_deep_chain_of_nested_serializers(kind):
    """Each serializer holds the next one; releasing the outermost releases
    them all, without exhausting the C stack."""
    marker = Field()
    inner = CompiledSerializer([read(field=marker)], [])
    for _ in range(300_000):
        if kind == "repr":
            inner = CompiledSerializer([read(repr={"type": "nested", "serializer": inner})], [])
        else:
            inner = CompiledSerializer([], [val(type="nested", serializer=inner)])
    alive = weakref.ref(marker)
    del marker, inner
    assert alive() is None
