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
import warnings

from django.conf import settings
from django.core.exceptions import ValidationError as DjangoValidationError
from django.db.models.manager import BaseManager
from django.utils import timezone
from rest_framework.exceptions import ValidationError
from rest_framework.fields import empty
from rest_framework.serializers import (
    ListSerializer,
    ModelSerializer,
    Serializer,
    as_serializer_error,
)

from . import _compile, _versions
from ._setup import setup

_ORIGINAL_TO_REPRESENTATION = Serializer.__dict__["to_representation"]
_ORIGINAL_LIST_TO_REPRESENTATION = ListSerializer.__dict__["to_representation"]
_ORIGINAL_TO_INTERNAL_VALUE = Serializer.__dict__["to_internal_value"]
_ORIGINAL_LIST_TO_INTERNAL_VALUE = ListSerializer.__dict__["to_internal_value"]


def _current_tz():
    return timezone.get_current_timezone() if settings.USE_TZ else None


def _compiled(serializer):
    """The compiled form of a Serializer instance, or None to run DRF's loop."""
    if not _versions.active():
        return None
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
    if not _versions.active():
        return None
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


# What DRF's `ListSerializer.run_child_validation(item)` runs on the child
# besides its input loop, for a dict item: `run_validation` calls
# `validate_empty_values` (which passes a dict through), then the loop, then
# `run_validators` (which, without validators and without read-only fields
# with a default, does nothing) and `validate` (which returns its argument).
_CHILD_ITEM = tuple((name, getattr(Serializer, name)) for name in (
    "run_validation", "validate_empty_values", "run_validators", "validate",
    "_read_only_defaults", "validators"))
_LIST_ITEM = (("run_child_validation", ListSerializer.run_child_validation),)
# `get_validators` of the framework's own serializers, which only read the
# serializer's Meta and model.
_OWN_GET_VALIDATORS = (Serializer.get_validators, ModelSerializer.get_validators)


def _has_validators(serializer):
    """Whether `serializer.validators` is not empty; None when that cannot be
    told without running code DRF might not run."""
    validators = serializer.__dict__.get("_validators")
    if validators is None:
        if type(serializer).get_validators not in _OWN_GET_VALIDATORS:
            return None
        try:
            validators = serializer.validators
        except Exception:
            # DRF raises it later, if a valid item ever gets that far.
            return None
    return bool(validators)


def _list_plan(list_serializer):
    """The input plan of the child of a list serializer when every dict item
    may run the child's native loop directly in place of
    `run_child_validation(item)`, with one time-zone lookup for all items,
    otherwise None."""
    child = list_serializer.child
    if (_compile._field_method_reason(list_serializer, _LIST_ITEM) is not None
            or not isinstance(child, Serializer)
            or _compile._field_method_reason(child, _CHILD_ITEM) is not None
            or _compile.input_serializer_reason(child) is not None
            or child.read_only or _has_validators(child) is not False):
        return None
    for field in child.fields.values():
        if (field.read_only and field.default is not empty and field.source != "*"
                and "." not in field.source):
            return None
    plan = _input_plan(child)
    # A loop that may run Python code other than DRF's fields and pure
    # validators might change the current zone or the child's fields between
    # items: DRF's loop then runs.
    if plan is None or plan.impure is not None:
        return None
    return plan


def _length_error(list_serializer, data):
    """Whether DRF's list loop rejects `data` (a list) for its length."""
    n = len(data)
    return ((n == 0 and not list_serializer.allow_empty)
            or (list_serializer.max_length is not None and n > list_serializer.max_length)
            or (list_serializer.min_length is not None and n < list_serializer.min_length))


def _list_loop_applies(list_serializer, data):
    """Whether `_list_loop` gives DRF's result for `data`: an exact, non-empty
    list that DRF's length checks accept. A QueryDict, a list subclass or
    anything else is left to DRF's own checks and errors."""
    return type(data) is list and bool(data) and not _length_error(list_serializer, data)


def _internal_many(list_serializer, data, fallback):
    if not _versions.active() or not _list_loop_applies(list_serializer, data):
        return fallback(data)
    # The loop runs two frames deeper than DRF's would: below this function
    # and the method that calls it.
    return _list_loop(list_serializer, data, 6)


def _list_loop(list_serializer, data, stacklevel):
    """DRF's `ListSerializer.to_internal_value` for a list that
    `_list_loop_applies` to: the same loop, with the child's native loop for
    the dict items when `_list_plan` allows it. `stacklevel` names the frame
    that DRF's warning about the list form of errors names."""
    plan = _list_plan(list_serializer)
    compiled = None if plan is None else plan.compiled.to_internal_value
    current_tz = _current_tz() if plan is not None and plan.needs_tz else None
    ret = []
    errors = {}
    for index, item in enumerate(data):
        if compiled is not None and type(item) is dict:
            validated, item_errors = compiled(item, current_tz)
            if item_errors is None:
                ret.append(validated)
            else:
                # ValidationError(errors).detail, as the child raises it: the
                # final ValidationError converts every detail the same way.
                errors[index] = item_errors
            continue
        try:
            ret.append(list_serializer.run_child_validation(item))
        except ValidationError as exc:
            errors[index] = exc.detail
        if compiled is not None:
            # Another mapping runs DRF's field loop in Python, with its own
            # methods: the plan and the zone are taken again.
            plan = _list_plan(list_serializer)
            compiled = None if plan is None else plan.compiled.to_internal_value
            current_tz = _current_tz() if plan is not None and plan.needs_tz else None

    if errors:
        if not _versions.list_errors_as_dict():
            deprecation = _versions.list_errors_warning()
            if deprecation is not None:
                warnings.warn(
                    'The list-based error format for `ListSerializer` is '
                    'deprecated and will be removed in DRF 3.20. Set '
                    '`REST_FRAMEWORK["LIST_SERIALIZER_ERRORS_AS_DICT"]` to '
                    '`True` to use the dictionary-based error format.',
                    deprecation,
                    stacklevel=stacklevel,
                )
            errors = [errors.get(index, {}) for index in range(len(data))]
        raise ValidationError(errors)
    return ret


_LIST_RUN_VALIDATION = (("run_validation", ListSerializer.run_validation),)


def list_run_validation(list_serializer, data):
    """`list_serializer.run_validation(data)` for a list serializer used as a
    field: DRF's `ListSerializer.run_validation`, whose list loop is the
    native-driven one whenever the serializer's own is DRF's. The field loop
    runs a nested list through this when its native attempt declined (an
    item with errors, or not a dict), so that the items are not all
    validated again in Python."""
    if (_compile._field_method_reason(list_serializer, _LIST_RUN_VALIDATION) is not None
            or _compile.list_input_reason(list_serializer) is not None):
        return list_serializer.run_validation(data)
    # DRF's ListSerializer.run_validation, line for line.
    (is_empty_value, data) = list_serializer.validate_empty_values(data)
    if is_empty_value:
        return data

    if _list_loop_applies(list_serializer, data):
        # As deep as DRF's own to_internal_value would be here.
        value = _list_loop(list_serializer, data, 4)
    else:
        value = list_serializer.to_internal_value(data)
    try:
        list_serializer.run_validators(value)
        value = list_serializer.validate(value)
        assert value is not None, '.validate() should return the validated data'
    except (ValidationError, DjangoValidationError) as exc:
        raise ValidationError(detail=as_serializer_error(exc))

    return value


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


def _enabled_list_to_internal_value(self, data):
    """List of dicts of native values <- List of dicts of primitive datatypes."""
    return _internal_many(self, data, lambda obj: _ORIGINAL_LIST_TO_INTERNAL_VALUE(self, obj))


class AcceleratedListSerializer(ListSerializer):
    """The list serializer of an accelerated serializer with `many=True`."""

    def to_representation(self, data):
        if _defers(self, AcceleratedListSerializer, standard_list_functions()[0]):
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


_STANDARD_LIST_INPUT = (_ORIGINAL_LIST_TO_INTERNAL_VALUE, _enabled_list_to_internal_value)


def standard_list_input_functions():
    """(functions that are DRF's own list input loop, functions that defer
    to the next class in the MRO)."""
    return (
        _STANDARD_LIST_INPUT,
        (AcceleratedListSerializer.__dict__["to_internal_value"],),
    )


_switch = threading.Lock()


def enable():
    """Make every DRF serializer in this process compute `.data` and validate
    plain-dict input natively."""
    if not _versions.active():
        return
    setup()
    with _switch:
        Serializer.to_representation = _enabled_to_representation
        ListSerializer.to_representation = _enabled_list_to_representation
        Serializer.to_internal_value = _enabled_to_internal_value
        ListSerializer.to_internal_value = _enabled_list_to_internal_value


def disable():
    """Undo `enable()`: DRF's own `to_representation` and `to_internal_value`
    again."""
    with _switch:
        Serializer.to_representation = _ORIGINAL_TO_REPRESENTATION
        ListSerializer.to_representation = _ORIGINAL_LIST_TO_REPRESENTATION
        Serializer.to_internal_value = _ORIGINAL_TO_INTERNAL_VALUE
        ListSerializer.to_internal_value = _ORIGINAL_LIST_TO_INTERNAL_VALUE


def is_enabled():
    return Serializer.__dict__["to_representation"] is _enabled_to_representation
