"""Which fetch and render strategy each DRF field gets, and why a field runs in
Python; checked through `CompiledSerializer.describe()` and `explain()`."""

import subprocess
import sys
import textwrap

import pytest
from rest_framework import serializers as s
from vc_testapp.models import Author, Book, Profile

import vellorin_core
from vellorin_core import _plans

# A serializer that fails to compile would silently run in DRF's code.
pytestmark = pytest.mark.filterwarnings("error::vellorin_core._plans.CompileWarning")


def plan(field, model=None, name="f", **extra):
    """The plan of a one-field serializer (a ModelSerializer over `model`)."""
    attrs = {name: field, **extra}
    if model is None:
        cls = type("One", (s.Serializer,), attrs)
    else:
        attrs["Meta"] = type("Meta", (), {"model": model, "fields": [name]})
        cls = type("One", (s.ModelSerializer,), attrs)
    result = _plans.plan_for(cls(), detailed=True)
    assert result.compiled is not None, result.reason
    return result.fill_kinds()


def kinds(field, model=None, name="f"):
    p = plan(field, model, name)
    described = p.compiled.describe()["read"][name]
    row = p.rows[0]
    assert (row.get_kind, row.repr_kind) == described
    return described, row.reasons


class MyChar(s.CharField):
    """A subclass that only changes construction keeps the native path."""

    def __init__(self, **kwargs):
        kwargs.setdefault("max_length", 10)
        super().__init__(**kwargs)


class ShoutChar(s.CharField):
    def to_representation(self, value):
        return str(value).upper()


class LookupChar(s.CharField):
    def get_attribute(self, instance):
        return "x"


class ZoneDateTime(s.DateTimeField):
    def enforce_timezone(self, value):
        return value


class Truthy(s.BooleanField):
    TRUE_VALUES = {"yes"}


FIELDS = [
    # field, (get, repr), fragment of the Python reason (None: all native)
    (s.CharField(), ("attrs", "str"), None),
    (MyChar(), ("attrs", "str"), None),
    (s.EmailField(), ("attrs", "str"), None),
    (s.SlugField(), ("attrs", "str"), None),
    (s.URLField(), ("attrs", "str"), None),
    (s.RegexField(r"^a+$"), ("attrs", "str"), None),
    (s.IPAddressField(), ("attrs", "str"), None),
    (s.IntegerField(), ("attrs", "int"), None),
    # BigIntegerField came with DRF 3.17.
    *([(s.BigIntegerField(), ("attrs", "int"), None),
       (s.BigIntegerField(coerce_to_string=True), ("attrs", "python"), "coerce_to_string")]
      if hasattr(s, "BigIntegerField") else []),
    (s.FloatField(), ("attrs", "float"), None),
    (s.BooleanField(), ("attrs", "bool"), None),
    (Truthy(), ("attrs", "python"), "TRUE_VALUES"),
    (s.DecimalField(8, 2), ("attrs", "decimal"), None),
    (s.DecimalField(None, None), ("attrs", "decimal"), None),
    (s.DecimalField(8, 2, coerce_to_string=False), ("attrs", "decimal"), None),
    (s.DecimalField(8, 2, localize=True), ("attrs", "python"), "localize"),
    (s.DecimalField(8, 2, normalize_output=True), ("attrs", "python"), "normalize_output"),
    (s.DecimalField(None, 2), ("attrs", "python"), "max_digits"),
    (s.DateField(), ("attrs", "date"), None),
    (s.DateField(format="%d.%m.%Y"), ("attrs", "python"), "not ISO 8601"),
    (s.DateField(format=None), ("attrs", "python"), "not ISO 8601"),
    (s.DateTimeField(), ("attrs", "datetime"), None),
    (s.DateTimeField(format="ISO-8601"), ("attrs", "datetime"), None),
    (s.DateTimeField(format="%H"), ("attrs", "python"), "not ISO 8601"),
    (ZoneDateTime(), ("attrs", "python"), "enforce_timezone"),
    (s.TimeField(), ("attrs", "time"), None),
    (s.TimeField(format="%H:%M"), ("attrs", "python"), "not ISO 8601"),
    (s.UUIDField(), ("attrs", "uuid"), None),
    (s.UUIDField(format="hex"), ("attrs", "python"), "format 'hex'"),
    (s.ChoiceField(choices=[1, 2]), ("attrs", "choice"), None),
    (s.MultipleChoiceField(choices=[1, 2]), ("attrs", "python"), "MultipleChoiceField"),
    (s.ListField(), ("attrs", "list[passthrough]"), None),
    (s.ListField(child=s.IntegerField()), ("attrs", "list[int]"), None),
    (s.ListField(child=s.ListField(child=s.UUIDField())), ("attrs", "list[list[uuid]]"), None),
    (s.ListField(child=s.DateField(format="%Y")), ("attrs", "list[python]"), "items: output format"),
    (s.DictField(child=s.DecimalField(5, 1)), ("attrs", "dict[decimal]"), None),
    (s.ReadOnlyField(), ("attrs", "passthrough"), None),
    (s.JSONField(), ("attrs", "passthrough"), None),
    (s.JSONField(binary=True), ("attrs", "python"), "binary"),
    (s.CharField(source="*"), ("star", "str"), None),
    (s.DurationField(), ("attrs", "python"), "no native rendering for DurationField"),
    (s.HStoreField(), ("attrs", "dict[str]"), None),
    (ShoutChar(), ("attrs", "python"), "ShoutChar overrides CharField.to_representation"),
    (LookupChar(), ("python", "str"), "LookupChar overrides Field.get_attribute"),
]


@pytest.mark.parametrize("field, expected, reason", FIELDS, ids=lambda v: type(v).__name__)
def test_field_strategies(field, expected, reason):
    described, reasons = kinds(field)
    assert described == expected
    if reason is None:
        assert reasons == []
    else:
        assert any(reason in r for r in reasons), reasons


@pytest.mark.parametrize("method, expected", [
    ("to_representation", ("attrs", "python")),
    ("get_attribute", ("python", "str")),
])
def test_methods_set_on_the_live_field_count(method, expected):
    class One(s.Serializer):
        f = s.CharField()

    serializer = One()
    setattr(serializer.fields["f"], method, lambda value: value)
    p = _plans.plan_for(serializer, detailed=True).fill_kinds()
    assert p.compiled.describe()["read"]["f"] == expected
    assert any(f"instance overrides {method}" in r for r in p.rows[0].reasons)


def test_method_field_binds_the_serializer_method():
    class WithMethod(s.Serializer):
        extra = s.SerializerMethodField()
        other = s.SerializerMethodField(method_name="compute")

        def get_extra(self, obj):
            return 1

        def compute(self, obj):
            return 2

    serializer = WithMethod()
    p = _plans.plan_for(serializer, detailed=True)
    assert p.compiled.describe()["read"] == {"extra": ("star", "method"), "other": ("star", "method")}
    methods = [spec["repr"]["method"] for spec in p.specs]
    assert methods == [serializer.get_extra, serializer.compute]


@pytest.mark.parametrize("model, name, field, expected, reason", [
    (Book, "author", s.PrimaryKeyRelatedField(read_only=True), ("pk_attname", "pk"), None),
    (Book, "editor", s.PrimaryKeyRelatedField(read_only=True), ("pk_attname", "pk"), None),
    (None, "author", s.PrimaryKeyRelatedField(read_only=True), ("python", "model_attr"), "unknown model"),
    (Book, "x", s.PrimaryKeyRelatedField(read_only=True, source="author.profile"),
     ("python", "model_attr"), "dotted source"),
    (Book, "author", s.PrimaryKeyRelatedField(read_only=True, pk_field=s.CharField()),
     ("pk_attname", "python"), "pk_field"),
    (Author, "profile", s.PrimaryKeyRelatedField(read_only=True), ("python", "model_attr"),
     "not a concrete field"),
    (Book, "tags", s.PrimaryKeyRelatedField(read_only=True, many=True), ("many", "pk_many"), None),
    (Author, "books", s.PrimaryKeyRelatedField(read_only=True, many=True), ("many", "pk_many"), None),
    (None, "tags", s.PrimaryKeyRelatedField(read_only=True, many=True), ("python", "pk_many"),
     "unknown model"),
    (Book, "author", s.SlugRelatedField(read_only=True, slug_field="name"), ("attrs", "python"),
     "SlugRelatedField"),
    (Book, "author", s.StringRelatedField(), ("attrs", "python"), "StringRelatedField"),
    (Book, "tags", s.SlugRelatedField(read_only=True, slug_field="label", many=True),
     ("many", "python"), "many=SlugRelatedField"),
    (Book, "author", s.HyperlinkedRelatedField(read_only=True, view_name="x"), ("python", "python"),
     "own pk-only shortcut"),
])
def test_relation_strategies(model, name, field, expected, reason):
    described, reasons = kinds(field, model, name)
    assert described == expected
    if reason is None:
        assert reasons == []
    else:
        assert any(reason in r for r in reasons), reasons


def test_model_overriding_serializable_value_reads_in_python():
    from django.db import models

    class Odd(Book):
        class Meta:
            app_label = "vc_testapp"
            proxy = True

        def serializable_value(self, field_name):
            return 0

    described, reasons = kinds(s.PrimaryKeyRelatedField(read_only=True), Odd, "author")
    assert described == ("python", "model_attr")
    assert any("serializable_value" in r for r in reasons)
    assert models  # the proxy is registered with the app registry


def forward(name, model, null=False, cache_name=None):
    return {"kind": "forward", "cache_name": cache_name or name, "null": null, "name": name,
            "model": model}


@pytest.mark.parametrize("model, source, steps", [
    (Book, "title", ["title"]),
    (Book, "author.name", [forward("author", Book), "name"]),
    (Book, "editor.name", [forward("editor", Book, null=True), "name"]),
    (Book, "author.profile.bio", [
        forward("author", Book),
        {"kind": "reverse_one", "cache_name": "profile", "name": "profile", "model": Author},
        "bio",
    ]),
    (Profile, "author.books", [
        forward("author", Profile),
        {"kind": "many", "required": ["id"], "cache_name": "books", "name": "books", "model": Author},
    ]),
    (Book, "tags", [{"kind": "many", "required": ["id"], "cache_name": "tags", "name": "tags",
                     "model": Book}]),
    # A to-many relation in the middle of a chain is read as a plain attribute.
    (Author, "books.count", ["books", "count"]),
    # Properties and methods are plain attributes; the chain does not know
    # the model after them.
    (Author, "shout", ["shout"]),
    (Book, "author.initials", [forward("author", Book), "initials"]),
    (None, "author.name", ["author", "name"]),
])
def test_attribute_chains(model, source, steps):
    p = plan(s.ReadOnlyField(source=source), model)
    assert p.specs[0]["get"] == {"type": "attrs", "attrs": steps}


def test_reverse_many_to_many_requires_the_source_key():
    from vc_testapp.models import Tag

    p = plan(s.PrimaryKeyRelatedField(read_only=True, many=True), Tag, "books")
    (step,) = p.specs[0]["get"]["attrs"]
    assert step == {"kind": "many", "required": ["id"], "cache_name": "books", "name": "books",
                    "model": Tag}


def test_a_model_with_its_own_pk_property_is_tested_through_it(monkeypatch):
    # Django's managers test `instance.pk`: only Django's own property is
    # known to read the primary key column.
    from vc_testapp.models import Tag

    monkeypatch.setattr(Tag, "pk", property(lambda self: None))
    p = plan(s.PrimaryKeyRelatedField(read_only=True, many=True), Tag, "books")
    (step,) = p.specs[0]["get"]["attrs"]
    assert step["required"] == ["pk"]


class AuthorS(s.ModelSerializer):
    class Meta:
        model = Author
        fields = ["id", "name"]


class CustomAuthorS(AuthorS):
    def to_representation(self, instance):
        return {"custom": True}


class CustomList(s.ListSerializer):
    def to_representation(self, data):
        return []


class CustomListAuthorS(AuthorS):
    class Meta(AuthorS.Meta):
        list_serializer_class = CustomList


@pytest.mark.parametrize("field, name, expected, reason", [
    (AuthorS(read_only=True), "author", ("attrs", "nested"), None),
    (AuthorS(read_only=True, source="*"), "whole", ("star", "nested"), None),
    (AuthorS(read_only=True, many=True, source="tags"), "tag_list", ("attrs", "nested_many"), None),
    (CustomAuthorS(read_only=True), "author", ("attrs", "python"), "overrides to_representation"),
    (CustomAuthorS(read_only=True, many=True, source="tags"), "tag_list", ("attrs", "python"),
     "overrides to_representation"),
    (CustomListAuthorS(read_only=True, many=True, source="tags"), "tag_list", ("attrs", "python"),
     "CustomList overrides to_representation"),
])
def test_nested_serializers(field, name, expected, reason):
    described, reasons = kinds(field, Book, name)
    assert described == expected
    if reason is None:
        assert reasons == []
    else:
        assert any(reason in r for r in reasons), reasons


def test_live_fields_count_and_write_only_fields_are_left_out():
    class Live(s.Serializer):
        a = s.CharField()
        b = s.IntegerField(write_only=True)
        c = s.FloatField()

    serializer = Live()
    serializer.fields["d"] = s.DateField()
    del serializer.fields["a"]
    assert _plans.plan_for(serializer).compiled.describe()["read"] == {
        "c": ("attrs", "float"), "d": ("attrs", "date")}


def test_plan_is_kept_until_fields_change():
    class Live(s.Serializer):
        a = s.CharField()

    serializer = Live()
    first = _plans.plan_for(serializer)
    assert _plans.plan_for(serializer) is first
    serializer.fields["b"] = s.IntegerField()
    second = _plans.plan_for(serializer)
    assert second is not first
    assert list(second.compiled.describe()["read"]) == ["a", "b"]


def test_plans_built_are_counted_per_side():
    class Nested(s.Serializer):
        b = s.IntegerField()

    class Outer(s.Serializer):
        a = s.CharField()
        inner = Nested()

    class OwnFields(Outer):
        @property
        def _readable_fields(self):
            return []

    def built_by(step):
        before = _plans.plans_built()
        step()
        after = _plans.plans_built()
        return after["output"] - before["output"], after["input"] - before["input"]

    serializer = Outer()
    # (what runs, (output plans built, input plans built)): nested serializers'
    # plans count, kept plans and plans without a compiled form do not.
    for step, built in [
        (lambda: _plans.plan_for(serializer), (2, 0)),
        (lambda: _plans.plan_for(serializer), (0, 0)),
        (lambda: _plans.input_plan_for(serializer), (0, 2)),
        (lambda: _plans.plan_for(OwnFields()), (0, 0)),
        (lambda: _plans.input_plan_for(OwnFields()), (0, 2)),
    ]:
        assert built_by(step) == built


def test_output_plans_keep_details_only_when_asked():
    class Nested(s.Serializer):
        b = s.IntegerField()

    class Outer(s.Serializer):
        a = s.CharField()
        inner = Nested()

    serializer = Outer()
    plan = _plans.plan_for(serializer)
    assert plan.compiled is not None
    assert not plan.specs and not plan.rows and not plan.detailed
    detailed = _plans.plan_for(serializer, detailed=True)
    assert detailed is not plan
    assert [spec["name"] for spec in detailed.specs] == [row.name for row in detailed.rows] == [
        "a", "inner"]
    assert [row.name for row in detailed.rows[1].nested.rows] == ["b"]
    # A detailed plan serves later calls that need no details.
    assert _plans.plan_for(serializer) is detailed


def test_plan_follows_setting_changes():
    from django.test import override_settings

    class When(s.Serializer):
        at = s.DateTimeField()
        day = s.DateField()

    serializer = When()
    assert _plans.plan_for(serializer, detailed=True).specs[0]["repr"] == {
        "type": "datetime", "use_tz": True}
    with override_settings(USE_TZ=False, REST_FRAMEWORK={"DATE_FORMAT": "%d"}):
        p = _plans.plan_for(serializer, detailed=True)
        assert p.specs[0]["repr"] == {"type": "datetime", "use_tz": False}
        assert p.specs[1]["repr"] == {"type": "python"}
    assert _plans.plan_for(serializer, detailed=True).specs[1]["repr"] == {"type": "date"}


def test_serializer_with_own_to_representation_compiles_its_field_loop():
    compiled = vellorin_core.compile_serializer(CustomAuthorS())
    assert compiled.describe()["read"] == {"id": ("attrs", "int"), "name": ("attrs", "str")}
    assert "note: CustomAuthorS overrides to_representation" in vellorin_core.explain(
        CustomAuthorS())


@pytest.mark.parametrize("serializer, reason", [
    (AuthorS(many=True), None),
    (CustomAuthorS(many=True), "CustomAuthorS overrides to_representation"),
    (CustomListAuthorS(many=True), "CustomList overrides to_representation"),
])
def test_explain_of_list_serializers(serializer, reason):
    text = vellorin_core.explain(serializer)
    if reason is None:
        assert "runs in Python" not in text and "name" in text
    else:
        assert f"runs in Python: {reason}" in text


def fields_read(serializer):
    serializer.fields
    return serializer


@pytest.mark.parametrize("make, sharing", [
    (lambda: AuthorS(), "plan: kept for AuthorS and shared by its instances"),
    (lambda: fields_read(AuthorS()), "plan: this instance cannot share AuthorS's"),
    (lambda: type("Fielded", (AuthorS,), {"get_fields": lambda self: {}})(),
     "plan: none kept for Fielded (Fielded overrides get_fields)"),
])
def test_explain_says_whether_the_class_plan_is_shared(make, sharing):
    assert vellorin_core.explain(make()).splitlines()[-1].startswith(sharing)


def test_serializer_with_own_field_list_is_not_compiled():
    class OwnFields(AuthorS):
        @property
        def _readable_fields(self):
            return []

    with pytest.raises(TypeError, match="OwnFields overrides Serializer._readable_fields"):
        vellorin_core.compile_serializer(OwnFields())


def test_compile_serializer_of_a_list_compiles_the_child():
    compiled = vellorin_core.compile_serializer(AuthorS(many=True))
    assert compiled.describe()["read"] == {"id": ("attrs", "int"), "name": ("attrs", "str")}


def test_explain_lists_every_field_with_reasons():
    class Shown(s.ModelSerializer):
        author = AuthorS(read_only=True)
        loud = ShoutChar(source="title")

        class Meta:
            model = Book
            fields = ["title", "author", "loud", "published"]

    text = vellorin_core.explain(Shown())
    lines = text.splitlines()
    assert lines[0] == "Shown"
    assert lines[1].split() == ["field", "class", "get", "repr", "python", "because"]
    assert lines[-1].startswith("plan: kept for Shown and shared by its instances")
    rows = {line.split()[0]: line.split() for line in lines[2:-1]}
    assert list(rows) == ["title", "author", "author.id", "author.name", "loud", "published"]
    assert rows["author"][1:4] == ["AuthorS", "attrs", "nested"]
    assert rows["loud"][1:4] == ["ShoutChar", "attrs", "python"]
    assert "ShoutChar overrides CharField.to_representation" in text
    assert rows["published"][1:] == ["DateField", "attrs", "date"]


def test_import_is_cheap(tmp_path):
    code = textwrap.dedent("""
        import sys
        import vellorin_core
        assert callable(vellorin_core.setup)
        assert "compile_serializer" in dir(vellorin_core)
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("django", "rest_framework")))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=tmp_path)
    assert out.stdout.strip() == "[]"
