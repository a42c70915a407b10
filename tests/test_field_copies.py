"""Fields made from a recipe have the state DRF's construction gives them:
the same types, keys in the same order and equal values; what DRF shares
between two copies shared, what it makes new in each made new, with the
same aliasing; the creation counter taken as DRF takes it. Fields whose
construction runs code that a recipe would skip have none. A malformed
recipe is an error, never a crash."""

import copy
import datetime
import decimal
import re

import pytest
from django.core.validators import MinLengthValidator, RegexValidator
from rest_framework import fields as f
from rest_framework import serializers as s
from rest_framework.fields import Field
from vc_testapp.models import Author, Book

import vellorin_core
from vellorin_core import _vellorin_core as core
from vellorin_core._field_copies import _record, recipe, remake
from vellorin_core._setup import copy_field

pytestmark = pytest.mark.django_db


def _pattern(first, second):
    """How `second` relates to `first`, walked in parallel: types, atoms,
    keys, and at each place whether the two are the same object; objects
    met again are named by the place they were first met."""
    out = []
    seen_first, seen_second = {}, {}

    def walk(a, b, path):
        if id(a) in seen_first or id(b) in seen_second:
            out.append((path, "again", seen_first.get(id(a)), seen_second.get(id(b))))
            return
        assert type(a) is type(b), (path, a, b)
        if isinstance(a, (str, int, float, bytes, bool, type(None))):
            out.append((path, "atom", a == b))
            return
        seen_first[id(a)] = seen_second[id(b)] = path
        out.append((path, type(a).__name__, a is b))
        if a is b:
            return
        if type(a) is dict:
            out.append((path, "keys", list(a) == list(b)))
            for key in a:
                walk(a[key], b.get(key), f"{path}[{key!r}]")
        elif type(a) in (list, tuple):
            out.append((path, "len", len(a) == len(b)))
            for index, (x, y) in enumerate(zip(a, b)):
                walk(x, y, f"{path}[{index}]")
        elif hasattr(a, "__dict__"):
            out.append((path, "attrs", list(vars(a)) == list(vars(b))))
            for key in vars(a):
                if key != "_creation_counter":
                    walk(vars(a)[key], vars(b).get(key), f"{path}.{key}")

    walk(first, second, "$")
    return out


class Shout(s.CharField):
    """A user field class whose construction is DRF's."""

    default_error_messages = {"shy": "Speak up."}

    def to_representation(self, value):
        return str(value).upper()


class OwnValidators(s.CharField):
    def get_validators(self):
        return [MinLengthValidator(2)]


class OwnInit(s.IntegerField):
    def __init__(self, **kwargs):
        kwargs.setdefault("min_value", 0)
        super().__init__(**kwargs)


class Loud(s.CharField):
    @property
    def initial(self):
        return "read by the construction"

    @initial.setter
    def initial(self, value):
        pass


def _shared_list():
    return [lambda value: None]


SHARED = _shared_list()

# (name, field made by the user, whether it has a recipe)
DECLARED = [
    ("char", s.CharField(max_length=20, min_length=2, allow_blank=True), True),
    ("char read only", s.CharField(read_only=True, label="Name", help_text="h"), True),
    ("integer bounds", s.IntegerField(min_value=1, max_value=9), True),
    ("decimal", s.DecimalField(max_digits=6, decimal_places=2, coerce_to_string=False), True),
    ("float", s.FloatField(allow_null=True, default=1.5), True),
    ("boolean", s.BooleanField(), True),
    ("choice", s.ChoiceField(choices=[("a", "A"), ("b", "B"), ("Group", [("c", "C")])]), True),
    ("multiple choice", s.MultipleChoiceField(choices=["x", "y"], allow_empty=False), True),
    ("date", s.DateField(format="%d.%m.%Y", input_formats=["%d.%m.%Y"]), True),
    ("datetime", s.DateTimeField(default_timezone=datetime.timezone.utc), True),
    ("email", s.EmailField(max_length=50), True),
    ("uuid", s.UUIDField(format="hex"), True),
    ("url", s.URLField(max_length=30), False),  # Django's lazily compiled pattern
    ("slug", s.SlugField(allow_unicode=True), False),
    ("ip", s.IPAddressField(protocol="ipv4"), True),
    ("json", s.JSONField(binary=True), True),
    ("style and error messages", s.CharField(style={"base_template": "textarea.html"},
                                             error_messages={"blank": "no"}), True),
    ("user validator list", s.CharField(validators=SHARED), True),
    ("user default callable", s.DateField(default=datetime.date.today), True),
    ("user subclass", Shout(max_length=5), True),
    ("source", s.CharField(source="author.name"), True),
    ("method", s.SerializerMethodField(), True),
    ("hidden", s.HiddenField(default="x"), True),
    ("read only", s.ReadOnlyField(), True),
    ("duration", s.DurationField(max_value=datetime.timedelta(days=1)), True),
    ("decimal bounds", s.DecimalField(max_digits=4, decimal_places=1,
                                      min_value=decimal.Decimal("0.5")), True),
    # A field that holds another field, or code that a recipe would skip.
    ("list of ints", s.ListField(child=s.IntegerField()), False),
    ("dict", s.DictField(child=s.CharField()), False),
    ("regex", s.RegexField(r"^a+$"), False),
    ("relation", s.PrimaryKeyRelatedField(queryset=Author.objects.all()), False),
    ("own get_validators", OwnValidators(), False),
    ("own __init__", OwnInit(), False),
    ("property read by the construction", Loud(), False),
]


@pytest.mark.parametrize("name, declared, expected", DECLARED, ids=[d[0] for d in DECLARED])
def test_declared_field_made_from_recipe_has_drfs_state(name, declared, expected):
    make = lambda: copy.deepcopy(declared)  # noqa: E731  (DRF's copy of a declared field)
    field_recipe = recipe(make)
    assert (field_recipe is not None) == expected
    if field_recipe is None:
        return
    drf_first, drf_second = make(), make()
    counter = Field._creation_counter
    ours = remake(field_recipe)
    assert ours._creation_counter == counter and Field._creation_counter == counter + 1
    assert _pattern(drf_first, ours) == _pattern(drf_first, drf_second)
    assert repr(ours) == repr(drf_first)
    # Bound into a serializer, it behaves as DRF's.
    for field in (drf_first, ours):
        field.bind("value", s.Serializer())
    for value in ("ab", 3, "2024-01-02", None, "", "x" * 30):
        assert _outcome(ours.run_validation, value) == _outcome(drf_first.run_validation, value)
    # The recipe of the copy bound to a serializer (as the class plan's field
    # builder makes it, validators made) takes the serializer as argument.
    bound_recipe, _ = _record(make, 0, bound_to="value")
    assert bound_recipe is not None
    parent = s.Serializer()

    def bound(field):
        field.bind("value", parent)
        field.validators
        return field

    drf_first, drf_second = bound(make()), bound(make())
    ours = remake(bound_recipe, parent)
    assert ours.parent is parent and ours.field_name == "value"
    assert _pattern(drf_first, ours) == _pattern(drf_first, drf_second)


class OwnBind(s.CharField):
    def bind(self, field_name, parent):
        super().bind(field_name, parent)
        self.bound_to = type(parent).__name__


def test_field_whose_binding_is_its_own_has_no_bound_recipe():
    declared = OwnBind()
    make = lambda: copy.deepcopy(declared)  # noqa: E731
    assert recipe(make) is not None
    assert _record(make, 0, bound_to="value")[0] is None


def _outcome(call, value):
    try:
        return "ok", call(value)
    except Exception as exc:  # the error itself is compared
        return type(exc).__name__, getattr(exc, "detail", str(exc))


class BookFields(s.ModelSerializer):
    class Meta:
        model = Book
        fields = ["id", "title", "pages", "price", "created", "author", "tags"]
        extra_kwargs = {"pages": {"max_value": 500}}


def test_model_fields_made_from_recipes_have_drfs_state():
    """A ModelSerializer's fields, made anew from their arguments as the
    class plan makes them."""
    serializer = BookFields()
    template = serializer.fields
    have = {}
    for name, field in template.items():
        make = lambda field=field: copy_field(serializer, field)  # noqa: E731
        field_recipe = recipe(make)
        have[name] = field_recipe is not None
        if field_recipe is not None:
            assert _pattern(make(), remake(field_recipe)) == _pattern(make(), make()), name
    # A relation made from the model shares its queryset, as DRF's does; a
    # many-to-many relation holds a field of its own: it keeps DRF's
    # construction.
    assert have == {"id": True, "title": True, "pages": True, "price": True, "created": True,
                    "author": True, "tags": False}


def test_serializer_fields_made_from_recipes_give_drfs_results():
    class Shouting(s.Serializer):
        title = Shout(max_length=8)
        pages = s.IntegerField(min_value=1)
        when = s.DateTimeField()

    class Book(s.ModelSerializer):
        class Meta:
            model = BookFields.Meta.model
            fields = ["title", "pages", "price"]

    cases = [
        (Shouting, {"title": "abc", "pages": 3, "when": "2024-01-02T03:04:05Z"}),
        (Shouting, {"title": "far too long", "pages": 0}),
        (Book, {"title": "t", "pages": 3, "price": "1.50"}),
        (Book, {"title": "", "pages": "x", "price": "1.234"}),
        # Relations have no recipe: the other fields are made one by one.
        (BookFields, {"title": "t", "pages": 3, "price": "1.50", "author": 999, "tags": []}),
    ]
    for cls, payload in cases:
        from django.http import QueryDict
        from urllib.parse import urlencode

        for data in (payload, QueryDict(urlencode(payload))):
            results = []
            for enabled in (False, True, True):
                (vellorin_core.enable if enabled else vellorin_core.disable)()
                try:
                    before = Field._creation_counter
                    serializer = cls(data=data)
                    valid = serializer.is_valid()
                    fields = serializer.fields
                    # The fields take DRF's counter in their order, as DRF's
                    # construction gives it.
                    results.append((valid, dict(serializer.errors),
                                    dict(serializer.validated_data) if valid else None,
                                    [repr(field) for field in fields.values()],
                                    [field._creation_counter - before
                                     for field in fields.values()]))
                finally:
                    vellorin_core.disable()
            # The first accelerated use makes the class plan, which counts
            # fields of its own; the second one counts as DRF does.
            assert results[0][:4] == results[1][:4], (cls.__name__, data)
            assert results[0] == results[2], (cls.__name__, data)


class Slotted:
    __slots__ = ("a",)


class OwnSetattr:
    def __setattr__(self, name, value):
        raise AssertionError("not called")


@pytest.mark.parametrize("bad, error", [
    (None, TypeError),
    ((), TypeError),
    ((99, None), ValueError),
    ((6, 0), ValueError),  # a slot never made
    ((6, 10**30), ValueError),
    ((2, ((6, 0),), 0), None),  # a list holding itself is fine
    ((3, ((6, 0),), 0), ValueError),  # a tuple cannot hold itself
    ((1, ("a",), (), -1), TypeError),
    ((7, [], -1), TypeError),
    ((4, dict, (), (), -1), TypeError),  # object.__new__ refuses a dict subclass layout
    ((4, int, (), (), -1), TypeError),
    ((4, OwnSetattr, (), (), -1), TypeError),
    ((4, Slotted, ("a",), ((0, 1),), -1), None),
    ((4, Slotted, ("b",), ((0, 1),), -1), AttributeError),
    ((4, type("Plain", (), {}), (1,), ((0, 1),), -1), TypeError),
    ((5, object), AttributeError),
    ((2, ((0, 1), (0, 2)), 0, 0), TypeError),
])
def test_malformed_recipes_are_errors(bad, error):
    if error is None:
        made = core._remake(bad)
        if type(made) is list:
            assert made[0] is made
        else:
            assert made.a == 1
        return
    with pytest.raises(error):
        core._remake(bad)


def test_deep_recipe_is_an_error():
    node = (0, 1)
    for _ in range(100):
        node = (2, (node,), -1)
    with pytest.raises(ValueError, match="too deeply"):
        core._remake(node)


def test_regex_shared_between_copies_stays_shared():
    """A compiled pattern given as an argument is shared by DRF's copies
    (not deep-copied): the recipe shares it too."""
    pattern = re.compile("^[a-z]+$")
    declared = s.CharField(validators=[RegexValidator(pattern)])
    field_recipe = recipe(lambda: copy.deepcopy(declared))
    assert field_recipe is not None
    ours, drf = remake(field_recipe), copy.deepcopy(declared)
    assert ours.validators[0] is drf.validators[0] is declared.validators[0]
