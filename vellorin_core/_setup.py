"""One-time configuration of the native module with DRF's and Django's objects."""

import threading

from ._vellorin_core import STATUS_ERROR, STATUS_OK, STATUS_SKIP, configure, is_configured

_lock = threading.Lock()


def setup():
    """Configure the native module for this process (idempotent)."""
    if is_configured():
        return
    with _lock:
        if is_configured():
            return
        from django.core.exceptions import ObjectDoesNotExist
        from django.db.models.manager import BaseManager
        from rest_framework.fields import SkipField, empty
        from rest_framework.relations import PKOnlyObject

        configure(
            empty=empty,
            skip_field=SkipField,
            object_does_not_exist=ObjectDoesNotExist,
            pk_only_object=PKOnlyObject,
            manager_class=BaseManager,
            dict_factory=dict,
            resolve_callable=resolve_callable,
            run_field=run_field,
            finish_field=finish_field,
        )


def resolve_callable(value, name):
    """What DRF's attribute helper does with a callable met on an attribute walk.

    Errors are left to propagate: the native walk then gives up and the field's
    own `get_attribute` runs, which raises DRF's own exception.
    """
    from rest_framework.fields import is_simple_callable

    if is_simple_callable(value):
        return value()
    return value


_ERRORS = None


def _errors():
    """DRF's and Django's exception classes of the field loop, imported once
    (the module itself must not import Django or DRF)."""
    global _ERRORS
    if _ERRORS is None:
        from django.core.exceptions import ValidationError as DjangoValidationError
        from rest_framework.exceptions import ValidationError
        from rest_framework.fields import SkipField, get_error_detail

        _ERRORS = (ValidationError, DjangoValidationError, SkipField, get_error_detail)
    return _ERRORS


def _outcome(step, *args):
    """Runs `step(*args)` as DRF's loop runs a field and answers with a field
    outcome: the value, the error detail of DRF's or Django's ValidationError,
    or a skip for SkipField."""
    validation_error, django_validation_error, skip_field, get_error_detail = _ERRORS or _errors()
    try:
        value = step(*args)
    except validation_error as exc:
        return (STATUS_ERROR, exc.detail)
    except django_validation_error as exc:
        return (STATUS_ERROR, get_error_detail(exc))
    except skip_field:
        return (STATUS_SKIP, None)
    return (STATUS_OK, value)


_LIST = None


def _list_field():
    """DRF's ListSerializer and the package's run_validation for it, imported
    once."""
    global _LIST
    if _LIST is None:
        from rest_framework.serializers import ListSerializer

        from .serializers import list_run_validation

        _LIST = (ListSerializer, list_run_validation)
    return _LIST


def _validate(field, primitive_value, validate_method):
    list_serializer, list_run_validation = _LIST or _list_field()
    if isinstance(field, list_serializer):
        # A nested list: its items run the native loop where DRF's own
        # methods allow it.
        value = list_run_validation(field, primitive_value)
    else:
        value = field.run_validation(primitive_value)
    if validate_method is not None:
        value = validate_method(value)
    return value


def _finish(field, value, validate_method, run_validators):
    if run_validators:
        field.run_validators(value)
    if validate_method is not None:
        value = validate_method(value)
    return value


def run_field(field, data, validate_method):
    """The body of DRF's `Serializer.to_internal_value` loop for one field."""
    # Outside the handled block, as in DRF's loop.
    primitive_value = field.get_value(data)
    return _outcome(_validate, field, primitive_value, validate_method)


def finish_field(field, value, validate_method, run_validators):
    """The rest of the loop body for a value the native code already validated."""
    return _outcome(_finish, field, value, validate_method, run_validators)
