"""Turns one live DRF serializer instance into a `CompiledSerializer`.

For every readable field this module writes a field specification: how the raw
value is fetched (`get`) and how it is rendered (`repr`). For every writable
field it writes one too: how the incoming value is validated (`val`) and
whether validators or a `validate_<name>` method remain for Python. It picks
the most native strategy that gives exactly DRF's result for that field as it
is configured right now, and the Python strategy (the field's own
`get_attribute`, `to_representation` or whole input pipeline) wherever that
cannot be certified: a field class that overrides a method the native path
replaces, a setting or argument other than the defaults the native path
reproduces, a relation it does not know. The output and input sides are
compiled separately, each when first needed.

Every decision is recorded with its reason, so that `explain()` can show why a
field runs in Python.
"""

import inspect
import re

from django.conf import settings
from django.core import validators as _dv
from django.core.exceptions import FieldDoesNotExist
from django.core.signals import setting_changed
from django.db import models
from django.db.models.fields import related_descriptors as rd
from django.utils.functional import SimpleLazyObject
from rest_framework import fields as drf_fields
from rest_framework import relations as drf_relations
from rest_framework import serializers as drf_serializers
from rest_framework.settings import ISO_8601, api_settings
from rest_framework.utils.serializer_helpers import BindingDict
from rest_framework.validators import ProhibitSurrogateCharactersValidator

from . import _versions
from ._vellorin_core import CompiledSerializer

# Attributes under which a serializer instance keeps its compiled forms.
CACHE_ATTR = "_vellorin_compiled"
INPUT_CACHE_ATTR = "_vellorin_compiled_input"

# Bumped whenever a Django setting changes (override_settings, tests): the
# strategies read USE_TZ and DRF's settings, so plans made before are stale.
_EPOCH = [0]


def _settings_changed(**kwargs):
    _EPOCH[0] += 1


setting_changed.connect(_settings_changed, dispatch_uid="vellorin_core.compile")

F = drf_fields
R = drf_relations
S = drf_serializers


class Plan:
    """What was decided for the output side of one serializer: its compiled
    form (or why there is none) and, when asked for, one row per readable
    field with the specifications it was compiled from."""

    __slots__ = ("compiled", "reason", "rows", "snapshot", "specs", "epoch", "detailed")

    def __init__(self, compiled, reason, snapshot, specs=None, rows=None):
        self.epoch = _EPOCH[0]
        self.compiled = compiled
        self.reason = reason
        self.snapshot = snapshot
        # As for input plans, the specifications and rows are kept only for
        # explain() and compile_serializer(): a serializer made for one
        # request and its plan are freed by the garbage collector (DRF's
        # fields and serializers refer to each other), and every object kept
        # here would make its collections longer.
        self.detailed = specs is not None or compiled is None
        self.specs = specs if specs is not None else ()
        self.rows = rows if rows is not None else ()

    def fill_kinds(self):
        """Sets each row's kinds as the compiled serializer reports them."""
        if self.compiled is None:
            return self
        described = self.compiled.describe()["read"]
        for row in self.rows:
            row.get_kind, row.repr_kind = described[row.name]
            if row.nested is not None:
                row.nested.fill_kinds()
        return self


class InputPlan:
    """What was decided for the input side of one serializer: its compiled
    form holding the write fields only (or why there is none) and one row per
    writable field. Built apart from the output side, and only when the input
    loop is first needed, so that `.data` alone never pays for it, nor
    `is_valid()` alone for the output side."""

    __slots__ = ("compiled", "reason", "rows", "snapshot", "specs", "epoch", "needs_tz",
                 "detailed", "impure")

    def __init__(self, compiled, reason, snapshot, needs_tz=False, specs=None, rows=None,
                 impure=None):
        self.epoch = _EPOCH[0]
        self.compiled = compiled
        self.reason = reason
        self.snapshot = snapshot
        # Why the loop may run Python code other than pure validators (a
        # validate_<name> method, a field validated in Python, another
        # validator), or None.
        self.impure = impure
        # Whether the loop reads the current time zone (a datetime field
        # following USE_TZ, here or in a nested serializer).
        self.needs_tz = needs_tz
        # The specifications and rows are kept only when asked for (explain,
        # compile_serializer): a plan made for validating keeps nothing but
        # its compiled form, so that a serializer used for one request leaves
        # little garbage behind.
        self.detailed = specs is not None or compiled is None
        self.specs = specs if specs is not None else ()
        self.rows = rows if rows is not None else ()

    def fill_kinds(self):
        """Sets each row's kind as the compiled serializer reports it."""
        if self.compiled is None:
            return self
        described = self.compiled.describe()["write"]
        for row in self.rows:
            row.val_kind = described[row.name][0]
            if row.nested is not None:
                row.nested.fill_kinds()
        return self


class Row:
    """One readable field: its name, class, chosen kinds and the reasons for any
    Python strategy; `nested` is the plan of a nested serializer."""

    __slots__ = ("name", "field", "get_kind", "repr_kind", "reasons", "nested")

    def __init__(self, name, field, get_kind, repr_kind, reasons, nested):
        self.name = name
        self.field = field
        self.get_kind = get_kind
        self.repr_kind = repr_kind
        self.reasons = reasons
        self.nested = nested


# ---------------------------------------------------------------------------
# Method identity checks


def class_attr(cls, name):
    """`name` as the class dictionaries along `cls.__mro__` define it (no
    descriptor is invoked), or None."""
    key = (cls, name)
    found = _CLASS_ATTRS.get(key, _MISSING)
    if found is not _MISSING:
        return found
    for klass in cls.__mro__:
        found = klass.__dict__.get(name, _MISSING)
        if found is not _MISSING:
            break
    else:
        found = None
    _CLASS_ATTRS[key] = found
    return found


# class_attr's answers while one compilation runs: the same classes and
# names are asked about for every field. Emptied when a compilation starts
# and ends, so that classes patched between compilations are read afresh.
_CLASS_ATTRS = {}


_MISSING = object()

def _class_override(cls, base, names):
    """The first of `names` that `cls` resolves to another object than
    `base` does, or None. Not cached: tests and applications patch methods
    of field classes at run time."""
    if cls.__getattribute__ is not object.__getattribute__:
        return "__getattribute__"
    for name in names:
        if class_attr(cls, name) is not class_attr(base, name):
            return name
    return None


def _override(obj, base, names):
    """The first of `names` that `obj` does not take from `base`, or None.

    A method counts as overridden when the object's class resolves it to
    another object than `base` does, or when the instance itself holds it.
    """
    instance_dict = getattr(obj, "__dict__", None)
    if instance_dict:
        for name in names:
            if name in instance_dict:
                return name
    return _class_override(type(obj), base, names)


def _override_reason(obj, base, names):
    name = _override(obj, base, names)
    if name is None:
        return None
    if name in getattr(obj, "__dict__", {}):
        return f"instance overrides {name}"
    return f"{type(obj).__name__} overrides {base.__name__}.{name}"


# ---------------------------------------------------------------------------
# Serializer classes whose field loop is DRF's own


_STANDARD = []


def _standard_functions():
    if not _STANDARD:
        from . import serializers as accel

        _STANDARD.append((accel.standard_serializer_functions(), accel.standard_list_functions(),
                          accel.standard_input_functions()))
    return _STANDARD[0]


def _resolves_to_standard(cls, name, standard, passthrough):
    """True when `cls.<name>` ends at one of `standard`, looking through the
    functions in `passthrough` (the mixin's, which defer to the next class)."""
    for klass in cls.__mro__:
        func = klass.__dict__.get(name)
        if func is None:
            continue
        if func in passthrough:
            continue
        return func in standard
    return False


def loop_reason(serializer):
    """Why DRF's field loop (`Serializer.to_representation`) cannot run
    natively for this serializer, or None. Callers have already been asked to
    run that loop, so overrides of `to_representation` do not matter here."""
    if isinstance(serializer, S.ListSerializer) or not isinstance(serializer, S.Serializer):
        return f"{type(serializer).__name__} is not a Serializer"
    return _override_reason(serializer, S.Serializer, ("_readable_fields",))


def serializer_reason(serializer):
    """Why `serializer.to_representation(x)` is not DRF's field loop that can
    run natively, or None."""
    reason = loop_reason(serializer)
    if reason:
        return reason
    (standard, passthrough), _, _ = _standard_functions()
    if "to_representation" in serializer.__dict__ or not _resolves_to_standard(
            type(serializer), "to_representation", standard, passthrough):
        return f"{type(serializer).__name__} overrides to_representation"
    return None


def list_serializer_reason(list_serializer):
    """Why `list_serializer.to_representation(x)` is not DRF's loop over the
    child's native loop, or None."""
    _, (standard, passthrough), _ = _standard_functions()
    if "to_representation" in list_serializer.__dict__ or not _resolves_to_standard(
            type(list_serializer), "to_representation", standard, passthrough):
        return f"{type(list_serializer).__name__} overrides to_representation"
    return serializer_reason(list_serializer.child)


# ---------------------------------------------------------------------------
# Django model relations


# (model, name) -> what `_find_relation` found. Model classes live as long as
# the process; the table is bounded all the same.
_RELATIONS = {}


def _relation(model, name):
    """How attribute `name` of instances of exactly `model` reaches a relation.

    Returns (step spec, related model, is_many) or None when `name` is not a
    relation accessor that Django's own descriptor answers.
    """
    key = (model, name, class_attr(model, "pk"))
    try:
        return _RELATIONS[key]
    except KeyError:
        pass
    found = _find_relation(model, name)
    if len(_RELATIONS) < 4096:
        _RELATIONS[key] = found
    return found


def _find_relation(model, name):
    opts = getattr(model, "_meta", None)
    if opts is None or getattr(opts, "is_composite_pk", False):
        return None
    descriptor = inspect.getattr_static(model, name, None)
    kind = type(descriptor)
    # Django's managers test `instance.pk`; Django's own `pk` property reads
    # the primary key's column, which is read directly then (the property
    # runs Python code for every instance).
    pk = opts.pk.attname if class_attr(model, "pk") is models.Model.__dict__["pk"] else "pk"
    if kind in (rd.ForwardManyToOneDescriptor, rd.ForwardOneToOneDescriptor):
        field = descriptor.field
        step = {"kind": "forward", "cache_name": field.cache_name, "null": bool(field.null),
                "name": name, "model": model}
        return step, field.related_model, False
    if kind is rd.ReverseOneToOneDescriptor:
        rel = descriptor.related
        step = {"kind": "reverse_one", "cache_name": rel.cache_name, "name": name, "model": model}
        return step, rel.related_model, False
    if kind is rd.ReverseManyToOneDescriptor:
        rel = descriptor.rel
        step = {"kind": "many", "required": [pk], "cache_name": rel.cache_name,
                "name": name, "model": model}
        return step, rel.related_model, True
    if kind is rd.ManyToManyDescriptor:
        rel = descriptor.rel
        if descriptor.reverse:
            field = rel.field
            cache_name = field.related_query_name()
            source = rel.through._meta.get_field(field.m2m_reverse_field_name())
            related = field.model
        else:
            field = rel.field
            cache_name = field.name
            source = rel.through._meta.get_field(field.m2m_field_name())
            related = field.related_model
        required = [pk]
        for _lh, rh in source.related_fields:
            if not rh.primary_key and rh.attname not in required:
                required.append(rh.attname)
        step = {"kind": "many", "required": required, "cache_name": cache_name,
                "name": name, "model": model}
        return step, related, True
    return None


def _steps(source_attrs, model):
    """The native attribute chain for `source_attrs` starting at instances of
    `model` (None when unknown). Relation caches are used where the model
    says which relation a name reaches; a to-many relation only as the last
    step, since a prefetched list is not interchangeable with the manager
    further down a chain."""
    steps = []
    last = len(source_attrs) - 1
    for index, name in enumerate(source_attrs):
        found = _relation(model, name) if model is not None else None
        if found is None:
            steps.append(name)
            model = None
            continue
        step, related, many = found
        if many and index != last:
            steps.append(name)
            model = None
            continue
        steps.append(dict(step, required=list(step["required"])) if many else dict(step))
        model = related
    return steps


def serializer_model(serializer):
    """The model class a ModelSerializer serializes, or None."""
    if isinstance(serializer, S.ModelSerializer):
        meta = getattr(type(serializer), "Meta", None)
        model = getattr(meta, "model", None)
        if isinstance(model, type) and issubclass(model, models.Model):
            return model
    return None


# ---------------------------------------------------------------------------
# `get`: fetching the raw value


# (field class, source_attrs, model, methods) -> (get spec, reason): the choice
# depends on nothing else once no method is set on the field instance itself.
_GET_SPECS = {}
_GET_METHODS = ("get_attribute", "use_pk_only_optimization")


def _get_spec(field, model):
    """(get spec or None, reason or None)."""
    instance_dict = field.__dict__
    if "get_attribute" in instance_dict or "use_pk_only_optimization" in instance_dict:
        return _choose_get(field, model)
    cls = type(field)
    # The methods the choice rests on are part of the key, so a class or model
    # patched at run time is looked at afresh.
    key = (cls, tuple(field.source_attrs), model, class_attr(cls, "get_attribute"),
           class_attr(model, "pk") if model is not None else None)
    if isinstance(field, R.RelatedField):
        key += (class_attr(cls, "use_pk_only_optimization"),
                class_attr(model, "serializable_value") if model is not None else None)
    try:
        return _GET_SPECS[key]
    except KeyError:
        pass
    found = _choose_get(field, model)
    if len(_GET_SPECS) < 4096:
        _GET_SPECS[key] = found
    return found


def _choose_get(field, model):
    source_attrs = field.source_attrs

    if isinstance(field, R.ManyRelatedField):
        reason = _override_reason(field, R.ManyRelatedField, ("get_attribute",))
        if reason:
            return None, reason
        if len(source_attrs) != 1 or model is None:
            return None, "to-many relation of an unknown model"
        found = _relation(model, source_attrs[0])
        if found is None or not found[2]:
            return None, f"'{source_attrs[0]}' is not a to-many relation of {model.__name__}"
        step = dict(found[0], required=list(found[0]["required"]))
        return {"type": "many", "attrs": [step]}, None

    if isinstance(field, R.RelatedField):
        reason = _override_reason(field, R.RelatedField, ("get_attribute",))
        if reason:
            return None, reason
        pk_only = class_attr(type(field), "use_pk_only_optimization")
        if "use_pk_only_optimization" in getattr(field, "__dict__", {}):
            return None, "instance overrides use_pk_only_optimization"
        if pk_only is R.RelatedField.__dict__["use_pk_only_optimization"] or not source_attrs:
            return _plain_get(source_attrs, model), None
        if pk_only is not R.PrimaryKeyRelatedField.__dict__["use_pk_only_optimization"]:
            return None, f"{type(field).__name__} has its own pk-only shortcut"
        return _pk_only_get(source_attrs, model)

    reason = _override_reason(field, F.Field, ("get_attribute",))
    if reason:
        return None, reason
    return _plain_get(source_attrs, model), None


def _plain_get(source_attrs, model):
    if not source_attrs:
        return {"type": "star"}
    return {"type": "attrs", "attrs": _steps(source_attrs, model)}


def _pk_only_get(source_attrs, model):
    """DRF's pk-only shortcut reads `serializable_value(name)`, which is the
    foreign key's `attname` on a model instance: read that column natively."""
    if len(source_attrs) != 1 or model is None:
        return None, "pk-only shortcut over a dotted source or an unknown model"
    if class_attr(model, "serializable_value") is not models.Model.__dict__["serializable_value"]:
        return None, f"{model.__name__} overrides serializable_value"
    name = source_attrs[0]
    try:
        model_field = model._meta.get_field(name)
    except FieldDoesNotExist:
        return None, f"'{name}' is not a field of {model.__name__}"
    attname = getattr(model_field, "attname", None)
    if not isinstance(attname, str) or not model_field.concrete:
        return None, f"'{name}' is not a concrete field of {model.__name__}"
    return {"type": "pk_attname", "attname": attname, "from_dict": True}, None


# ---------------------------------------------------------------------------
# `repr`: rendering the value


def _iso(field, setting):
    fmt = getattr(field, "format", setting)
    if isinstance(fmt, str) and fmt.lower() == ISO_8601:
        return None
    return f"output format {fmt!r} is not ISO 8601"


def _native_text_field(field, base):
    return _override_reason(field, base, ("to_representation",))


def repr_spec(field, memo, get_kind=None):
    """(repr spec, list of reasons for Python strategies inside it, nested plan)."""
    spec, reason, nested = _repr_spec(field, memo, get_kind)
    if reason is not None:
        return {"type": "python"}, [reason], None
    notes = []
    if spec["type"] in ("list", "dict") and spec["child"]["type"] == "python":
        child_reason = _repr_spec(spec["child_field"], memo, None)[1]
        notes.append(f"items: {child_reason}")
    return spec, notes, nested


def _repr_spec(field, memo, get_kind):
    """(spec, reason, nested plan); a reason means: use the Python strategy."""
    if isinstance(field, S.BaseSerializer):
        return _nested_spec(field, memo)
    cls = type(field)
    if cls.__getattribute__ is not object.__getattribute__:
        return None, f"{cls.__name__} overrides __getattribute__", None
    instance_dict = field.__dict__
    if "to_representation" in instance_dict:
        return None, "instance overrides to_representation", None
    handler = _REPR_HANDLERS.get(class_attr(cls, "to_representation"))
    if handler is None:
        return None, _unknown_reason(cls), None
    spec, reason = handler(field, memo, get_kind)
    return spec, reason, None


def _nested_spec(field, memo):
    if isinstance(field, S.ListSerializer):
        reason = list_serializer_reason(field)
        if reason:
            return None, reason, None
        plan = plan_for(field.child, memo)
        if plan.compiled is None:
            return None, plan.reason, None
        return {"type": "nested", "serializer": plan.compiled, "many": True}, None, plan
    reason = serializer_reason(field)
    if reason:
        return None, reason, None
    plan = plan_for(field, memo)
    if plan.compiled is None:
        return None, plan.reason, None
    return {"type": "nested", "serializer": plan.compiled}, None, plan


# One handler per DRF `to_representation` the native kinds reproduce:
# handler(field, memo, get kind) -> (spec, reason).

_STR = ({"type": "str"}, None)
_INT = ({"type": "int"}, None)
_FLOAT = ({"type": "float"}, None)
_PASSTHROUGH = ({"type": "passthrough"}, None)


def _bigint(field, memo, get_kind):
    # Without coercion BigIntegerField defers to IntegerField's int().
    if getattr(field, "coerce_to_string", api_settings.COERCE_BIGINT_TO_STRING):
        return None, "BigIntegerField renders as a string (coerce_to_string)"
    return _INT


def _bool(field, memo, get_kind):
    reason = _override_reason(field, F.BooleanField,
                              ("_lower_if_str", "TRUE_VALUES", "FALSE_VALUES", "NULL_VALUES"))
    return (None, reason) if reason else ({"type": "bool"}, None)


def _decimal(field, memo, get_kind):
    reason = _override_reason(field, F.DecimalField, ("quantize",))
    if reason:
        return None, reason
    if field.localize:
        return None, "DecimalField with localize"
    if field.normalize_output:
        return None, "DecimalField with normalize_output"
    coerce = getattr(field, "coerce_to_string", api_settings.COERCE_DECIMAL_TO_STRING)
    places = field.decimal_places
    digits = field.max_digits
    if places is not None and digits is None:
        return None, "DecimalField without max_digits quantizes in the thread's decimal context"
    for value in (places, digits):
        if value is not None and (type(value) is not int or value < 0):
            return None, "DecimalField with unusual decimal_places or max_digits"
    return ({"type": "decimal", "decimal_places": places, "max_digits": digits,
             "coerce_to_string": bool(coerce)}, None)


def _datetime(field, memo, get_kind):
    reason = (_override_reason(field, F.DateTimeField, ("enforce_timezone", "default_timezone"))
              or _iso(field, api_settings.DATETIME_FORMAT))
    if reason:
        return None, reason
    if hasattr(field, "timezone"):
        return {"type": "datetime", "timezone": field.timezone}, None
    return {"type": "datetime", "use_tz": bool(settings.USE_TZ)}, None


def _date(field, memo, get_kind):
    reason = _iso(field, api_settings.DATE_FORMAT)
    return (None, reason) if reason else ({"type": "date"}, None)


def _time(field, memo, get_kind):
    reason = _iso(field, api_settings.TIME_FORMAT)
    return (None, reason) if reason else ({"type": "time"}, None)


def _uuid(field, memo, get_kind):
    if field.uuid_format != "hex_verbose":
        return None, f"UUIDField format {field.uuid_format!r}"
    return {"type": "uuid"}, None


def _choice(field, memo, get_kind):
    mapping = getattr(field, "choice_strings_to_values", None)
    if type(mapping) is not dict:
        return None, "choices map is not a dict"
    return {"type": "choice", "map": mapping}, None


def _container(kind):
    def handler(field, memo, get_kind):
        child = field.child
        child_spec, child_reason, _ = _repr_spec(child, memo, None)
        if child_reason is not None:
            child_spec = {"type": "python"}
        return {"type": kind, "child": child_spec, "child_field": child}, None

    return handler


def _json(field, memo, get_kind):
    if field.binary:
        return None, "JSONField with binary"
    return _PASSTHROUGH


def _method(field, memo, get_kind):
    return {"type": "method", "method": getattr(field.parent, field.method_name)}, None


def _pk(field, memo, get_kind):
    if field.pk_field is not None:
        return None, "PrimaryKeyRelatedField with pk_field"
    if get_kind == "pk_attname":
        # The fetched value is the foreign key column itself.
        return {"type": "pk"}, None
    return {"type": "model_attr", "attname": "pk"}, None


def _pk_many(field, memo, get_kind):
    child = field.child_relation
    if not isinstance(child, R.PrimaryKeyRelatedField):
        return None, f"no native rendering for many={type(child).__name__}"
    reason = _override_reason(child, R.PrimaryKeyRelatedField, ("to_representation",))
    if reason:
        return None, f"child relation: {reason}"
    if child.pk_field is not None:
        return None, "PrimaryKeyRelatedField with pk_field"
    spec = {"type": "pk_many"}
    column = _pk_column(field)
    if column is not None:
        spec["model"], spec["attname"] = column
    return spec, None


def _pk_column(field):
    """(related model, primary key attname) when the related objects of a
    to-many field over a model relation take `pk` from Django's own property,
    which reads that column (the native kind then reads it directly from
    instances of exactly that model); otherwise None."""
    source_attrs = field.source_attrs
    model = serializer_model(field.parent) if field.parent is not None else None
    if model is None or len(source_attrs) != 1:
        return None
    found = _relation(model, source_attrs[0])
    if found is None or not found[2]:
        return None
    related = found[1]
    opts = getattr(related, "_meta", None)
    if opts is None or getattr(opts, "is_composite_pk", False) or opts.pk is None:
        return None
    base = models.Model.__dict__
    if (class_attr(related, "pk") is not base["pk"]
            or class_attr(related, "_get_pk_val") is not base["_get_pk_val"]):
        return None
    return related, opts.pk.attname


_REPR_HANDLERS = {
    F.CharField.__dict__["to_representation"]: lambda field, memo, get_kind: _STR,
    F.IntegerField.__dict__["to_representation"]: lambda field, memo, get_kind: _INT,
    **{cls.__dict__["to_representation"]: _bigint
       for cls in _versions.drf_classes(F, "BigIntegerField")},
    F.FloatField.__dict__["to_representation"]: lambda field, memo, get_kind: _FLOAT,
    F.BooleanField.__dict__["to_representation"]: _bool,
    F.DecimalField.__dict__["to_representation"]: _decimal,
    F.DateTimeField.__dict__["to_representation"]: _datetime,
    F.DateField.__dict__["to_representation"]: _date,
    F.TimeField.__dict__["to_representation"]: _time,
    F.UUIDField.__dict__["to_representation"]: _uuid,
    F.ChoiceField.__dict__["to_representation"]: _choice,
    F.ListField.__dict__["to_representation"]: _container("list"),
    F.DictField.__dict__["to_representation"]: _container("dict"),
    F.ReadOnlyField.__dict__["to_representation"]: lambda field, memo, get_kind: _PASSTHROUGH,
    F._UnvalidatedField.__dict__["to_representation"]:
        lambda field, memo, get_kind: _PASSTHROUGH,
    F.JSONField.__dict__["to_representation"]: _json,
    F.SerializerMethodField.__dict__["to_representation"]: _method,
    R.PrimaryKeyRelatedField.__dict__["to_representation"]: _pk,
    R.ManyRelatedField.__dict__["to_representation"]: _pk_many,
}


def _unknown_reason(cls):
    """Names the DRF method a field class overrides, if that is why it has no
    native rendering."""
    for base in cls.__mro__[1:]:
        if base.__module__.startswith("rest_framework.") and "to_representation" in base.__dict__:
            if base is not F.Field and base in _NATIVE_BASES:
                return f"{cls.__name__} overrides {base.__name__}.to_representation"
            break
    return f"no native rendering for {cls.__name__}"


_NATIVE_BASES = (
    F.CharField, F.IntegerField, *_versions.drf_classes(F, "BigIntegerField"), F.FloatField,
    F.BooleanField, F.DecimalField, F.DateTimeField, F.DateField, F.TimeField, F.UUIDField,
    F.ChoiceField, F.ListField, F.DictField, F.ReadOnlyField, F.JSONField,
    F.SerializerMethodField, R.PrimaryKeyRelatedField, R.ManyRelatedField,
)


# ---------------------------------------------------------------------------
# `val`: validating incoming values
#
# A write field runs natively only where DRF's own pipeline for it is the one
# the native kind reproduces: `get_value` (the key looked up in a plain dict),
# `validate_empty_values`, `run_validation`, `to_internal_value` and
# `run_validators` all DRF's for that class. Validators are compared by class
# and arguments with what the kind checks itself; any other validator is run
# by Python after the native value is made (`python_validators`).


class _Python(Exception):
    """Raised while building a `val` spec: the field runs in Python, for the
    reason given."""


def _count(value):
    """A length or digit bound usable natively: None or an exact int >= 0."""
    if value is None or (type(value) is int and 0 <= value < 2 ** 64):
        return value
    raise _Python(f"unusual bound {value!r}")


_I64 = (-(2 ** 63), 2 ** 63 - 1)


def _int_bound(value):
    """An IntegerField bound the native kind compares exactly, or None."""
    if type(value) is int and _I64[0] <= value <= _I64[1]:
        return value
    return None


def _float_bound(value):
    """A FloatField bound the native kind compares exactly, or None: Python
    compares a float with an int or a float exactly, with a Decimal or
    Fraction not in a way a double bound can reproduce."""
    if type(value) is float:
        return value
    if type(value) is int:
        try:
            float(value)
        except OverflowError:
            return None
        return value
    return None


def _validator_name(validator):
    return validator.__name__ if inspect.isfunction(validator) else type(validator).__name__


def _certify(field, bounded=(), free=(), email=False, slug=False):
    """Names of the validators of `field` that the native kind does not check
    itself. `bounded` pairs a validator class with the bound the kind checks
    (a validator of that class counts when its limit is exactly that bound);
    validators of the classes in `free` always count; with `email`, a plain
    EmailValidator counts; with `slug`, a slug RegexValidator counts."""
    rest = []
    for validator in field.validators:
        cls = type(validator)
        if cls in free:
            continue
        if email and cls is _dv.EmailValidator and _plain_email(validator):
            continue
        if slug and _slug_regex(validator):
            continue
        for bound_cls, bound in bounded:
            if cls is bound_cls and bound is not None:
                limit = validator.limit_value
                if type(limit) is type(bound) and limit == bound:
                    break
        else:
            rest.append(_validator_name(validator))
    return rest


def _plain_email(validator):
    # The class's own patterns: the native check accepts only addresses they
    # accept, whatever the allowed domain list.
    return not ({"user_regex", "domain_regex", "literal_regex"} & validator.__dict__.keys())


# The patterns of SlugField's validators (DRF's, either form, and Django's
# validate_slug): each matches every text of one or more ASCII letters,
# digits, "-" and "_", which the native check accepts (it defers the rest).
_SLUG_PATTERNS = (r"^[-a-zA-Z0-9_]+$", r"^[-a-zA-Z0-9_]+\Z", r"^[-\w]+\Z")


def _slug_regex(validator):
    """Whether `validator` is a plain RegexValidator with a slug pattern
    (compiled with no flag but the default re.UNICODE)."""
    if type(validator) is not _dv.RegexValidator or validator.inverse_match is not False:
        return False
    regex = validator.regex
    if not isinstance(regex, (re.Pattern, SimpleLazyObject)):
        return False
    try:
        pattern, flags = regex.pattern, regex.flags
    except Exception:
        return False
    return type(pattern) is str and pattern in _SLUG_PATTERNS and flags == re.UNICODE


def _field_method_reason(field, expected):
    """Why one of the methods of the input pipeline is not DRF's own, or None.
    `expected` pairs each method name with what DRF's class defines for it
    (read once at import: a DRF class patched later fails the identity test,
    which only sends more fields to Python)."""
    cls = type(field)
    if cls.__getattribute__ is not object.__getattribute__:
        return f"{cls.__name__} overrides __getattribute__"
    instance_dict = field.__dict__
    for name, value in expected:
        if name in instance_dict:
            return f"instance overrides {name}"
        if getattr(cls, name, None) is not value:
            return f"{cls.__name__} overrides {_definer(cls, name).__name__}.{name}"
    return None


def _definer(cls, name):
    """The first DRF class after `cls` in its MRO that defines `name` (for
    messages)."""
    for klass in cls.__mro__[1:]:
        if name in klass.__dict__ and klass.__module__.startswith("rest_framework."):
            return klass
    return cls.__mro__[1]


_PIPELINE = ("get_value", "validate_empty_values", "run_validation", "run_validators",
             "to_internal_value")


def _expect(base, *extra):
    """(name, DRF's definition) for the pipeline methods and the `extra`
    names, as `base` resolves them."""
    return tuple((name, getattr(base, name)) for name in _PIPELINE + extra)


_EXPECT_CHAR = _expect(F.CharField)
_EXPECT_INT = _expect(F.IntegerField, "re_decimal")
_EXPECT_FLOAT = _expect(F.FloatField)
_EXPECT_BOOL = _expect(F.BooleanField, "_lower_if_str", "TRUE_VALUES", "FALSE_VALUES",
                       "NULL_VALUES")
_EXPECT_DECIMAL = _expect(F.DecimalField, "validate_precision", "quantize")
_EXPECT_DATE = _expect(F.DateField)
_EXPECT_DATETIME = _expect(F.DateTimeField, "enforce_timezone", "default_timezone")
_EXPECT_UUID = _expect(F.UUIDField)
_EXPECT_CHOICE = _expect(F.ChoiceField)
_EXPECT_LIST = _expect(F.ListField, "run_child_validation")


def _methods(field, expected):
    reason = _field_method_reason(field, expected)
    if reason:
        raise _Python(reason)


# Validators the char kind always certifies: it defers text holding NUL or
# lone surrogates.
_CHAR_FREE = (_dv.ProhibitNullCharactersValidator, ProhibitSurrogateCharactersValidator)


def _char(field, memo):
    _methods(field, _EXPECT_CHAR)
    max_length, min_length = _count(field.max_length), _count(field.min_length)
    validators = field.validators
    email = any(type(v) is _dv.EmailValidator and _plain_email(v) for v in validators)
    slug = any(_slug_regex(v) for v in validators)
    rest = _certify(field, ((_dv.MaxLengthValidator, max_length),
                            (_dv.MinLengthValidator, min_length)),
                    _CHAR_FREE, email, slug)
    spec = {"type": "char", "allow_blank": bool(field.allow_blank),
            "trim_whitespace": bool(field.trim_whitespace), "max_length": max_length,
            "min_length": min_length, "email": email}
    if slug:
        spec["slug"] = True
    return spec, rest


def _numeric(field, bound):
    max_value, min_value = bound(field.max_value), bound(field.min_value)
    rest = _certify(field, ((_dv.MaxValueValidator, max_value),
                            (_dv.MinValueValidator, min_value)))
    return max_value, min_value, rest


def _string_limit(field, base):
    if getattr(field, "MAX_STRING_LENGTH", None) != base.MAX_STRING_LENGTH:
        raise _Python(f"{type(field).__name__} changes MAX_STRING_LENGTH")


def _int(field, memo):
    _methods(field, _EXPECT_INT)
    _string_limit(field, F.IntegerField)
    max_value, min_value, rest = _numeric(field, _int_bound)
    return {"type": "int", "max_value": max_value, "min_value": min_value}, rest


def _float(field, memo):
    _methods(field, _EXPECT_FLOAT)
    _string_limit(field, F.FloatField)
    max_value, min_value, rest = _numeric(field, _float_bound)
    return {"type": "float", "max_value": max_value, "min_value": min_value}, rest


def _bool_val(field, memo):
    _methods(field, _EXPECT_BOOL)
    return {"type": "bool", "allow_null": bool(field.allow_null)}, _certify(field)


def _decimal_val(field, memo):
    _methods(field, _EXPECT_DECIMAL)
    _string_limit(field, F.DecimalField)
    if field.localize:
        raise _Python("DecimalField with localize")
    digits, places = _count(field.max_digits), _count(field.decimal_places)
    if places is not None and digits is None:
        raise _Python("DecimalField without max_digits quantizes in the thread's decimal context")
    whole = digits - places if digits is not None and places is not None else None
    if getattr(field, "max_whole_digits", None) != whole:
        raise _Python("DecimalField whose max_whole_digits disagrees with its digits and places")
    # max_value and min_value are left to their Python validators.
    return {"type": "decimal", "max_digits": digits, "decimal_places": places}, _certify(field)


def _iso_input(field, setting):
    formats = getattr(field, "input_formats", setting)
    first = formats[0] if isinstance(formats, (list, tuple)) and formats else None
    if not (isinstance(first, str) and first.lower() == ISO_8601):
        raise _Python(f"input formats {formats!r} do not start with ISO 8601")


def _date_val(field, memo):
    _methods(field, _EXPECT_DATE)
    _iso_input(field, api_settings.DATE_INPUT_FORMATS)
    return {"type": "date"}, _certify(field)


def _datetime_val(field, memo):
    _methods(field, _EXPECT_DATETIME)
    _iso_input(field, api_settings.DATETIME_INPUT_FORMATS)
    rest = _certify(field)
    if hasattr(field, "timezone"):
        if field.timezone is None:
            raise _Python("DateTimeField whose timezone is None")
        return {"type": "datetime", "timezone": field.timezone}, rest
    return {"type": "datetime", "use_tz": bool(settings.USE_TZ)}, rest


def _uuid_val(field, memo):
    _methods(field, _EXPECT_UUID)
    return {"type": "uuid"}, _certify(field)


def _choice_val(field, memo):
    _methods(field, _EXPECT_CHOICE)
    mapping = getattr(field, "choice_strings_to_values", None)
    if type(mapping) is not dict:
        raise _Python("choices map is not a dict")
    return ({"type": "choice", "map": mapping, "allow_blank": bool(field.allow_blank)},
            _certify(field))


def _list_val(field, memo):
    _methods(field, _EXPECT_LIST)
    max_length, min_length = _count(field.max_length), _count(field.min_length)
    child = field.child
    child_spec, child_rest, _ = _val(child, memo)
    if child_spec["type"] == "python":
        raise _Python(f"items: {child_rest[0]}")
    if child_rest:
        raise _Python(f"items have validators: {', '.join(child_rest)}")
    if child.read_only:
        raise _Python("items are read-only")
    spec = {"type": "list", "child": child_spec, "child_allow_null": bool(child.allow_null),
            "allow_empty": bool(field.allow_empty), "max_length": max_length,
            "min_length": min_length}
    return spec, _certify(field, ((_dv.MaxLengthValidator, max_length),
                                  (_dv.MinLengthValidator, min_length)))


_VAL_HANDLERS = {
    F.CharField.__dict__["to_internal_value"]: _char,
    F.IntegerField.__dict__["to_internal_value"]: _int,
    F.FloatField.__dict__["to_internal_value"]: _float,
    F.BooleanField.__dict__["to_internal_value"]: _bool_val,
    F.DecimalField.__dict__["to_internal_value"]: _decimal_val,
    F.DateField.__dict__["to_internal_value"]: _date_val,
    F.DateTimeField.__dict__["to_internal_value"]: _datetime_val,
    F.UUIDField.__dict__["to_internal_value"]: _uuid_val,
    F.ChoiceField.__dict__["to_internal_value"]: _choice_val,
    F.ListField.__dict__["to_internal_value"]: _list_val,
}


def _val(field, memo):
    """(val spec, names of validators left to Python or [reason] for the
    python kind, nested plan)."""
    try:
        if isinstance(field, S.BaseSerializer):
            spec, nested = _nested_val(field, memo)
            return spec, [], nested
        cls = type(field)
        if "to_internal_value" in field.__dict__:
            raise _Python("instance overrides to_internal_value")
        handler = _VAL_HANDLERS.get(class_attr(cls, "to_internal_value"))
        if handler is None:
            raise _Python(_unknown_input_reason(cls))
        spec, rest = handler(field, memo)
        return spec, rest, None
    except _Python as exc:
        return {"type": "python"}, [str(exc)], None


def _unknown_input_reason(cls):
    for base in cls.__mro__[1:]:
        if base.__module__.startswith("rest_framework.") and "to_internal_value" in base.__dict__:
            if base in _INPUT_BASES:
                return f"{cls.__name__} overrides {base.__name__}.to_internal_value"
            break
    return f"no native validation for {cls.__name__}"


_INPUT_BASES = (
    F.CharField, F.IntegerField, F.FloatField, F.BooleanField, F.DecimalField, F.DateField,
    F.DateTimeField, F.UUIDField, F.ChoiceField, F.ListField,
)


# The input pipeline of a nested serializer used as a field.
_SERIALIZER_INPUT = tuple((name, getattr(S.Serializer, name)) for name in (
    "get_value", "validate_empty_values", "run_validation", "run_validators", "validate",
    "set_value", "_writable_fields"))

_LIST_INPUT = tuple((name, getattr(S.ListSerializer, name)) for name in (
    "get_value", "validate_empty_values", "run_validation", "run_validators", "validate",
    "run_child_validation"))


def list_input_reason(list_serializer):
    """Why `list_serializer.to_internal_value(data)` is not DRF's list loop
    (DRF's own, or the accelerated one that gives its result), or None."""
    from . import serializers as accel

    standard, passthrough = accel.standard_list_input_functions()
    if "to_internal_value" in list_serializer.__dict__ or not _resolves_to_standard(
            type(list_serializer), "to_internal_value", standard, passthrough):
        return f"{type(list_serializer).__name__} overrides to_internal_value"
    return None


def write_loop_reason(serializer):
    """Why DRF's input field loop (`Serializer.to_internal_value`) cannot run
    natively for this serializer, or None."""
    if isinstance(serializer, S.ListSerializer) or not isinstance(serializer, S.Serializer):
        return f"{type(serializer).__name__} is not a Serializer"
    return _override_reason(serializer, S.Serializer, ("_writable_fields", "set_value"))


def input_serializer_reason(serializer):
    """Why `serializer.to_internal_value(data)` is not DRF's input loop that can
    run natively, or None."""
    reason = write_loop_reason(serializer)
    if reason:
        return reason
    _, _, (standard, passthrough) = _standard_functions()
    if "to_internal_value" in serializer.__dict__ or not _resolves_to_standard(
            type(serializer), "to_internal_value", standard, passthrough):
        return f"{type(serializer).__name__} overrides to_internal_value"
    return None


def _nested_val(field, memo):
    """(val spec, plan) of a nested serializer field, one or many."""
    if isinstance(field, S.ListSerializer):
        reason = _field_method_reason(field, _LIST_INPUT) or list_input_reason(field)
        if reason:
            raise _Python(reason)
        if field.validators:
            raise _Python("list serializer has validators")
        max_length, min_length = _count(field.max_length), _count(field.min_length)
        plan = _nested_input_plan(field.child, memo)
        spec = {"type": "nested", "serializer": plan.compiled, "many": True,
                "allow_empty": bool(field.allow_empty), "max_length": max_length,
                "min_length": min_length}
        return spec, plan
    plan = _nested_input_plan(field, memo)
    return {"type": "nested", "serializer": plan.compiled}, plan


def _nested_input_plan(serializer, memo):
    reason = (_field_method_reason(serializer, _SERIALIZER_INPUT)
              or input_serializer_reason(serializer))
    if reason:
        raise _Python(reason)
    # Serializer-level validators and validate() run after the field loop,
    # with errors reshaped as non-field errors: only Python does that.
    if serializer.validators:
        raise _Python(f"{type(serializer).__name__} has validators")
    plan = input_plan_for(serializer, memo)
    if plan.compiled is None:
        raise _Python(plan.reason)
    # A nested loop that meets an error is dropped and the field runs again
    # in Python: only a loop whose Python calls (if any) are pure validators
    # may be tried natively first, or user code would run twice.
    if plan.impure is not None:
        raise _Python(f"{type(serializer).__name__}.{plan.impure}")
    return plan


# Validator classes without side effects: running one twice (a native
# attempt of a nested serializer, then DRF's own run) cannot be observed.
_PURE_VALIDATORS = frozenset((
    _dv.RegexValidator, _dv.URLValidator, _dv.EmailValidator, _dv.DomainNameValidator,
    _dv.MaxValueValidator, _dv.MinValueValidator, _dv.MaxLengthValidator,
    _dv.MinLengthValidator, _dv.StepValueValidator, _dv.DecimalValidator,
    _dv.ProhibitNullCharactersValidator, ProhibitSurrogateCharactersValidator,
))


def _impure(spec, row):
    """Why validating this field may run Python code other than pure
    validators, or None."""
    name = spec["name"]
    if "validate_method" in spec:
        return f"validate_{name}() runs Python code an error would repeat"
    if spec["val"]["type"] == "python":
        return f"{name} runs in Python ({row.reasons[0]}); an error would repeat it"
    if spec["python_validators"]:
        for validator in row.field.validators:
            if type(validator) not in _PURE_VALIDATORS:
                return (f"{name} has validator {_validator_name(validator)}, which an error"
                        " would run twice")
    if row.nested is not None and row.nested.impure is not None:
        return f"{name}: {row.nested.impure}"
    return None


def _val_needs_tz(val):
    if val["type"] == "list":
        return _val_needs_tz(val["child"])
    return val["type"] == "datetime" and "timezone" not in val and bool(val.get("use_tz"))


class WriteRow:
    """One writable field: its name, class, chosen kind, the validators left
    to Python and the reasons for a Python strategy; `nested` is the plan of
    a nested serializer."""

    __slots__ = ("name", "field", "val_kind", "python_validators", "validators", "reasons",
                 "nested")

    def __init__(self, name, field, python_validators, validators, reasons, nested):
        self.name = name
        self.field = field
        self.val_kind = None
        self.python_validators = python_validators
        self.validators = validators
        self.reasons = reasons
        self.nested = nested


def write_spec(serializer, field, memo):
    """(write-field spec, WriteRow) of one writable field."""
    val, rest, nested = _val(field, memo)
    if val["type"] == "python":
        reasons, validators = rest, []
    else:
        reasons, validators = [], rest
    name = field.field_name
    spec = {"name": name, "field": field, "source_attrs": list(field.source_attrs),
            "allow_null": bool(field.allow_null), "python_validators": bool(validators),
            "val": val}
    method = getattr(serializer, "validate_" + name, None)
    if method is not None:
        spec["validate_method"] = method
    return spec, WriteRow(name, field, bool(validators), validators, reasons, nested)


# ---------------------------------------------------------------------------
# Whole serializers


def readable_fields(serializer):
    return [field for field in serializer.fields.values() if not field.write_only]


class CompileWarning(RuntimeWarning):
    """A serializer could not be compiled and runs in DRF's own code."""


def plan_for(serializer, memo=None, detailed=False):
    """The plan of one Serializer instance: compiled once and kept on it, so
    that a nested serializer met again (and every later call) reuses it.
    With `detailed`, the plan (and those of nested serializers) keeps its
    specifications and rows.

    An error while compiling leaves that serializer to DRF's own code (with a
    CompileWarning): the output is then DRF's, and any error is raised where
    DRF raises it. For a top-level serializer `fields` is read outside that
    guard, since DRF's own loop reads it first too."""
    return _plan(_OUTPUT, serializer, memo, detailed)


class _Side:
    """What differs between the output and the input plans of a serializer:
    where the plan is kept, its class, how it is built, and the words of a
    failure."""

    __slots__ = ("cache_attr", "plan", "build", "failure")

    def __init__(self, cache_attr, plan, build, failure):
        self.cache_attr = cache_attr
        self.plan = plan
        self.build = build
        self.failure = failure


def _plan(side, serializer, memo, detailed):
    if memo is None:
        fields = serializer.fields
        memo = _Memo()
        memo.detailed = detailed
        # class_attr's answers are kept for one whole compilation only.
        _CLASS_ATTRS.clear()
        try:
            return _kept_or_built(side, serializer, fields, memo)
        finally:
            _CLASS_ATTRS.clear()
    try:
        fields = serializer.fields
    except Exception as exc:
        return _failed(side, serializer, (), exc)
    return _kept_or_built(side, serializer, fields, memo)


def _matches(cached, snapshot):
    """Whether a kept plan still holds for the serializer's `fields` and the
    settings."""
    return (cached.epoch == _EPOCH[0] and cached.snapshot == snapshot
            and len(cached.snapshot) == len(snapshot))


def _kept_or_built(side, serializer, fields, memo):
    snapshot = _snapshot(fields)
    cached = serializer.__dict__.get(side.cache_attr)
    if (cached is not None and _matches(cached, snapshot)
            and (cached.detailed or not memo.detailed)):
        return cached
    key = id(serializer)
    if key in memo:
        # A serializer reached again while it is being compiled.
        return side.plan(None, "recursive serializer", snapshot)
    memo.add(key)
    try:
        plan = side.build(serializer, snapshot, memo)
    except Exception as exc:
        plan = _failed(side, serializer, snapshot, exc)
    finally:
        memo.discard(key)
    serializer.__dict__[side.cache_attr] = plan
    return plan


def _snapshot(fields):
    """The field objects of a serializer's `fields`, in order (read from
    DRF's BindingDict storage directly when it is one)."""
    if type(fields) is BindingDict:
        inner = fields.fields
        if type(inner) is dict:
            return tuple(inner.values())
    return tuple(fields.values())


def _failed(side, serializer, snapshot, exc):
    import warnings

    reason = f"{side.failure}: {type(exc).__name__}: {exc}"
    warnings.warn(f"{type(serializer).__name__} {reason}", CompileWarning, stacklevel=3)
    return side.plan(None, reason, snapshot)


def _build(serializer, snapshot, memo):
    reason = loop_reason(serializer)
    if reason:
        return Plan(None, reason, snapshot)
    model = serializer_model(serializer)
    detailed = memo.detailed
    specs = []
    rows = [] if detailed else None
    for field in snapshot:
        if field.write_only:
            continue
        get, get_reason = _get_spec(field, model)
        get_kind = get["type"] if get is not None else "python"
        rspec, reasons, nested = repr_spec(field, memo, get_kind)
        spec = {"name": field.field_name, "field": field, "repr": rspec}
        if get is not None:
            spec["get"] = get
        specs.append(spec)
        if detailed:
            reasons = [f"repr: {r}" for r in reasons]
            if get_reason:
                reasons.insert(0, f"get: {get_reason}")
            rows.append(Row(field.field_name, field, None, None, reasons, nested))
    compiled = CompiledSerializer(specs, [])
    return Plan(compiled, None, snapshot, specs if detailed else None, rows)


class _Memo(set):
    """The serializers being compiled (by id), and whether the plans made
    keep their specifications and rows."""

    detailed = False


def input_plan_for(serializer, memo=None, detailed=False):
    """The input plan of one Serializer instance, kept on it like its output
    plan (and rebuilt on the same conditions). An error while compiling
    leaves the input loop of that serializer to DRF (with a CompileWarning).
    With `detailed`, the plan (and those of nested serializers) keeps its
    write-field specifications and rows."""
    return _plan(_INPUT, serializer, memo, detailed)


def kept_input_plan(serializer):
    """The input plan kept on `serializer` when it still matches its evaluated
    `fields` and the settings, otherwise None (the caller then asks
    `input_plan_for`). Cheap enough for every item of a `many=True` list."""
    cached = serializer.__dict__.get(INPUT_CACHE_ATTR)
    fields = serializer.__dict__.get("fields")
    if cached is None or fields is None:
        return None
    return cached if _matches(cached, _snapshot(fields)) else None


def _build_input(serializer, snapshot, memo):
    reason = write_loop_reason(serializer)
    if reason:
        return InputPlan(None, reason, snapshot)
    specs = []
    rows = []
    needs_tz = False
    impure = None
    for field in snapshot:
        if field.read_only:
            continue
        spec, row = write_spec(serializer, field, memo)
        specs.append(spec)
        rows.append(row)
        needs_tz = needs_tz or _val_needs_tz(spec["val"]) or (
            row.nested is not None and row.nested.needs_tz)
        if impure is None:
            impure = _impure(spec, row)
    compiled = CompiledSerializer([], specs)
    if not memo.detailed:
        return InputPlan(compiled, None, snapshot, needs_tz, impure=impure)
    return InputPlan(compiled, None, snapshot, needs_tz, specs, rows, impure)


_OUTPUT = _Side(CACHE_ATTR, Plan, _build, "could not be compiled")
_INPUT = _Side(INPUT_CACHE_ATTR, InputPlan, _build_input, "input could not be compiled")


def compile_serializer(serializer):
    """The `CompiledSerializer` of one bound serializer instance (built from
    its live `fields`; nested serializers are compiled with it)."""
    from ._setup import setup

    setup()
    if isinstance(serializer, S.ListSerializer):
        serializer = serializer.child
    plan = plan_for(serializer, detailed=True)
    if plan.compiled is None:
        raise TypeError(f"cannot compile {type(serializer).__name__}: {plan.reason}")
    inputs = input_plan_for(serializer, detailed=True)
    if inputs.compiled is None:
        return plan.compiled
    # Both sides in one object; each is compiled (and kept) on its own.
    return CompiledSerializer(plan.specs, inputs.specs)


# ---------------------------------------------------------------------------
# explain()


def explain(serializer, side="output"):
    """A table of every field with its native strategies and, for each field
    that runs in Python, why. `side` chooses the tables: "output" (how
    `.data` is made: fetch and render strategy of every readable field),
    "input" (how `is_valid()` validates every writable field: validator kind,
    validators left to Python) or "both"."""
    from ._setup import setup

    if side not in ("output", "input", "both"):
        raise ValueError(f"side must be 'output', 'input' or 'both', not {side!r}")
    setup()
    header = type(serializer).__name__
    list_reason = None
    if isinstance(serializer, S.ListSerializer):
        list_reason = list_serializer_reason(serializer)
        header += f" (many=True, child {type(serializer.child).__name__})"
        if list_reason and side == "output":
            return f"{header}: runs in Python: {list_reason}\n"
        serializer = serializer.child
    lines = [header]
    if side != "input":
        plan = plan_for(serializer, detailed=True)
        if plan.compiled is None:
            if side == "output":
                return f"{header}: runs in Python: {plan.reason}\n"
            lines.append(f"  runs in Python: {plan.reason}")
        elif list_reason:
            lines.append(f"  runs in Python: {list_reason}")
        else:
            note = serializer_reason(serializer)
            if note:
                lines.append(f"  note: {note}; the fields below run natively where it calls"
                             " super().to_representation()")
            table = [("field", "class", "get", "repr", "python because")]
            _rows(plan.fill_kinds(), "", table)
            lines.extend(_table(table))
    if side != "output":
        lines.append("input:")
        inputs = input_plan_for(serializer, detailed=True).fill_kinds()
        if inputs.compiled is None:
            lines.append(f"  runs in Python: {inputs.reason}")
        else:
            note = input_serializer_reason(serializer)
            if note:
                lines.append(f"  note: {note}; the fields below run natively where it calls"
                             " super().to_internal_value()")
            table = [("field", "class", "val", "validators", "python because")]
            _write_rows(inputs, "", table)
            lines.extend(_table(table))
    return "\n".join(lines) + "\n"


def _table(table):
    widths = [max(len(row[i]) for row in table) for i in range(4)]
    return ["  ".join([row[i].ljust(widths[i]) for i in range(4)] + [row[4]]).rstrip()
            for row in table]


def _write_rows(plan, prefix, table):
    for row in plan.rows:
        validators = "python: " + ", ".join(row.validators) if row.validators else "-"
        table.append((prefix + row.name, type(row.field).__name__, row.val_kind, validators,
                      "; ".join(row.reasons)))
        if row.nested is not None:
            _write_rows(row.nested, prefix + row.name + ".", table)


def _rows(plan, prefix, table):
    for row in plan.rows:
        table.append((prefix + row.name, type(row.field).__name__, row.get_kind, row.repr_kind,
                      "; ".join(row.reasons)))
        if row.nested is not None:
            _rows(row.nested, prefix + row.name + ".", table)
