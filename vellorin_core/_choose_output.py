"""The output side's strategies: for every readable field, how its raw value
is fetched (`get`) and how it is rendered (`repr`).

Each choice is the most native strategy that gives exactly DRF's result for
the field as it is configured right now, and the Python strategy (the field's
own `get_attribute` or `to_representation`) wherever that cannot be
certified: a field class that overrides a method the native path replaces, a
setting or argument other than the defaults the native path reproduces, a
relation it does not know. The reason is recorded, so that `explain()` can
show it. A nested serializer's plan is asked of the compilation (`memo`)
that is running.
"""

from django.conf import settings
from django.core.exceptions import FieldDoesNotExist
from django.db import models
from rest_framework import fields as F
from rest_framework import relations as R
from rest_framework import serializers as S
from rest_framework.settings import ISO_8601, api_settings

from . import _versions
from ._read import class_attr, _override_reason, list_serializer_reason, serializer_reason
from ._relations import _relation, _steps, serializer_model


# ---------------------------------------------------------------------------
# `get`: fetching the raw value


# (field class, source_attrs, model, methods) -> (get spec, reason): the choice
# depends on nothing else once no method is set on the field instance itself.
_GET_SPECS = {}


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
        plan = memo.plan_for(field.child)
        if plan.compiled is None:
            return None, plan.reason, None
        return {"type": "nested", "serializer": plan.compiled, "many": True}, None, plan
    reason = serializer_reason(field)
    if reason:
        return None, reason, None
    plan = memo.plan_for(field)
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
    return {"type": "method", "method": getattr(field.parent, field.method_name),
            "method_name": field.method_name}, None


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
