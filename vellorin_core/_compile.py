"""Turns one live DRF serializer instance into a `CompiledSerializer`.

For every readable field this module writes a field specification: how the raw
value is fetched (`get`) and how it is rendered (`repr`). It picks the most
native strategy that gives exactly DRF's result for that field as it is
configured right now, and the Python strategy (the field's own `get_attribute`
or `to_representation`) wherever that cannot be certified: a field class that
overrides a method the native path replaces, a setting or argument other than
the defaults the native path reproduces, a relation it does not know.

Every decision is recorded with its reason, so that `explain()` can show why a
field runs in Python.
"""

import inspect

from django.conf import settings
from django.core.exceptions import FieldDoesNotExist
from django.core.signals import setting_changed
from django.db import models
from django.db.models.fields import related_descriptors as rd
from rest_framework import fields as drf_fields
from rest_framework import relations as drf_relations
from rest_framework import serializers as drf_serializers
from rest_framework.settings import ISO_8601, api_settings

from ._vellorin_core import CompiledSerializer

# Attribute under which a serializer instance keeps its compiled form.
CACHE_ATTR = "_vellorin_compiled"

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
    """What was decided for one serializer: its compiled form (or why there is
    none) and one row per readable field."""

    __slots__ = ("compiled", "reason", "rows", "snapshot", "specs", "epoch")

    def __init__(self, compiled, reason, rows, snapshot, specs=()):
        self.epoch = _EPOCH[0]
        self.compiled = compiled
        self.reason = reason
        self.rows = rows
        self.snapshot = snapshot
        self.specs = specs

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
    for klass in cls.__mro__:
        found = klass.__dict__.get(name, _MISSING)
        if found is not _MISSING:
            return found
    return None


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

        _STANDARD.append((accel.standard_serializer_functions(), accel.standard_list_functions()))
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
    (standard, passthrough), _ = _standard_functions()
    if "to_representation" in serializer.__dict__ or not _resolves_to_standard(
            type(serializer), "to_representation", standard, passthrough):
        return f"{type(serializer).__name__} overrides to_representation"
    return None


def list_serializer_reason(list_serializer):
    """Why `list_serializer.to_representation(x)` is not DRF's loop over the
    child's native loop, or None."""
    _, (standard, passthrough) = _standard_functions()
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
    key = (model, name)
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
        step = {"kind": "many", "required": ["pk"], "cache_name": rel.cache_name,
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
        required = ["pk"]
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
    key = (cls, tuple(field.source_attrs), model, class_attr(cls, "get_attribute"))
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
    return {"type": "pk_many"}, None


_REPR_HANDLERS = {
    F.CharField.__dict__["to_representation"]: lambda field, memo, get_kind: _STR,
    F.IntegerField.__dict__["to_representation"]: lambda field, memo, get_kind: _INT,
    F.BigIntegerField.__dict__["to_representation"]: _bigint,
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
    F.CharField, F.IntegerField, F.BigIntegerField, F.FloatField, F.BooleanField, F.DecimalField,
    F.DateTimeField, F.DateField, F.TimeField, F.UUIDField, F.ChoiceField, F.ListField,
    F.DictField, F.ReadOnlyField, F.JSONField, F.SerializerMethodField,
    R.PrimaryKeyRelatedField, R.ManyRelatedField,
)


# ---------------------------------------------------------------------------
# Whole serializers


def readable_fields(serializer):
    return [field for field in serializer.fields.values() if not field.write_only]


class CompileWarning(RuntimeWarning):
    """A serializer could not be compiled and runs in DRF's own code."""


def plan_for(serializer, memo=None):
    """The plan of one Serializer instance: compiled once and kept on it, so
    that a nested serializer met again (and every later call) reuses it.

    An error while compiling leaves that serializer to DRF's own code (with a
    CompileWarning): the output is then DRF's, and any error is raised where
    DRF raises it. For a top-level serializer `fields` is read outside that
    guard, since DRF's own loop reads it first too."""
    nested = memo is not None
    if not nested:
        fields = serializer.fields
        memo = set()
    else:
        try:
            fields = serializer.fields
        except Exception as exc:
            return _failed(serializer, (), exc)
    snapshot = tuple(fields.values())
    cached = serializer.__dict__.get(CACHE_ATTR)
    if (cached is not None and cached.epoch == _EPOCH[0] and cached.snapshot == snapshot
            and len(cached.snapshot) == len(snapshot)):
        return cached
    key = id(serializer)
    if key in memo:
        # A serializer reached again while it is being compiled.
        return Plan(None, "recursive serializer", [], snapshot)
    memo.add(key)
    try:
        plan = _build(serializer, snapshot, memo)
    except Exception as exc:
        plan = _failed(serializer, snapshot, exc)
    finally:
        memo.discard(key)
    serializer.__dict__[CACHE_ATTR] = plan
    return plan


def _failed(serializer, snapshot, exc):
    import warnings

    reason = f"could not be compiled: {type(exc).__name__}: {exc}"
    warnings.warn(f"{type(serializer).__name__} {reason}", CompileWarning, stacklevel=3)
    return Plan(None, reason, [], snapshot)


def _build(serializer, snapshot, memo):
    reason = loop_reason(serializer)
    if reason:
        return Plan(None, reason, [], snapshot)
    model = serializer_model(serializer)
    specs = []
    rows = []
    for field in snapshot:
        if field.write_only:
            continue
        get, get_reason = _get_spec(field, model)
        get_kind = get["type"] if get is not None else "python"
        rspec, reasons, nested = repr_spec(field, memo, get_kind)
        if get_reason:
            reasons = [f"get: {get_reason}"] + [f"repr: {r}" for r in reasons]
        else:
            reasons = [f"repr: {r}" for r in reasons]
        spec = {"name": field.field_name, "field": field, "repr": rspec}
        if get is not None:
            spec["get"] = get
        specs.append(spec)
        rows.append(Row(field.field_name, field, None, None, reasons, nested))
    compiled = CompiledSerializer(specs, [])
    return Plan(compiled, None, rows, snapshot, specs)


def compile_serializer(serializer):
    """The `CompiledSerializer` of one bound serializer instance (built from
    its live `fields`; nested serializers are compiled with it)."""
    from ._setup import setup

    setup()
    if isinstance(serializer, S.ListSerializer):
        serializer = serializer.child
    plan = plan_for(serializer)
    if plan.compiled is None:
        raise TypeError(f"cannot compile {type(serializer).__name__}: {plan.reason}")
    return plan.compiled


# ---------------------------------------------------------------------------
# explain()


def explain(serializer):
    """A table of every readable field: its fetch and render strategies and,
    for each field that runs in Python, why."""
    from ._setup import setup

    setup()
    header = type(serializer).__name__
    if isinstance(serializer, S.ListSerializer):
        reason = list_serializer_reason(serializer)
        header += f" (many=True, child {type(serializer.child).__name__})"
        if reason:
            return f"{header}: runs in Python: {reason}\n"
        serializer = serializer.child
    plan = plan_for(serializer)
    if plan.compiled is None:
        return f"{header}: runs in Python: {plan.reason}\n"
    note = serializer_reason(serializer)
    if note:
        header += (f"\n  note: {note}; the fields below run natively where it calls"
                   " super().to_representation()")
    table = [("field", "class", "get", "repr", "python because")]
    _rows(plan.fill_kinds(), "", table)
    widths = [max(len(row[i]) for row in table) for i in range(4)]
    lines = [header]
    for row in table:
        cells = [row[i].ljust(widths[i]) for i in range(4)] + [row[4]]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines) + "\n"


def _rows(plan, prefix, table):
    for row in plan.rows:
        table.append((prefix + row.name, type(row.field).__name__, row.get_kind, row.repr_kind,
                      "; ".join(row.reasons)))
        if row.nested is not None:
            _rows(row.nested, prefix + row.name + ".", table)
