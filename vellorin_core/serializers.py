"""Accelerated `serializer.data` and `is_valid()` for DRF serializers.

`AcceleratedSerializerMixin` accelerates one serializer class (and the list
serializer that `many=True` gives it); `enable()` accelerates every DRF
serializer in the process. Either way `serializer.data` and `is_valid()` stay
DRF's own: only the field loops of `to_representation` and
`to_internal_value` run natively, so the wrappers (`ReturnDict`,
`ReturnList`), the caching of `.data`, serializer-level validators and
`validate()`, and every exception are DRF's. The input loop runs natively for
a plain `dict` only; a QueryDict (HTML form input), any other mapping and
anything that is not a mapping take DRF's own code. A list serializer with
`many=True` runs the child's native loop for every plain-dict item itself
(DRF's per-item wrappers do nothing for a child without validators or
`validate()`), with the current time zone looked up once per list; other
items, and every list the native loop cannot promise DRF's result for, take
DRF's own code.

A serializer instance is compiled on first use and keeps its compiled form for
as long as its `fields` stay the same objects; a serializer (or field) that
cannot be compiled takes DRF's own code path.
"""

import threading
from collections.abc import Mapping
from typing import Any

from django.db.models.manager import BaseManager
from rest_framework.exceptions import ValidationError
from rest_framework.serializers import ListSerializer, Serializer

from . import _bind, _standard, _versions
from ._stats import count
from ._list_input import input_plan, list_loop, list_loop_applies
from ._plans import current_tz as _current_tz
from ._plans import kept_input_plan, kept_plan, plan_for
from ._read import loop_reason, serializer_reason
from ._setup import keep_made_fields, setup
from ._vellorin_core import DepthFallback, _native_depth_reached

_ORIGINAL_TO_REPRESENTATION = _standard.ORIGINAL_TO_REPRESENTATION
_ORIGINAL_LIST_TO_REPRESENTATION = _standard.ORIGINAL_LIST_TO_REPRESENTATION
_ORIGINAL_TO_INTERNAL_VALUE = _standard.ORIGINAL_TO_INTERNAL_VALUE
_ORIGINAL_LIST_TO_INTERNAL_VALUE = _standard.ORIGINAL_LIST_TO_INTERNAL_VALUE
_ORIGINAL_RUN_VALIDATORS = _standard.ORIGINAL_RUN_VALIDATORS


def _compiled(serializer):
    """The compiled form of a Serializer instance, or None to run DRF's loop."""
    if loop_reason(serializer) is not None:
        return None
    setup()
    return plan_for(serializer).compiled


# Every native call below may raise DepthFallback: it was made from Python
# code that a native level ran where the thread was already as deep in native
# code as it may go; DRF's own loop runs instead. `_native_depth_reached()`
# tells so before any plan is looked up or built.

def _native_allowed():
    """Whether a native call may be made here: a supported Django and DRF,
    and this thread not already as deep in native code as it may go."""
    return _versions.active() and not _native_depth_reached()


def _represent(serializer, instance, fallback):
    if not _native_allowed():
        count("output_drf")
        return fallback(instance)
    bound = _bind.output_plan(serializer)
    if bound is not None:
        count("output_bound")
        # The zone is looked up by the native code, once, if a value needs it.
        try:
            return bound.output.compiled.to_representation(instance, _current_tz, serializer)
        except DepthFallback:
            return fallback(instance)
    # An instance that cannot run its class's plan runs a plan of its own
    # only when it already keeps one: compiling it for one object would cost
    # more than DRF's loop (a list's child, used for every item, compiles).
    plan = kept_plan(serializer)
    if plan is None or plan.compiled is None:
        count("output_drf")
        return fallback(instance)
    count("output_instance")
    try:
        return plan.compiled.to_representation(instance, _current_tz)
    except DepthFallback:
        return fallback(instance)


def _represent_many(list_serializer, data, fallback):
    # The list loop calls the child's `to_representation` for each item; only
    # when that is DRF's field loop can the child's compiled form replace it.
    if not _native_allowed():
        count("many_drf")
        return fallback(data)
    child = list_serializer.child
    bound = _bind.output_plan(child)
    if bound is not None and bound.many_ok:
        count("many_bound")
        iterable = data.all() if isinstance(data, BaseManager) else data
        try:
            return bound.output.compiled.to_representation_many(iterable, _current_tz, child)
        except DepthFallback:
            return fallback(data)
    if serializer_reason(child) is not None:
        count("many_drf")
        return fallback(data)
    compiled = _compiled(child)
    if compiled is None:
        count("many_drf")
        return fallback(data)
    count("many_instance")
    iterable = data.all() if isinstance(data, BaseManager) else data
    try:
        return compiled.to_representation_many(iterable, _current_tz)
    except DepthFallback:
        return fallback(data)


def _compiled_input(serializer):
    """The compiled form of a Serializer instance for its input loop, or None."""
    plan = input_plan(serializer)
    return None if plan is None else plan.compiled


def _internal(serializer, data, fallback):
    if not _native_allowed():
        count("input_drf")
        return fallback(data)
    if type(data) is not dict:
        # Only a plain dict runs natively: a QueryDict has DRF's HTML rules,
        # other mappings may answer lookups differently from their dict
        # storage. DRF's own loop then reads the fields of a mapping first
        # thing; an instance bound to its class's plan makes them from the
        # plan's copies, without DRF's model introspection.
        if isinstance(data, Mapping) and "fields" not in serializer.__dict__:
            _bind.build_fields(serializer)
        count("input_drf")
        return fallback(data)
    bound = _bind.input_plan(serializer)
    if bound is not None:
        count("input_bound")
        inputs = bound.input
        if not bound.validators_free or inputs.needs_fields:
            # DRF's run_validators will read every field, or the loop hands
            # fields to Python: the fields, made now from the plan's copies,
            # serve that and what usually follows (save() reads them too).
            _bind.build_fields(serializer)
        current_tz = _current_tz() if inputs.needs_tz else None
        try:
            validated, errors = inputs.compiled.to_internal_value(data, current_tz, serializer)
        except DepthFallback:
            return fallback(data)
        if errors is not None:
            raise ValidationError(errors)
        return validated
    # As for output: a plan of the instance's own only when it keeps one
    # already (the child of a list serializer compiles for all its items).
    plan = kept_input_plan(serializer)
    if plan is None or plan.compiled is None:
        count("input_drf")
        return fallback(data)
    count("input_instance")
    # The current zone is looked up only for a loop that reads it.
    current_tz = _current_tz() if plan.needs_tz else None
    try:
        validated, errors = plan.compiled.to_internal_value(data, current_tz)
    except DepthFallback:
        return fallback(data)
    if errors is not None:
        raise ValidationError(errors)
    return validated


def _run_validators(serializer, value, fallback):
    """DRF's `Serializer.run_validators`, skipped for an instance bound to a
    class plan that shows it would do nothing (no serializer-level
    validators, no read-only defaults): DRF's would build the instance's
    fields only to find that out."""
    d = serializer.__dict__
    # Fields that DRF built itself (its own input loop ran, as for form
    # data) bind the instance to no plan: no lookup is needed to know it.
    if (not d.get("_validators") and ("fields" not in d or _bind.BUILT_ATTR in d)
            and _native_allowed()):
        bound = _bind.input_plan(serializer)
        if bound is not None and bound.validators_free:
            return None
    return fallback(value)


def _internal_many(list_serializer, data, fallback):
    if not _native_allowed() or not list_loop_applies(list_serializer, data):
        return fallback(data)
    # The loop runs two frames deeper than DRF's would: below this function
    # and the method that calls it.
    return list_loop(list_serializer, data, 6)


def _defers(obj, owner, standard, name="to_representation"):
    """True when the method `name` that follows `owner`'s in the MRO of
    `obj`'s class is not one of `standard` (DRF's own): the mixin must then
    let it run."""
    mro = type(obj).__mro__
    for klass in mro[mro.index(owner) + 1:]:
        func = klass.__dict__.get(name)
        if func is not None:
            return func not in standard
    # Nothing after the mixin has the method: not a serializer at all.
    raise TypeError(
        f"{owner.__name__} accelerates DRF serializers: put it before Serializer or "
        f"ModelSerializer in the bases of a serializer class ({type(obj).__name__} is not one)")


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


def _enabled_list_to_internal_value(self, data):
    """List of dicts of native values <- List of dicts of primitive datatypes."""
    return _internal_many(self, data, lambda obj: _ORIGINAL_LIST_TO_INTERNAL_VALUE(self, obj))


def _enabled_run_validators(self, value):
    """
    Add read_only fields with defaults to value before running validators.
    """
    return _run_validators(self, value, lambda obj: _ORIGINAL_RUN_VALIDATORS(self, obj))


# The functions that are DRF's own loops: DRF's, and what `enable()` installs
# in their place.
_STANDARD = (_ORIGINAL_TO_REPRESENTATION, _enabled_to_representation)
_STANDARD_LIST = (_ORIGINAL_LIST_TO_REPRESENTATION, _enabled_list_to_representation)
_STANDARD_INPUT = (_ORIGINAL_TO_INTERNAL_VALUE, _enabled_to_internal_value)
_STANDARD_LIST_INPUT = (_ORIGINAL_LIST_TO_INTERNAL_VALUE, _enabled_list_to_internal_value)
_STANDARD_RUN_VALIDATORS = (_ORIGINAL_RUN_VALIDATORS, _enabled_run_validators)


class AcceleratedListSerializer(ListSerializer):
    """The list serializer of an accelerated serializer with `many=True`."""

    def to_representation(self, data):
        if _defers(self, AcceleratedListSerializer, _STANDARD_LIST):
            return super().to_representation(data)
        return _represent_many(self, data, super().to_representation)

    def to_internal_value(self, data):
        if _defers(self, AcceleratedListSerializer, _STANDARD_LIST_INPUT, "to_internal_value"):
            return super().to_internal_value(data)
        return _internal_many(self, data, super().to_internal_value)


class AcceleratedSerializerMixin:
    """Put before `Serializer` or `ModelSerializer` in the bases of a serializer
    class to compute its `.data` and validate its input natively (with
    `many=True` too).

    A class between the mixin and `Serializer` that overrides
    `to_representation` or `to_internal_value` keeps its own; a subclass that
    overrides one and calls `super()` gets the native field loop."""

    def to_representation(self, instance: Any) -> Any:
        if _defers(self, AcceleratedSerializerMixin, _STANDARD):
            return super().to_representation(instance)
        return _represent(self, instance, super().to_representation)

    def to_internal_value(self, data: Any) -> Any:
        if _defers(self, AcceleratedSerializerMixin, _STANDARD_INPUT, "to_internal_value"):
            return super().to_internal_value(data)
        return _internal(self, data, super().to_internal_value)

    def run_validators(self, value: Any) -> Any:
        if _defers(self, AcceleratedSerializerMixin, _STANDARD_RUN_VALIDATORS, "run_validators"):
            return super().run_validators(value)
        return _run_validators(self, value, super().run_validators)

    @classmethod
    def many_init(cls, *args: Any, **kwargs: Any) -> Any:
        list_serializer = super().many_init(*args, **kwargs)
        if type(list_serializer) is ListSerializer:
            list_serializer.__class__ = AcceleratedListSerializer
        return list_serializer


# Each loop's functions that are DRF's own, and those that defer to the next
# class in the MRO, for the checks that decide where a loop runs natively.
_standard.register(
    (_STANDARD, (AcceleratedSerializerMixin.__dict__["to_representation"],)),
    (_STANDARD_LIST, (AcceleratedListSerializer.__dict__["to_representation"],)),
    (_STANDARD_INPUT, (AcceleratedSerializerMixin.__dict__["to_internal_value"],)),
    (_STANDARD_LIST_INPUT, (AcceleratedListSerializer.__dict__["to_internal_value"],)),
    (_STANDARD_RUN_VALIDATORS, (AcceleratedSerializerMixin.__dict__["run_validators"],)),
)


_switch = threading.Lock()


def enable() -> None:
    """Make every DRF serializer in this process compute `.data` and validate
    plain-dict input natively (on a supported Django and DRF only: on
    others it warns once and leaves DRF as it is)."""
    if not _versions.active():
        return
    setup()
    with _switch:
        if Serializer.__dict__["fields"] is _bind.DRF_FIELDS:
            # Stays after disable(): it is DRF's own property, and a
            # serializer may hold fields made while enabled.
            Serializer.fields = _bind.FIELDS_KEEPING_MADE
            keep_made_fields()
        Serializer.to_representation = _enabled_to_representation
        ListSerializer.to_representation = _enabled_list_to_representation
        Serializer.to_internal_value = _enabled_to_internal_value
        ListSerializer.to_internal_value = _enabled_list_to_internal_value
        Serializer.run_validators = _enabled_run_validators


def disable() -> None:
    """Undo `enable()`: DRF's own `to_representation` and `to_internal_value`
    again. (`Serializer.fields` keeps the property `enable()` installed: it
    builds DRF's own fields, in which it puts the field objects the native
    code made one at a time for Python code that may still hold them.)"""
    with _switch:
        Serializer.to_representation = _ORIGINAL_TO_REPRESENTATION
        ListSerializer.to_representation = _ORIGINAL_LIST_TO_REPRESENTATION
        Serializer.to_internal_value = _ORIGINAL_TO_INTERNAL_VALUE
        ListSerializer.to_internal_value = _ORIGINAL_LIST_TO_INTERNAL_VALUE
        Serializer.run_validators = _ORIGINAL_RUN_VALIDATORS


def is_enabled() -> bool:
    """Whether `enable()` is in force: every DRF serializer of the process
    runs natively where it can."""
    return Serializer.__dict__["to_representation"] is _enabled_to_representation
