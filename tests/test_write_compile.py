"""Which validation strategy each writable DRF field gets, which of its
validators are left to Python, and why a field runs in Python; checked
through the write-field specifications, `CompiledSerializer.describe()` and
`explain(side="input")`."""

import decimal
import re
import zoneinfo

import pytest
from django.core import validators as dv
from django.test import override_settings
from rest_framework import serializers as s
from rest_framework.validators import UniqueValidator
from vc_testapp.models import Author, Book

import vellorin_core
from vellorin_core import _plans

# A serializer that fails to compile would silently run in DRF's code.
pytestmark = pytest.mark.filterwarnings("error::vellorin_core._plans.CompileWarning")


def write_plan(field, name="f", **attrs):
    cls = type("One", (s.Serializer,), {name: field, **attrs})
    plan = _plans.input_plan_for(cls(), detailed=True)
    assert plan.compiled is not None, plan.reason
    return plan.fill_kinds()


def described(field, name="f", **attrs):
    """(val spec, describe() pair, validators left to Python, reasons)."""
    plan = write_plan(field, name, **attrs)
    spec = plan.specs[0]
    row = plan.rows[0]
    pair = plan.compiled.describe()["write"][name]
    assert pair == (row.val_kind, spec["python_validators"])
    assert row.python_validators is spec["python_validators"]
    return spec["val"], pair, row.validators, row.reasons


class ShoutChar(s.CharField):
    def to_internal_value(self, data):
        return super().to_internal_value(data).upper()


class OwnEmpty(s.IntegerField):
    def validate_empty_values(self, data):
        return super().validate_empty_values(data)


class OwnGet(s.CharField):
    def get_value(self, dictionary):
        return dictionary.get("other")


class LooseBool(s.BooleanField):
    TRUE_VALUES = {"si"}


class Short(s.IntegerField):
    MAX_STRING_LENGTH = 5


class Tokyo(s.DateTimeField):
    def default_timezone(self):
        return zoneinfo.ZoneInfo("Asia/Tokyo")


PARIS = zoneinfo.ZoneInfo("Europe/Paris")

FIELDS = [
    # field, expected val spec (subset), describe() pair, validators left to Python, reason
    (s.CharField(), {"type": "char", "allow_blank": False, "trim_whitespace": True,
                     "max_length": None, "min_length": None, "email": False},
     ("char", False), [], None),
    (s.CharField(max_length=5, min_length=2, allow_blank=True, trim_whitespace=False),
     {"max_length": 5, "min_length": 2, "allow_blank": True, "trim_whitespace": False},
     ("char", False), [], None),
    (s.CharField(max_length=5, validators=[dv.MaxLengthValidator(3)]), {"max_length": 5},
     ("char", True), ["MaxLengthValidator"], None),
    (s.EmailField(max_length=50), {"email": True, "max_length": 50}, ("char", False), [], None),
    (s.CharField(validators=[dv.EmailValidator(allowlist=["example"])]), {"email": True},
     ("char", False), [], None),
    (s.SlugField(), {"type": "char", "email": False, "slug": True}, ("char", False), [], None),
    (s.SlugField(allow_unicode=True), {"slug": True}, ("char", False), [], None),
    (s.CharField(validators=[dv.RegexValidator(r"^[-a-zA-Z0-9_]+$", inverse_match=True)]),
     {"type": "char"}, ("char", True), ["RegexValidator"], None),
    (s.CharField(validators=[dv.RegexValidator(r"^[-a-zA-Z0-9_]+$", flags=re.IGNORECASE)]),
     {"type": "char"}, ("char", True), ["RegexValidator"], None),
    (s.CharField(validators=[dv.RegexValidator(r"^[-a-z0-9_]+$")]), {"type": "char"},
     ("char", True), ["RegexValidator"], None),
    (s.URLField(), {"type": "char"}, ("char", True), ["URLValidator"], None),
    (s.IPAddressField(), {"type": "python"}, ("python", False), [],
     "IPAddressField overrides CharField.to_internal_value"),
    (ShoutChar(), {"type": "python"}, ("python", False), [],
     "ShoutChar overrides CharField.to_internal_value"),
    (OwnGet(), {"type": "python"}, ("python", False), [], "OwnGet overrides Field.get_value"),
    (s.IntegerField(max_value=10, min_value=-3), {"type": "int", "max_value": 10,
                                                  "min_value": -3}, ("int", False), [], None),
    (s.IntegerField(max_value=10.5), {"max_value": None}, ("int", True), ["MaxValueValidator"],
     None),
    (s.IntegerField(min_value=-(2 ** 64)), {"min_value": None}, ("int", True),
     ["MinValueValidator"], None),
    *([(s.BigIntegerField(max_value=2 ** 63 - 1), {"type": "int", "max_value": 2 ** 63 - 1},
        ("int", False), [], None)]
      if hasattr(s, "BigIntegerField") else []),
    (OwnEmpty(), {"type": "python"}, ("python", False), [],
     "OwnEmpty overrides Field.validate_empty_values"),
    (Short(), {"type": "python"}, ("python", False), [], "Short changes MAX_STRING_LENGTH"),
    (s.FloatField(max_value=1, min_value=-0.5), {"type": "float", "max_value": 1,
                                                 "min_value": -0.5}, ("float", False), [], None),
    (s.FloatField(max_value=decimal.Decimal("0.1")), {"max_value": None}, ("float", True),
     ["MaxValueValidator"], None),
    (s.FloatField(max_value=10 ** 400), {"max_value": None}, ("float", True),
     ["MaxValueValidator"], None),
    (s.BooleanField(allow_null=True), {"type": "bool", "allow_null": True}, ("bool", False),
     [], None),
    (LooseBool(), {"type": "python"}, ("python", False), [],
     "LooseBool overrides BooleanField.TRUE_VALUES"),
    (s.DecimalField(max_digits=5, decimal_places=2, max_value=100),
     {"type": "decimal", "max_digits": 5, "decimal_places": 2}, ("decimal", True),
     ["MaxValueValidator"], None),
    (s.DecimalField(max_digits=None, decimal_places=None, rounding=decimal.ROUND_UP,
                    coerce_to_string=False, normalize_output=True),
     {"type": "decimal", "max_digits": None, "decimal_places": None}, ("decimal", False), [],
     None),
    (s.DecimalField(max_digits=None, decimal_places=2), {"type": "python"}, ("python", False),
     [], "quantizes in the thread's decimal context"),
    (s.DecimalField(max_digits=5, decimal_places=2, localize=True), {"type": "python"},
     ("python", False), [], "DecimalField with localize"),
    (s.DateField(), {"type": "date"}, ("date", False), [], None),
    (s.DateField(input_formats=["%d/%m/%Y", "iso-8601"]), {"type": "python"},
     ("python", False), [], "do not start with ISO 8601"),
    (s.DateField(input_formats=["ISO-8601", "%d/%m/%Y"]), {"type": "date"}, ("date", False),
     [], None),
    (s.DateTimeField(), {"type": "datetime", "use_tz": True}, ("datetime", False), [], None),
    (s.DateTimeField(default_timezone=PARIS), {"type": "datetime", "timezone": PARIS},
     ("datetime", False), [], None),
    (Tokyo(), {"type": "python"}, ("python", False), [],
     "Tokyo overrides DateTimeField.default_timezone"),
    (s.DateTimeField(input_formats=["%Y"]), {"type": "python"}, ("python", False), [],
     "do not start with ISO 8601"),
    (s.TimeField(), {"type": "python"}, ("python", False), [],
     "no native validation for TimeField"),
    (s.UUIDField(format="hex"), {"type": "uuid"}, ("uuid", False), [], None),
    (s.ChoiceField(choices=[1, "a"], allow_blank=True),
     {"type": "choice", "map": {"1": 1, "a": "a"}, "allow_blank": True}, ("choice", False), [],
     None),
    (s.MultipleChoiceField(choices=[1]), {"type": "python"}, ("python", False), [],
     "MultipleChoiceField overrides ChoiceField.to_internal_value"),
    (s.ListField(child=s.IntegerField(allow_null=True), max_length=3, allow_empty=False),
     {"type": "list", "child": {"type": "int", "max_value": None, "min_value": None},
      "child_allow_null": True, "allow_empty": False, "max_length": 3, "min_length": None},
     ("list[int]", False), [], None),
    (s.ListField(child=s.ListField(child=s.CharField())), {"type": "list"},
     ("list[list[char]]", False), [], None),
    (s.ListField(child=s.SlugField()), {"type": "list"}, ("list[char]", False), [], None),
    (s.ListField(child=s.URLField()), {"type": "python"}, ("python", False), [],
     "items have validators: URLValidator"),
    (s.ListField(child=s.TimeField()), {"type": "python"}, ("python", False), [],
     "items: no native validation for TimeField"),
    (s.ListField(), {"type": "python"}, ("python", False), [],
     "items: no native validation for _UnvalidatedField"),
    (s.DictField(), {"type": "python"}, ("python", False), [],
     "no native validation for DictField"),
    (s.JSONField(), {"type": "python"}, ("python", False), [],
     "no native validation for JSONField"),
    (s.HiddenField(default=1), {"type": "python"}, ("python", False), [],
     "no native validation for HiddenField"),
    (s.CharField(validators=[lambda value: None]), {"type": "char"}, ("char", True), ["<lambda>"],
     None),
]


@pytest.mark.parametrize("field, expected, pair, validators, reason", FIELDS,
                         ids=lambda v: type(v).__name__)
def test_field_strategies(field, expected, pair, validators, reason):
    val, got_pair, got_validators, reasons = described(field)
    assert {key: val[key] for key in expected} == expected
    assert got_pair == pair
    assert got_validators == validators
    if reason is None:
        assert reasons == []
    else:
        assert len(reasons) == 1 and reason in reasons[0], reasons


def test_email_validator_with_own_patterns_is_left_to_python():
    validator = dv.EmailValidator()
    validator.user_regex = dv.EmailValidator.user_regex
    val, pair, validators, _ = described(s.CharField(validators=[validator]))
    assert (val["email"], pair, validators) == (False, ("char", True), ["EmailValidator"])


@pytest.mark.parametrize("method", ["to_internal_value", "run_validation", "get_value",
                                    "run_validators", "validate_empty_values"])
def test_methods_set_on_the_live_field_count(method):
    serializer = type("One", (s.Serializer,), {"f": s.IntegerField()})()
    setattr(serializer.fields["f"], method, lambda *args: None)
    row = _plans.input_plan_for(serializer, detailed=True).rows[0]
    assert row.reasons == [f"instance overrides {method}"]


def test_write_fields_sources_methods_and_flags():
    class Writes(s.Serializer):
        id = s.IntegerField(read_only=True)
        name = s.CharField(allow_null=True)
        city = s.CharField(source="address.city")
        whole = s.DictField(source="*")
        secret = s.CharField(write_only=True)

        def validate_name(self, value):
            return value

    serializer = Writes()
    plan = _plans.input_plan_for(serializer, detailed=True)
    specs = {spec["name"]: spec for spec in plan.specs}
    assert list(specs) == ["name", "city", "whole", "secret"]
    assert specs["name"]["validate_method"] == serializer.validate_name
    assert specs["name"]["allow_null"] is True
    assert specs["city"]["source_attrs"] == ["address", "city"]
    assert specs["whole"]["source_attrs"] == []
    assert "validate_method" not in specs["city"]
    assert list(plan.compiled.describe()["write"]) == ["name", "city", "whole", "secret"]


class Item(s.Serializer):
    n = s.IntegerField()


class Checked(Item):
    def validate(self, attrs):
        return attrs


class WithValidators(Item):
    class Meta:
        validators = [lambda attrs: None]


class OwnInput(Item):
    def to_internal_value(self, data):
        return super().to_internal_value(data)


class ChildLoop(s.ListSerializer):
    def run_child_validation(self, data):
        return super().run_child_validation(data)


class ChildLoopItem(Item):
    class Meta:
        list_serializer_class = ChildLoop


@pytest.mark.parametrize("field, expected, reason", [
    (Item(), {"type": "nested"}, None),
    (Item(many=True, max_length=4, allow_empty=False),
     {"type": "nested", "many": True, "max_length": 4, "min_length": None,
      "allow_empty": False}, None),
    (Checked(), {"type": "python"}, "Checked overrides Serializer.validate"),
    (Checked(many=True), {"type": "python"}, "Checked overrides Serializer.validate"),
    (WithValidators(), {"type": "python"}, "WithValidators has validators"),
    (Item(validators=[lambda attrs: None]), {"type": "python"}, "Item has validators"),
    # many=True hands the validators to the child serializer.
    (Item(many=True, validators=[lambda attrs: None]), {"type": "python"}, "Item has validators"),
    (OwnInput(), {"type": "python"}, "OwnInput overrides to_internal_value"),
    (ChildLoopItem(many=True), {"type": "python"},
     "ChildLoop overrides ListSerializer.run_child_validation"),
])
def test_nested_serializers(field, expected, reason):
    val, _, _, reasons = described(field)
    assert {key: val[key] for key in expected} == expected
    if reason is None:
        assert reasons == []
        assert val["serializer"].describe()["write"] == {"n": ("int", False)}
    else:
        assert len(reasons) == 1 and reason in reasons[0], reasons


class WithMethod(Item):
    def validate_n(self, value):
        return value


class WithTime(Item):
    at = s.TimeField()


class WithRegex(Item):
    code = s.RegexField(r"^[a-z]+$")


class WithCheck(Item):
    code = s.CharField(validators=[lambda value: None])


@pytest.mark.parametrize("field, kind, reason", [
    (WithRegex(), "nested", None),
    (WithRegex(many=True), "nested_many", None),
    (WithMethod(), "python", "WithMethod.validate_n() runs Python code an error would repeat"),
    (WithMethod(many=True), "python", "WithMethod.validate_n()"),
    (WithTime(), "python", "WithTime.at runs in Python (no native validation for TimeField)"),
    (WithCheck(), "python", "WithCheck.code has validator <lambda>, which an error would run"),
])
def test_nested_serializers_run_natively_only_without_user_code(field, kind, reason):
    _, pair, _, reasons = described(field)
    assert pair[0] == kind
    if reason is None:
        assert reasons == []
    else:
        assert len(reasons) == 1 and reason in reasons[0], reasons


def test_model_serializer_validators_are_left_to_python():
    class Unique(s.ModelSerializer):
        class Meta:
            model = Author
            fields = ["id", "name", "email", "born"]
            extra_kwargs = {"name": {"validators": [UniqueValidator(Author.objects.all())]}}

    text = vellorin_core.explain(Unique(), side="input")
    rows = {line.split()[0]: line.split()[1:] for line in text.splitlines()[3:-1]}
    assert list(rows) == ["name", "email", "born"]
    assert rows["name"] == ["CharField", "char", "python:", "UniqueValidator"]
    assert rows["email"] == ["EmailField", "char", "-"]
    assert rows["born"] == ["DateField", "date", "-"]


def test_serializer_with_own_writable_fields_runs_in_python():
    class OwnWritable(Item):
        @property
        def _writable_fields(self):
            return []

    serializer = OwnWritable()
    assert _plans.input_plan_for(serializer).reason == \
        "OwnWritable overrides Serializer._writable_fields"
    assert vellorin_core.compile_serializer(serializer).describe()["write"] == {}
    assert vellorin_core.compile_serializer(serializer).describe()["read"] == {
        "n": ("attrs", "int")}
    assert "input:\n  runs in Python: OwnWritable overrides Serializer._writable_fields" in \
        vellorin_core.explain(serializer, side="both")


def test_input_plan_follows_setting_changes():
    class When(s.Serializer):
        at = s.DateTimeField()
        day = s.DateField()

    serializer = When()
    specs = _plans.input_plan_for(serializer, detailed=True).specs
    assert specs[0]["val"] == {"type": "datetime", "use_tz": True}
    with override_settings(USE_TZ=False, REST_FRAMEWORK={"DATE_INPUT_FORMATS": ["%d"]}):
        specs = _plans.input_plan_for(serializer, detailed=True).specs
        assert specs[0]["val"] == {"type": "datetime", "use_tz": False}
        assert specs[1]["val"] == {"type": "python"}
    assert _plans.input_plan_for(serializer, detailed=True).specs[1]["val"] == {"type": "date"}


def test_explain_sides():
    class Shown(s.ModelSerializer):
        class Meta:
            model = Book
            fields = ["id", "title", "starts"]

    output = vellorin_core.explain(Shown())
    assert "input:" not in output
    both = vellorin_core.explain(Shown(), side="both")
    # Both tables, then the one line about the class's plan.
    table, sharing = output.rstrip("\n").rsplit("\n", 1)
    assert both.startswith(table) and both.endswith(sharing + "\n")
    lines = vellorin_core.explain(Shown(), side="input").splitlines()
    assert lines[:2] == ["Shown", "input:"]
    assert lines[2].split() == ["field", "class", "val", "validators", "python", "because"]
    assert lines[3].split() == ["title", "CharField", "char", "-"]
    assert lines[4].split()[:3] == ["starts", "TimeField", "python"]
    assert lines[4].endswith("no native validation for TimeField")
    with pytest.raises(ValueError, match="side must be"):
        vellorin_core.explain(Shown(), side="write")


def test_a_field_that_cannot_be_described_keeps_the_output_side():
    class Unreadable:
        def __bool__(self):
            raise RuntimeError("no truth today")

    class Holder(s.Serializer):
        a = s.IntegerField()
        b = s.CharField(required=False)

    serializer = Holder()
    serializer.fields["b"].allow_blank = Unreadable()
    with pytest.warns(_plans.CompileWarning, match="input could not be compiled"):
        assert _plans.input_plan_for(serializer).reason.startswith(
            "input could not be compiled: RuntimeError")
    assert vellorin_core.compile_serializer(serializer).describe() == {
        "read": {"a": ("attrs", "int"), "b": ("attrs", "str")}, "write": {}}


@pytest.mark.parametrize("fields, needs", [
    ({"a": s.IntegerField()}, False),
    ({"a": s.DateTimeField()}, True),
    ({"a": s.DateTimeField(default_timezone=PARIS)}, False),
    ({"a": s.ListField(child=s.DateTimeField())}, True),
    ({"a": type("Inner", (s.Serializer,), {"at": s.DateTimeField()})(many=True)}, True),
    ({"a": s.DateTimeField(read_only=True)}, False),
])
def test_current_zone_is_read_only_when_a_datetime_follows_it(fields, needs):
    serializer = type("Z", (s.Serializer,), fields)()
    plan = _plans.input_plan_for(serializer)
    assert plan.needs_tz is needs
    # A plan made for validating keeps only its compiled form; asking for
    # details rebuilds it with them.
    assert not plan.specs and not plan.rows and not plan.detailed
    detailed = _plans.input_plan_for(serializer, detailed=True)
    assert detailed is not plan and len(detailed.specs) == len(detailed.rows)
    assert detailed.needs_tz is needs
    assert _plans.input_plan_for(serializer) is detailed
