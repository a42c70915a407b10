"""One-time configuration of the native module with DRF's and Django's objects."""

import copy
import functools
import threading
import types

from ._vellorin_core import STATUS_ERROR, STATUS_OK, STATUS_SKIP, configure, is_configured

_lock = threading.Lock()


def setup() -> None:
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
    drf = _DRF or _load_drf()
    test = drf[0].is_simple_callable
    simple = _simple_verdict(value, test) if test is drf[1] else test(value)
    if simple:
        return value()
    return value


# (DRF's fields module, its is_simple_callable as first seen): a replacement
# installed later is called on every value, uncached.
_DRF = []


def _load_drf():
    from rest_framework import fields

    if not _DRF:
        _DRF.extend((fields, fields.is_simple_callable))
    return _DRF


# is_simple_callable builds an inspect.Signature on every call (tens of
# microseconds for a partial such as Django's get_FOO_display). Its verdict
# depends only on the function's code, its defaults, and for a partial the
# number of bound positional arguments and the bound keyword arguments. For
# plain functions without attributes of their own (no __wrapped__,
# __signature__ or partialmethod marker, which inspect would follow), that
# state is checked by identity on every use and the verdict reused.
# {key: (code, defaults, keyword values, verdict)}; an entry holds the keyword
# values whose ids are in its key, so no other object can have those ids.
_VERDICTS = {}
_VERDICTS_MAX = 1024
_METHOD = types.MethodType
_FUNCTION = types.FunctionType


def _simple_verdict(value, test):
    kind = type(value)
    values = ()
    if kind is _METHOD:
        func = value.__func__
        key = (kind, func)
    elif kind is _FUNCTION:
        func = value
        key = (kind, func)
    elif kind is functools.partial:
        # partialmethod marks the partials it makes with `__self__`, which
        # inspect does not read.
        attrs = value.__dict__
        if attrs and (len(attrs) != 1 or "__self__" not in attrs):
            return test(value)
        target = value.func
        target_kind = type(target)
        if target_kind is _METHOD:
            func = target.__func__
        elif target_kind is _FUNCTION:
            func = target
        else:
            return test(value)
        keywords = value.keywords
        values = tuple(keywords.values())
        # The keyword values are told apart by identity.
        key = (target_kind, func, len(value.args), tuple(keywords), *map(id, values))
    else:
        return test(value)
    if type(func) is not _FUNCTION or func.__dict__ or func.__kwdefaults__ is not None:
        return test(value)
    code, defaults = func.__code__, func.__defaults__
    entry = _VERDICTS.get(key)
    if entry is not None and entry[0] is code and entry[1] is defaults:
        return entry[3]
    verdict = test(value)
    if len(_VERDICTS) >= _VERDICTS_MAX:
        _VERDICTS.clear()
    _VERDICTS[key] = (code, defaults, values, verdict)
    return verdict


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


# (DRF's ListSerializer, the package's run_validation for it), given by
# `vellorin_core._list_input` when it is imported: that module builds on the
# plans, above this one. The package imports it on every path that makes
# input loops (the serializer hooks, compile_serializer); an input loop made
# otherwise validates a nested list with DRF's own run_validation, which
# gives the same result with every item validated in Python.
_LIST = None


def use_list_validation(list_serializer_class, list_run_validation):
    """Makes the field loop validate a field that is an instance of
    `list_serializer_class` with `list_run_validation(field, data)`."""
    global _LIST
    _LIST = (list_serializer_class, list_run_validation)


def _validate(field, primitive_value, validate_method):
    list_field = _LIST
    if list_field is not None and isinstance(field, list_field[0]):
        # A nested list: its items run the native loop where DRF's own
        # methods allow it.
        value = list_field[1](field, primitive_value)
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


def copy_field(serializer, field):
    """A new field made as DRF's `get_fields` makes that field for a new
    instance of `serializer`'s class: a declared field is deep-copied (as DRF
    copies `_declared_fields`); a field DRF builds from the model is made
    anew from the same arguments, which DRF does not copy (a model field's
    choices, a related manager are the same objects every time)."""
    if field.field_name in getattr(type(serializer), "_declared_fields", ()):
        return copy.deepcopy(field)
    # A field among the arguments (a relation's child) belongs to the field
    # it is given to, and is copied.
    field_class = _FIELD_CLASS[0] if _FIELD_CLASS else _load_field_class()
    kwargs = {key: copy.deepcopy(value) if isinstance(value, field_class) else value
              for key, value in field._kwargs.items()}
    args = [copy.deepcopy(value) if isinstance(value, field_class) else value
            for value in field._args]
    return type(field)(*args, **kwargs)


_FIELD_CLASS = []


def _load_field_class():
    from rest_framework.fields import Field

    _FIELD_CLASS[:] = [Field]
    return Field


def clone_field(serializer, field):
    """A field object of `serializer`'s own, made as DRF makes each field of
    a new serializer: a copy rebuilt from the field's own arguments, bound
    under its name. Used, for a field whose class and validators are DRF's
    and Django's own, in place of building all of the serializer's fields.
    With `field` None: the serializer's `fields`, built by the builder the
    class plans registered (`use_fields_builder`), or by DRF.

    Once the `fields` property that takes them over is installed
    (`keep_made_fields`), each field made here is kept on the serializer
    until its `fields` are built, and takes its place there: Python code that
    received it and reads `fields` later finds the very same object. Before
    that, a nested serializer (whose methods receive it as `self`) is taken
    from the serializer's whole `fields` instead."""
    if field is None:
        builder = _FIELDS_BUILDER[0] if _FIELDS_BUILDER else None
        return serializer.fields if builder is None else builder(serializer)
    d = serializer.__dict__
    built = d.get("fields")
    name = field.field_name
    if built is not None:
        # The serializer's own fields exist by now: no copy is needed.
        return built[name]
    made = d.get(MADE_ATTR)
    if made is not None and name in made:
        return made[name]
    # `many_init`: a serializer (DRF's BaseSerializer), without importing DRF.
    if not _KEEP_MADE and hasattr(field, "many_init"):
        return clone_field(serializer, None)[name]
    clone = _FIELD_COPIER[0](serializer, field) if _FIELD_COPIER else None
    if clone is None:
        clone = copy_field(serializer, field)
        clone.bind(name, serializer)
    if _KEEP_MADE:
        if made is None:
            made = d[MADE_ATTR] = {}
        made[name] = clone
    return clone


# Where a serializer keeps the fields `clone_field` made for it one at a
# time, until its `fields` are built.
MADE_ATTR = "_vellorin_fields_made"

# Set once the `fields` property that takes the made fields over is installed.
_KEEP_MADE = []


def keep_made_fields():
    _KEEP_MADE[:] = [True]


# Set by the class plans' module when it is imported.
_FIELDS_BUILDER = []
_FIELD_COPIER = []


def use_fields_builder(builder, copier):
    """Registers builder(serializer) -> the serializer's `fields`, and
    copier(serializer, field) -> a bound copy of the field made as DRF makes
    it, or None where the copier has no quicker way than `copy_field`."""
    _FIELDS_BUILDER[:] = [builder]
    _FIELD_COPIER[:] = [copier]
