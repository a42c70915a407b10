"""Plans kept per serializer class.

DRF builds a serializer's `fields` anew for every instance: for a
ModelSerializer that is model introspection and deep copies of the declared
fields, most of the time of a request that serializes one object. The fields
of two instances of one class are built by the same code from the same class
attributes, so the compiled form made from one of them describes the other as
well, as long as nothing that code reads has changed. A `ClassPlan` holds
that compiled form, made once from a private template instance, together with
what it was made from:

- the dicts of every class it read (the serializer classes and their bases,
  their `Meta`, the field classes, the models), compared entry by entry (by
  identity, natively) on every use, so that a method patched or an attribute
  set on any of them after the plan was made is noticed;
- the contents of the mutable containers those dicts hold (`Meta.fields`,
  `Meta.extra_kwargs`, `serializer_field_mapping`, `_declared_fields` ...)
  and the arguments of the declared fields, compared with copies on every
  use;
- the settings epoch (`override_settings`, tests).

A class whose fields are built by anything but DRF's own code (an overridden
`get_fields`, `build_field` ...; a field class, nested or not, with a
construction method of its own; `Meta.depth`) has no class plan; nor has one
whose template cannot be built or compiled, or whose nested serializers'
instances set their own fields. Whether a given instance may use the class
plan is decided in `_bind`.
"""

from django.db import models
from rest_framework import fields as drf_fields
from rest_framework import serializers as drf_serializers

from . import _plans, _standard
from ._read import (
    construction_reason,
    copyable,
    loop_reason,
    serializer_reason,
    write_loop_reason,
)
from ._setup import MADE_ATTR, setup
from ._vellorin_core import _class_snapshot, _class_unchanged

S = drf_serializers
F = drf_fields

# Methods and properties DRF calls to build a serializer's `fields` (and to
# read them): a class that resolves any of them to something that is not
# DRF's own has no class plan.
_FIELD_MACHINERY = (
    "fields", "get_fields", "_readable_fields", "_writable_fields", "get_field_names",
    "get_default_field_names", "build_field", "build_standard_field", "build_relational_field",
    "build_nested_field", "build_property_field", "build_url_field", "build_unknown_field",
    "include_extra_kwargs", "get_extra_kwargs", "get_uniqueness_extra_kwargs",
    "_get_model_fields", "get_unique_together_constraints", "bind", "__getattribute__",
    "__getattr__", "__setattr__", "__deepcopy__", "context", "root",
)

_DRF_CLASSES = (S.HyperlinkedModelSerializer, S.ModelSerializer, S.Serializer, S.BaseSerializer,
                F.Field)


def _passthrough():
    """The package's own methods that only hand over to the next class in
    the MRO (the mixin's): a class that has them resolves a name as if they
    were not there."""
    return (set(_standard.SERIALIZER_OUTPUT[1]) | set(_standard.SERIALIZER_INPUT[1])
            | set(_standard.RUN_VALIDATORS[1]))


def _resolve(cls, name):
    """`name` as the class dicts along `cls.__mro__` define it, looking
    through the mixin's methods, or None (no descriptor is invoked, nothing
    is cached)."""
    passthrough = _passthrough()
    for klass in cls.__mro__:
        found = klass.__dict__.get(name, _MISSING)
        if found is not _MISSING and found not in passthrough:
            return found
    return None


_MISSING = object()


def _drf_definition(cls, name):
    """What DRF's own class nearest to `cls` in its MRO defines for `name`."""
    for klass in cls.__mro__:
        if klass in _DRF_CLASSES and name in klass.__dict__:
            return klass.__dict__[name]
    return object.__dict__.get(name)


def class_reason(cls):
    """Why instances of `cls` cannot share one plan, judged from the class
    alone, or None."""
    if not isinstance(cls, type) or not issubclass(cls, S.Serializer) or issubclass(
            cls, S.ListSerializer):
        return f"{getattr(cls, '__name__', cls)!s} is not a Serializer class"
    if type(cls) is not S.SerializerMetaclass:
        return f"{cls.__name__} has its own metaclass"
    if getattr(getattr(cls, "Meta", None), "depth", 0):
        return f"{cls.__name__}'s Meta.depth makes new nested serializer classes for each instance"
    for name in _FIELD_MACHINERY:
        found = _resolve(cls, name)
        if found is not _drf_definition(cls, name):
            return f"{cls.__name__} overrides {name}"
    return None


# Where an instance whose fields were made from the class plan's keeps them
# as they were made (see `_bind.build_fields`).
BUILT_ATTR = "_vellorin_built_fields"

# The attributes DRF's own construction and use of a serializer put in its
# `__dict__`, and ours. Any other instance attribute is set by user code: it
# is harmless unless it shadows something DRF or the plan reads.
DRF_INSTANCE_KEYS = frozenset((
    "_args", "_kwargs", "_context", "_creation_counter", "allow_null", "default",
    "error_messages", "field_name", "help_text", "initial", "instance", "label", "parent",
    "partial", "read_only", "required", "source", "source_attrs", "style", "write_only",
    "initial_data", "_validators", "_data", "_errors", "_validated_data",
    _plans.CACHE_ATTR, _plans.INPUT_CACHE_ATTR, BUILT_ATTR, MADE_ATTR,
))


def _copy(value):
    """A copy of the containers DRF reads from a class (lists, dicts, sets,
    tuples, nested), holding every other object itself: equal to `value`
    for as long as nothing in it changes."""
    kind = type(value)
    if kind is list:
        return [_copy(item) for item in value]
    if kind is tuple:
        return tuple(_copy(item) for item in value)
    if kind is dict:
        return {key: _copy(item) for key, item in value.items()}
    if kind is set:
        return set(value)
    return value


def _mutable(value):
    """Whether `value` is or holds a container that can change in place."""
    kind = type(value)
    if kind is list or kind is dict or kind is set:
        return True
    if kind is tuple:
        return any(_mutable(item) for item in value)
    return False


class ClassPlan:
    """The plans shared by the instances of one serializer class, and what
    they were made from. `reason` says why there are none."""

    # `shadowed`: the names an instance attribute must not have for the
    # plan to hold (the class's own, and the methods DRF looks up by name).
    __slots__ = ("cls", "epoch", "types", "snapshot", "reason", "output",
                 "output_reason", "many_ok", "shadowed", "template", "_input", "input_reason",
                 "validators_free", "remade", "fields_clonable", "recipes")

    def __init__(self, cls, reason=None):
        self.cls = cls
        self.epoch = _plans._EPOCH[0]
        self.reason = reason
        self.types = ()
        self.snapshot = _class_snapshot((), ())
        self.output = None
        self.output_reason = reason
        self.many_ok = False
        self.shadowed = frozenset()
        self.template = None
        self._input = _UNSET
        self.input_reason = reason
        self.validators_free = False
        # How many times the plans of this class went stale before this one.
        self.remade = 0
        # Whether every field of the template is made by DRF's construction
        # alone (so an instance's fields may be made from copies of them).
        self.fields_clonable = False
        # The recipes of the template's fields by name (None where a field has
        # none), made when an instance's fields are first made from the plan.
        self.recipes = None

    @property
    def input(self):
        """The input plan, made on first use (a class used for output only
        never pays for it), or None when there is none (`input_reason`)."""
        if self._input is _UNSET:
            _input(self)
        return self._input

    def current(self):
        """Whether nothing the plan was made from has changed since: the
        settings, the classes' dicts, and the containers they hold (compared
        natively with the copies taken when the plan was made)."""
        return self.epoch == _plans._EPOCH[0] and _class_unchanged(self.types, self.snapshot)


_UNSET = object()

# The plans by class. Bounded: a process that makes serializer classes at
# run time must not grow it without end.
_PLANS = {}
_PLANS_MAX = 2048


# A class whose plan went stale this many times (its dicts or containers
# changed between uses, not the settings) is taken to change on every use,
# as a class whose instances update a class attribute would: making a plan
# for each use would cost more than DRF's own loop, so it keeps none.
_REMADE_MAX = 8


def plan_of(cls):
    """The current ClassPlan of `cls`, made when missing or stale."""
    plan = _PLANS.get(cls)
    if plan is not None and plan.current():
        return plan
    remade = 0
    if plan is not None:
        remade = plan.remade + (plan.epoch == _plans._EPOCH[0])
    if remade > _REMADE_MAX:
        plan = ClassPlan(cls, f"{cls.__name__} changes between uses")
        plan.snapshot = _class_snapshot((), ())
    else:
        plan = _make(cls)
    plan.remade = remade
    if len(_PLANS) >= _PLANS_MAX:
        _PLANS.clear()
    # Published whole: threads racing on first use each make a plan, and
    # the last one stored is as good as the others.
    _PLANS[cls] = plan
    return plan


class _Collect:
    """What one plan reads: the classes whose dicts are compared, and the
    containers (lists, dicts, sets) that those dicts and the declared fields
    hold, compared with copies: DRF reads `Meta.fields`, `Meta.extra_kwargs`,
    `serializer_field_mapping`, a field class's `TRUE_VALUES`, a declared
    field's arguments ... and any of them may be changed in place."""

    def __init__(self):
        self.types = {}
        self.containers = {}

    def add_class(self, cls):
        for klass in cls.__mro__:
            if klass in self.types:
                continue
            self.types[klass] = None
            if klass is object or isinstance(klass, models.base.ModelBase):
                continue
            for value in list(vars(klass).values()):
                self.add_container(value)

    def add_container(self, value):
        """Watches `value` when it is or holds a mutable container, and each
        container nested in it (an unchanged dict's contents are not compared
        again, so a list in it is watched on its own)."""
        if not _mutable(value) or id(value) in self.containers:
            return
        if type(value) is not tuple:
            self.containers[id(value)] = (value, _copy(value))
        items = value.values() if type(value) is dict else value
        if type(value) is not set:
            for item in list(items):
                self.add_container(item)

    def add_serializer_class(self, cls):
        self.add_class(cls)
        meta = getattr(cls, "Meta", None)
        if isinstance(meta, type):
            self.add_class(meta)
            model = getattr(meta, "model", None)
            if isinstance(model, type) and issubclass(model, models.Model):
                self.add_class(model)
        for field in (getattr(cls, "_declared_fields", None) or {}).values():
            # A copy of a declared field is made from its arguments.
            self.add_container(getattr(field, "_args", None))
            self.add_container(getattr(field, "_kwargs", None))


def _make(cls):
    # The native module is configured before any plan exists, so that a
    # plan found is always ready to run.
    setup()
    reason = class_reason(cls)
    if reason is not None:
        return _watched(ClassPlan(cls, reason), _Collect(), cls)
    collect = _Collect()
    reason = _declared_reason(cls, set())
    if reason is not None:
        return _watched(ClassPlan(cls, reason), collect, cls)
    try:
        template = _template(cls)
        reason = _walk(template, collect, set())
    except Exception as exc:  # DRF raises it again for the instance itself
        reason = f"{cls.__name__}'s fields could not be built: {type(exc).__name__}: {exc}"
    plan = ClassPlan(cls, reason)
    if reason is None:
        plan.template = template
        plan.shadowed = _shadowed(template)
        plan.fields_clonable = all(copyable(field) for field in template.fields.values())
        _output(plan, template, collect)
    return _watched(plan, collect, cls)


def _watched(plan, collect, cls):
    if isinstance(cls, type) and issubclass(cls, S.Serializer):
        collect.add_serializer_class(cls)
    plan.types = tuple(collect.types)
    plan.snapshot = _class_snapshot(plan.types, tuple(collect.containers.values()))
    return plan


def _template(cls):
    """A private instance of `cls` made by DRF's own initialiser alone (no
    user `__init__` runs), whose `fields` DRF builds as for any instance."""
    template = object.__new__(cls)
    template._args = ()
    template._kwargs = {}
    S.BaseSerializer.__init__(template)
    return template


def _shadowed(template):
    """The names an instance attribute must not have for the class plan to
    hold: the class's own, `Meta` (read with a default where the class has
    none), and the methods DRF looks up by name for the fields."""
    names = {"Meta"}
    for field in template.fields.values():
        if isinstance(field, F.SerializerMethodField):
            names.add(field.method_name)
        names.add("validate_" + field.field_name)
    return frozenset(names | _class_names(type(template)))


def _pristine_reason(serializer):
    """Why the fields of this (nested) serializer instance may differ from
    those of another instance of its class, or None."""
    d = serializer.__dict__
    if "fields" in d:
        return f"{type(serializer).__name__}.__init__ sets its fields"
    names = _shadowed_by_class(type(serializer))
    for key in d.keys() - DRF_INSTANCE_KEYS:
        if key in names:
            return f"{type(serializer).__name__} instances set {key}"
    return None


def _shadowed_by_class(cls):
    return _class_names(cls) | {"Meta"}


def _class_names(cls):
    names = set()
    for klass in cls.__mro__:
        names.update(klass.__dict__)
    return names


def _walk(serializer, collect, seen, depth=0):
    """Builds the fields of `serializer` and of its nested serializers, and
    collects what they were built from. A reason when one of them is not
    plain (its class or instance sets its own fields), else None. Stops as
    deep as the plans compile (`NESTING_MAX`): deeper serializers run by
    their own hooks, which check their own classes."""
    if depth >= _plans.NESTING_MAX or id(serializer) in seen:
        return None
    seen.add(id(serializer))
    cls = type(serializer)
    reason = class_reason(cls)
    if reason is not None:
        return f"nested {reason}"
    collect.add_serializer_class(cls)
    for field in serializer.fields.values():
        reason = _walk_field(field, collect, seen, depth)
        if reason is not None:
            return reason
    return None


def _declared_reason(cls, seen, depth=0):
    """A construction reason for the declared fields of `cls` and of the
    serializers nested in them, found before any of them is copied."""
    if depth >= _plans.NESTING_MAX or cls in seen:
        return None
    seen.add(cls)
    for field in (getattr(cls, "_declared_fields", None) or {}).values():
        parts = [field]
        if isinstance(field, S.ListSerializer):
            parts.append(field.child)
        for part in parts:
            reason = construction_reason(type(part))
            if reason is None and isinstance(part, S.Serializer):
                reason = _declared_reason(type(part), seen, depth + 1)
            if reason is not None:
                return reason
    return None


def _walk_field(field, collect, seen, depth):
    reason = construction_reason(type(field))
    if reason is not None:
        return reason
    collect.add_class(type(field))
    if isinstance(field, S.ListSerializer):
        reason = construction_reason(type(field.child))
        if reason is not None:
            return reason
        collect.add_class(type(field.child))
        field = field.child
    if isinstance(field, S.BaseSerializer):
        reason = _pristine_reason(field)
        if reason is not None:
            return f"nested {reason}"
        return _walk(field, collect, seen, depth + 1)
    for attr in ("child", "child_relation"):
        inner = field.__dict__.get(attr)
        if isinstance(inner, F.Field):
            reason = _walk_field(inner, collect, seen, depth)
            if reason is not None:
                return reason
    return None


def _output(plan, template, collect):
    """The output side: the template's plan, and whether a list serializer
    may run it for every item."""
    reason = loop_reason(template)
    if reason is not None:
        plan.output_reason = reason
        return
    out = _plans.plan_for(template, detailed=True, quiet=True)
    if out.compiled is None:
        plan.output_reason = out.reason
        return
    _collect_models(out, collect)
    plan.output = out
    plan.output_reason = None
    plan.many_ok = serializer_reason(template) is None


def _collect_models(plan, collect):
    """The models whose descriptors and `pk` the strategies were chosen from
    (a relation's related model is reached only through the specifications),
    in the plan and its nested plans."""
    stack = [plan]
    while stack:
        item = stack.pop()
        if isinstance(item, _plans.Plan):
            stack.extend(item.specs)
            stack.extend(row.nested for row in item.rows if row.nested is not None)
        elif isinstance(item, dict):
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
        elif isinstance(item, type) and issubclass(item, models.Model):
            collect.add_class(item)


# What DRF's own validation of a serializer calls beside its field loop,
# which an instance bound to the class plan skips when the plan shows it
# would do nothing: no serializer-level validators and no read-only fields
# with a default. A class that defines any of them itself keeps DRF's.
_VALIDATION_MACHINERY = (
    "run_validators", "_read_only_defaults", "validators", "get_validators",
    "get_unique_together_validators", "get_unique_for_date_validators",
)


def _input(plan):
    template = plan.template
    plan._input = None
    if template is None:
        return
    reason = write_loop_reason(template)
    if reason is not None:
        plan.input_reason = reason
        return
    made = _plans.input_plan_for(template, quiet=True)
    if made.compiled is None:
        plan.input_reason = made.reason
        return
    plan.input_reason = None
    plan._input = made
    plan.validators_free = _validators_free(plan.cls, template)


def _validators_free(cls, template):
    """Whether DRF's `run_validators` of every instance of `cls` that runs
    the class plan does nothing: DRF's own methods, no serializer-level
    validators (decided by the class alone), no read-only field with a
    default."""
    for name in _VALIDATION_MACHINERY:
        if _resolve(cls, name) is not _drf_definition(cls, name):
            return False
    try:
        if template.validators:
            return False
    except Exception:
        return False
    for field in template.fields.values():
        if (field.read_only and field.default is not F.empty and field.source != "*"
                and "." not in field.source):
            return False
    return True
