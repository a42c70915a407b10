"""The input loops that run around a serializer's native input loop: the
native input plan of a serializer, and DRF's list loop
(`ListSerializer.to_internal_value` and `run_validation`) with the child's
native loop for every plain-dict item, wherever DRF's own methods allow it.

Importing this module gives `_setup` the list serializer's `run_validation`
below, through which the field loop validates a nested list serializer.
"""

import warnings

from django.core.exceptions import ValidationError as DjangoValidationError
from rest_framework.exceptions import ValidationError
from rest_framework.fields import empty
from rest_framework.serializers import (
    ListSerializer,
    ModelSerializer,
    Serializer,
    as_serializer_error,
)

from ._plans import current_tz as _current_tz
from ._plans import input_plan_for, kept_input_plan
from . import _versions
from ._bind import input_plan as bound_input_plan
from ._read import (
    _field_method_reason,
    input_serializer_reason,
    list_input_reason,
    run_validators_reason,
    write_loop_reason,
)
from ._setup import setup, use_list_validation
from ._vellorin_core import DepthFallback, _native_depth_reached


def input_plan(serializer):
    """The input plan of a Serializer instance whose input loop runs
    natively, or None to run DRF's loop. The plan kept on the instance is
    reused as long as its fields are the same objects (the child of a
    `many=True` list serializer validates every item with the same
    instance)."""
    plan = kept_input_plan(serializer)
    if plan is None:
        if write_loop_reason(serializer) is not None:
            return None
        setup()
        plan = input_plan_for(serializer)
    if plan.compiled is None:
        return None
    return plan


# What DRF's `ListSerializer.run_child_validation(item)` runs on the child
# besides its input loop, for a dict item: `run_validation` calls
# `validate_empty_values` (which passes a dict through), then the loop, then
# `run_validators` (which, without validators and without read-only fields
# with a default, does nothing) and `validate` (which returns its argument).
# (`run_validators` is checked apart: the hooks replace it.)
_CHILD_ITEM = tuple((name, getattr(Serializer, name)) for name in (
    "run_validation", "validate_empty_values", "validate", "_read_only_defaults", "validators"))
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
    if (_field_method_reason(list_serializer, _LIST_ITEM) is not None
            or not isinstance(child, Serializer)
            or _field_method_reason(child, _CHILD_ITEM) is not None
            or run_validators_reason(child) is not None
            or input_serializer_reason(child) is not None
            or child.read_only):
        return None
    bound = bound_input_plan(child)
    if bound is not None:
        # The class plan knows what the child's run_validators would do.
        # (Validators given to the instance are its own; DRF sets an empty
        # list there once it has asked the class.)
        if not bound.validators_free or child.__dict__.get("_validators"):
            return None
        plan = bound.input
        return None if plan.impure is not None else _BoundPlan(plan, child)
    if _has_validators(child) is not False:
        return None
    for field in child.fields.values():
        if (field.read_only and field.default is not empty and field.source != "*"
                and "." not in field.source):
            return None
    plan = input_plan(child)
    # A loop that may run Python code other than DRF's fields and pure
    # validators might change the current zone or the child's fields between
    # items: DRF's loop then runs.
    if plan is None or plan.impure is not None:
        return None
    return plan


class _BoundPlan:
    """A class's input plan as `list_loop` uses it: its loop bound to the
    child it runs for."""

    __slots__ = ("compiled", "needs_tz", "impure", "to_internal_value")

    def __init__(self, plan, child):
        self.compiled = self
        self.needs_tz = plan.needs_tz
        self.impure = plan.impure
        run = plan.compiled.to_internal_value
        self.to_internal_value = lambda data, current_tz=None: run(data, current_tz, child)


def _length_error(list_serializer, data):
    """Whether DRF's list loop rejects `data` (a list) for its length."""
    n = len(data)
    return ((n == 0 and not list_serializer.allow_empty)
            or (list_serializer.max_length is not None and n > list_serializer.max_length)
            or (list_serializer.min_length is not None and n < list_serializer.min_length))


def list_loop_applies(list_serializer, data):
    """Whether `list_loop` gives DRF's result for `data`: an exact, non-empty
    list that DRF's length checks accept. A QueryDict, a list subclass or
    anything else is left to DRF's own checks and errors."""
    return type(data) is list and bool(data) and not _length_error(list_serializer, data)


def list_loop(list_serializer, data, stacklevel):
    """DRF's `ListSerializer.to_internal_value` for a list that
    `list_loop_applies` to: the same loop, with the child's native loop for
    the dict items when `_list_plan` allows it. `stacklevel` names the frame
    that DRF's warning about the list form of errors names."""
    # Where native code is already as deep as it may go, DRF's code runs
    # every item, without building the child's plan.
    plan = None if _native_depth_reached() else _list_plan(list_serializer)
    compiled = None if plan is None else plan.compiled.to_internal_value
    current_tz = _current_tz() if plan is not None and plan.needs_tz else None
    ret = []
    errors = {}
    for index, item in enumerate(data):
        if compiled is not None and type(item) is dict:
            try:
                validated, item_errors = compiled(item, current_tz)
            except DepthFallback:
                # Called from code that a native level ran at the deepest
                # level this thread allows: DRF's own code for the rest.
                compiled = None
            else:
                if item_errors is None:
                    ret.append(validated)
                else:
                    # ValidationError(errors).detail, as the child raises it:
                    # the final ValidationError converts every detail the same way.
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
    if (_field_method_reason(list_serializer, _LIST_RUN_VALIDATION) is not None
            or list_input_reason(list_serializer) is not None):
        return list_serializer.run_validation(data)
    # DRF's ListSerializer.run_validation, line for line.
    (is_empty_value, data) = list_serializer.validate_empty_values(data)
    if is_empty_value:
        return data

    if list_loop_applies(list_serializer, data):
        # As deep as DRF's own to_internal_value would be here.
        value = list_loop(list_serializer, data, 4)
    else:
        value = list_serializer.to_internal_value(data)
    try:
        list_serializer.run_validators(value)
        value = list_serializer.validate(value)
        assert value is not None, '.validate() should return the validated data'
    except (ValidationError, DjangoValidationError) as exc:
        raise ValidationError(detail=as_serializer_error(exc))

    return value


use_list_validation(ListSerializer, list_run_validation)
