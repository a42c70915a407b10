"""Accelerated `serializer.data` and `is_valid()` for DRF serializers.

`AcceleratedSerializerMixin` accelerates one serializer class (and the list
serializer that `many=True` gives it); `enable()` accelerates every DRF
serializer in the process. Either way `serializer.data` and `is_valid()` stay
DRF's own: only the field loops of `to_representation` and
`to_internal_value` run natively, so the wrappers (`ReturnDict`,
`ReturnList`), the caching of `.data`, serializer-level validators and
`validate()`, and every exception are DRF's. The input loop runs natively for
a plain `dict` only; a QueryDict (HTML form input), any other mapping and
anything that is not a mapping take DRF's own code. A list serializer's input
loop stays DRF's: it validates each item with the child, which is
accelerated.

A serializer instance is compiled on first use and keeps its compiled form for
as long as its `fields` stay the same objects; a serializer (or field) that
cannot be compiled takes DRF's own code path.
"""

import threading

from django.conf import settings
from django.db.models.manager import BaseManager
from django.utils import timezone
from rest_framework.exceptions import ValidationError
from rest_framework.serializers import ListSerializer, Serializer

from . import _compile
from ._setup import setup

_ORIGINAL_TO_REPRESENTATION = Serializer.__dict__["to_representation"]
_ORIGINAL_LIST_TO_REPRESENTATION = ListSerializer.__dict__["to_representation"]
_ORIGINAL_TO_INTERNAL_VALUE = Serializer.__dict__["to_internal_value"]


def _current_tz():
    return timezone.get_current_timezone() if settings.USE_TZ else None


def _compiled(serializer):
    """The compiled form of a Serializer instance, or None to run DRF's loop."""
    if _compile.loop_reason(serializer) is not None:
        return None
    setup()
    return _compile.plan_for(serializer).compiled


def _represent(serializer, instance, fallback):
    compiled = _compiled(serializer)
    if compiled is None:
        return fallback(instance)
    return compiled.to_representation(instance, _current_tz())


def _represent_many(list_serializer, data, fallback):
    # The list loop calls the child's `to_representation` for each item; only
    # when that is DRF's field loop can the child's compiled form replace it.
    if _compile.serializer_reason(list_serializer.child) is not None:
        return fallback(data)
    compiled = _compiled(list_serializer.child)
    if compiled is None:
        return fallback(data)
    iterable = data.all() if isinstance(data, BaseManager) else data
    return compiled.to_representation_many(iterable, _current_tz())


def _input_plan(serializer):
    """The input plan of a Serializer instance whose input loop runs
    natively, or None to run DRF's loop. The plan kept on the instance is
    reused as long as its fields are the same objects (the child of a
    `many=True` list serializer validates every item with the same
    instance)."""
    plan = _compile.kept_input_plan(serializer)
    if plan is None:
        if _compile.write_loop_reason(serializer) is not None:
            return None
        setup()
        plan = _compile.input_plan_for(serializer)
    if plan.compiled is None:
        return None
    return plan


def _compiled_input(serializer):
    """The compiled form of a Serializer instance for its input loop, or None."""
    plan = _input_plan(serializer)
    return None if plan is None else plan.compiled


def _internal(serializer, data, fallback):
    # Only a plain dict: a QueryDict has DRF's HTML rules, other mappings may
    # answer lookups differently from their dict storage.
    if type(data) is not dict:
        return fallback(data)
    plan = _input_plan(serializer)
    if plan is None:
        return fallback(data)
    # The current zone is looked up only for a loop that reads it.
    current_tz = _current_tz() if plan.needs_tz else None
    validated, errors = plan.compiled.to_internal_value(data, current_tz)
    if errors is not None:
        raise ValidationError(errors)
    return validated


def _defers(obj, owner, standard, name="to_representation"):
    """True when the method `name` that follows `owner`'s in the MRO of
    `obj`'s class is not one of `standard` (DRF's own): the mixin must then
    let it run."""
    mro = type(obj).__mro__
    for klass in mro[mro.index(owner) + 1:]:
        func = klass.__dict__.get(name)
        if func is not None:
            return func not in standard
    return True


# What `enable()` installs on Serializer and ListSerializer.
def _enabled_to_representation(self, instance):
    """Object instance -> Dict of primitive datatypes."""
    return _represent(self, instance, lambda obj: _ORIGINAL_TO_REPRESENTATION(self, obj))


def _enabled_list_to_representation(self, data):
    """List of object instances -> List of dicts of primitive datatypes."""
    return _represent_many(self, data, lambda obj: _ORIGINAL_LIST_TO_REPRESENTATION(self, obj))


def _enabled_to_internal_value(self, data):
    """Dict of native values <- Dict of primitive datatypes."""
    return _internal(self, data, lambda obj: _ORIGINAL_TO_INTERNAL_VALUE(self, obj))


class AcceleratedListSerializer(ListSerializer):
    """The list serializer of an accelerated serializer with `many=True`."""

    def to_representation(self, data):
        if _defers(self, AcceleratedListSerializer, standard_list_functions()[0]):
            return super().to_representation(data)
        return _represent_many(self, data, super().to_representation)


class AcceleratedSerializerMixin:
    """Put before `Serializer` or `ModelSerializer` in the bases of a serializer
    class to compute its `.data` and validate its input natively (with
    `many=True` too).

    A class between the mixin and `Serializer` that overrides
    `to_representation` or `to_internal_value` keeps its own; a subclass that
    overrides one and calls `super()` gets the native field loop."""

    def to_representation(self, instance):
        if _defers(self, AcceleratedSerializerMixin, standard_serializer_functions()[0]):
            return super().to_representation(instance)
        return _represent(self, instance, super().to_representation)

    def to_internal_value(self, data):
        if _defers(self, AcceleratedSerializerMixin, _STANDARD_INPUT, "to_internal_value"):
            return super().to_internal_value(data)
        return _internal(self, data, super().to_internal_value)

    @classmethod
    def many_init(cls, *args, **kwargs):
        list_serializer = super().many_init(*args, **kwargs)
        if type(list_serializer) is ListSerializer:
            list_serializer.__class__ = AcceleratedListSerializer
        return list_serializer


def standard_serializer_functions():
    """(functions that are DRF's own field loop, functions that defer to the
    next class in the MRO)."""
    return (
        (_ORIGINAL_TO_REPRESENTATION, _enabled_to_representation),
        (AcceleratedSerializerMixin.__dict__["to_representation"],),
    )


def standard_list_functions():
    return (
        (_ORIGINAL_LIST_TO_REPRESENTATION, _enabled_list_to_representation),
        (AcceleratedListSerializer.__dict__["to_representation"],),
    )


_STANDARD_INPUT = (_ORIGINAL_TO_INTERNAL_VALUE, _enabled_to_internal_value)


def standard_input_functions():
    """(functions that are DRF's own input field loop, functions that defer to
    the next class in the MRO)."""
    return (
        (_ORIGINAL_TO_INTERNAL_VALUE, _enabled_to_internal_value),
        (AcceleratedSerializerMixin.__dict__["to_internal_value"],),
    )


_switch = threading.Lock()


def enable():
    """Make every DRF serializer in this process compute `.data` and validate
    plain-dict input natively."""
    setup()
    with _switch:
        Serializer.to_representation = _enabled_to_representation
        ListSerializer.to_representation = _enabled_list_to_representation
        Serializer.to_internal_value = _enabled_to_internal_value


def disable():
    """Undo `enable()`: DRF's own `to_representation` and `to_internal_value`
    again."""
    with _switch:
        Serializer.to_representation = _ORIGINAL_TO_REPRESENTATION
        ListSerializer.to_representation = _ORIGINAL_LIST_TO_REPRESENTATION
        Serializer.to_internal_value = _ORIGINAL_TO_INTERNAL_VALUE


def is_enabled():
    return Serializer.__dict__["to_representation"] is _enabled_to_representation
