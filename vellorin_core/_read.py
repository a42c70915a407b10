"""Reading a live serializer: whether the methods of a serializer or field are
DRF's own, whether its loops are DRF's (and so may run natively), and the
snapshot of its fields that a plan is kept for.

Every check compares method objects by identity with what DRF's classes
define; a method overridden on the class or set on the instance sends that
serializer or field to DRF's own code.
"""

from rest_framework import fields as F
from rest_framework import serializers as S
from rest_framework.utils.serializer_helpers import BindingDict

from . import _standard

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
# and ends (by the plan module), so that classes patched between compilations
# are read afresh.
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


# ---------------------------------------------------------------------------
# Serializer classes whose field loop is DRF's own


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
    standard, passthrough = _standard.SERIALIZER_OUTPUT
    if "to_representation" in serializer.__dict__ or not _resolves_to_standard(
            type(serializer), "to_representation", standard, passthrough):
        return f"{type(serializer).__name__} overrides to_representation"
    return None


def list_serializer_reason(list_serializer):
    """Why `list_serializer.to_representation(x)` is not DRF's loop over the
    child's native loop, or None."""
    standard, passthrough = _standard.LIST_OUTPUT
    if "to_representation" in list_serializer.__dict__ or not _resolves_to_standard(
            type(list_serializer), "to_representation", standard, passthrough):
        return f"{type(list_serializer).__name__} overrides to_representation"
    return serializer_reason(list_serializer.child)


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
    standard, passthrough = _standard.SERIALIZER_INPUT
    if "to_internal_value" in serializer.__dict__ or not _resolves_to_standard(
            type(serializer), "to_internal_value", standard, passthrough):
        return f"{type(serializer).__name__} overrides to_internal_value"
    return None


def run_validators_reason(serializer):
    """Why `serializer.run_validators` is not DRF's own (or the hook that
    gives its result), or None."""
    standard, passthrough = _standard.RUN_VALIDATORS
    if "run_validators" in serializer.__dict__ or not _resolves_to_standard(
            type(serializer), "run_validators", standard, passthrough):
        return f"{type(serializer).__name__} overrides Serializer.run_validators"
    return None


def list_input_reason(list_serializer):
    """Why `list_serializer.to_internal_value(data)` is not DRF's list loop
    (DRF's own, or the accelerated one that gives its result), or None."""
    standard, passthrough = _standard.LIST_INPUT
    if "to_internal_value" in list_serializer.__dict__ or not _resolves_to_standard(
            type(list_serializer), "to_internal_value", standard, passthrough):
        return f"{type(list_serializer).__name__} overrides to_internal_value"
    return None


# ---------------------------------------------------------------------------
# The fields


def readable_fields(serializer):
    return [field for field in serializer.fields.values() if not field.write_only]


def _snapshot(fields):
    """The field objects of a serializer's `fields`, in order (read from
    DRF's BindingDict storage directly when it is one)."""
    if type(fields) is BindingDict:
        inner = fields.fields
        if type(inner) is dict:
            return tuple(inner.values())
    return tuple(fields.values())


# What DRF runs to make a copy of a field (or nested serializer) for each
# new instance: it is rebuilt from its arguments. User code there could make
# each copy different from another.
CONSTRUCTION = ("__new__", "__init__", "__deepcopy__")


def construction_reason(cls, names=CONSTRUCTION):
    """Why copies of fields of class `cls` may run user code (one of `names`
    defined outside DRF), or None."""
    for name in names:
        for klass in cls.__mro__:
            if name in klass.__dict__:
                if klass is not object and not klass.__module__.startswith("rest_framework."):
                    return f"{klass.__name__} defines {name}"
                break
    return None


def copyable(field):
    """Whether DRF's own code alone makes the copy of `field` that a new
    serializer instance gets (a declared field deep-copied, a model field
    made anew from its arguments) and makes its validators: the class
    plan's field builder then makes an instance's fields as DRF would."""
    if isinstance(field, S.BaseSerializer):
        return _drf_constructed(field)
    if construction_reason(type(field), CONSTRUCTION + ("validators", "get_validators")):
        return False
    for attr in ("child", "child_relation"):
        inner = field.__dict__.get(attr)
        if inner is not None and (not isinstance(inner, F.Field) or not copyable(inner)):
            return False
    return True


# A copy of a nested serializer field is rebuilt, then bound.
_NESTED_CONSTRUCTION = CONSTRUCTION + ("bind", "__getattribute__", "__setattr__")


def _drf_constructed(serializer):
    """Whether a copy of the nested serializer field `serializer` (and of a
    list serializer's child) runs only DRF's code, and its default is not a
    callable of its own."""
    parts = [serializer]
    if isinstance(serializer, S.ListSerializer):
        parts.append(serializer.child)
    for part in parts:
        if construction_reason(type(part), _NESTED_CONSTRUCTION) is not None:
            return False
        default = part.__dict__.get("default", F.empty)
        if default is not F.empty and callable(default):
            return False
    return True


# DRF's own validators and defaults that take the field as context read only
# its attributes (`source_attrs`, `parent`, `context`): a clone bound to the
# same serializer gives them what the serializer's own field would.
_DRF_CONTEXT_CALLABLES = ("rest_framework.validators", "rest_framework.fields")


def _drf_context_callable(value):
    return type(value).__module__ in _DRF_CONTEXT_CALLABLES


def clonable(field, serializers=False):
    """Whether a call bound to another serializer instance may use a clone
    of `field` (`_setup.clone_field`) where it needs that instance's field
    object while the instance's fields are not built: the field's class is
    DRF's own, and nothing user-defined would receive the clone (a validator
    or default with `requires_context` that is not DRF's own). With
    `serializers` (the output side), a nested serializer counts too when DRF
    would make it with its own code alone (a copy runs `__init__`, which
    must not be user code); its methods then run on the clone."""
    cls = type(field)
    if isinstance(field, S.BaseSerializer):
        return serializers and _drf_constructed(field)
    if not cls.__module__.startswith("rest_framework."):
        return False
    if cls.__getattribute__ is not object.__getattribute__:
        return False
    for attr in ("child", "child_relation"):
        inner = field.__dict__.get(attr)
        if inner is not None and (not isinstance(inner, F.Field) or not clonable(inner)):
            return False
    for validator in field.validators:
        if getattr(validator, "requires_context", False) and not _drf_context_callable(
                validator):
            return False
    default = field.default
    if callable(default) and getattr(default, "requires_context", False) and not \
            _drf_context_callable(default):
        return False
    return True
