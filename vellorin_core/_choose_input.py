"""The input side's strategies: for every writable field, how its incoming
value is validated (`val`) and which of its validators remain for Python.

Each choice is the most native strategy that gives exactly DRF's result for
the field as it is configured right now, and the Python strategy (the field's
whole input pipeline) wherever that cannot be certified: a field class that
overrides a method the native path replaces, a setting or argument other
than the defaults the native path reproduces. The reason is recorded, so
that `explain()` can show it. A nested serializer's plan is asked of the
compilation (`memo`) that is running.
"""

import inspect
import re

from django.conf import settings
from django.core import validators as _dv
from django.utils.functional import SimpleLazyObject
from rest_framework import fields as F
from rest_framework import serializers as S
from rest_framework.settings import ISO_8601, api_settings
from rest_framework.validators import ProhibitSurrogateCharactersValidator

from ._read import (
    _field_method_reason,
    class_attr,
    input_serializer_reason,
    list_input_reason,
    run_validators_reason,
)


# ---------------------------------------------------------------------------
# `val`: validating incoming values
#
# A write field runs natively only where DRF's own pipeline for it is the one
# the native kind reproduces: `get_value` (the key looked up in a plain dict),
# `validate_empty_values`, `run_validation`, `to_internal_value` and
# `run_validators` all DRF's for that class. Validators are compared by class
# and arguments with what the kind checks itself; any other validator is run
# by Python after the native value is made (`python_validators`).


class _Python(Exception):
    """Raised while building a `val` spec: the field runs in Python, for the
    reason given."""


def _count(value):
    """A length or digit bound usable natively: None or an exact int >= 0."""
    if value is None or (type(value) is int and 0 <= value < 2 ** 64):
        return value
    raise _Python(f"unusual bound {value!r}")


_I64 = (-(2 ** 63), 2 ** 63 - 1)


def _int_bound(value):
    """An IntegerField bound the native kind compares exactly, or None."""
    if type(value) is int and _I64[0] <= value <= _I64[1]:
        return value
    return None


def _float_bound(value):
    """A FloatField bound the native kind compares exactly, or None: Python
    compares a float with an int or a float exactly, with a Decimal or
    Fraction not in a way a double bound can reproduce."""
    if type(value) is float:
        return value
    if type(value) is int:
        try:
            float(value)
        except OverflowError:
            return None
        return value
    return None


def _validator_name(validator):
    return validator.__name__ if inspect.isfunction(validator) else type(validator).__name__


def _certify(field, bounded=(), free=(), email=False, slug=False):
    """Names of the validators of `field` that the native kind does not check
    itself. `bounded` pairs a validator class with the bound the kind checks
    (a validator of that class counts when its limit is exactly that bound);
    validators of the classes in `free` always count; with `email`, a plain
    EmailValidator counts; with `slug`, a slug RegexValidator counts."""
    rest = []
    for validator in field.validators:
        cls = type(validator)
        if cls in free:
            continue
        if email and cls is _dv.EmailValidator and _plain_email(validator):
            continue
        if slug and _slug_regex(validator):
            continue
        for bound_cls, bound in bounded:
            if cls is bound_cls and bound is not None:
                limit = validator.limit_value
                if type(limit) is type(bound) and limit == bound:
                    break
        else:
            rest.append(_validator_name(validator))
    return rest


def _plain_email(validator):
    # The class's own patterns: the native check accepts only addresses they
    # accept, whatever the allowed domain list.
    return not ({"user_regex", "domain_regex", "literal_regex"} & validator.__dict__.keys())


# The patterns of SlugField's validators (DRF's, either form, and Django's
# validate_slug): each matches every text of one or more ASCII letters,
# digits, "-" and "_", which the native check accepts (it defers the rest).
_SLUG_PATTERNS = (r"^[-a-zA-Z0-9_]+$", r"^[-a-zA-Z0-9_]+\Z", r"^[-\w]+\Z")


def _slug_regex(validator):
    """Whether `validator` is a plain RegexValidator with a slug pattern
    (compiled with no flag but the default re.UNICODE)."""
    if type(validator) is not _dv.RegexValidator or validator.inverse_match is not False:
        return False
    regex = validator.regex
    if not isinstance(regex, (re.Pattern, SimpleLazyObject)):
        return False
    try:
        pattern, flags = regex.pattern, regex.flags
    except Exception:
        return False
    return type(pattern) is str and pattern in _SLUG_PATTERNS and flags == re.UNICODE


_PIPELINE = ("get_value", "validate_empty_values", "run_validation", "run_validators",
             "to_internal_value")


def _expect(base, *extra):
    """(name, DRF's definition) for the pipeline methods and the `extra`
    names, as `base` resolves them."""
    return tuple((name, getattr(base, name)) for name in _PIPELINE + extra)


_EXPECT_CHAR = _expect(F.CharField)
_EXPECT_INT = _expect(F.IntegerField, "re_decimal")
_EXPECT_FLOAT = _expect(F.FloatField)
_EXPECT_BOOL = _expect(F.BooleanField, "_lower_if_str", "TRUE_VALUES", "FALSE_VALUES",
                       "NULL_VALUES")
_EXPECT_DECIMAL = _expect(F.DecimalField, "validate_precision", "quantize")
_EXPECT_DATE = _expect(F.DateField)
_EXPECT_DATETIME = _expect(F.DateTimeField, "enforce_timezone", "default_timezone")
_EXPECT_UUID = _expect(F.UUIDField)
_EXPECT_CHOICE = _expect(F.ChoiceField)
_EXPECT_LIST = _expect(F.ListField, "run_child_validation")


def _methods(field, expected):
    reason = _field_method_reason(field, expected)
    if reason:
        raise _Python(reason)


# Validators the char kind always certifies: it defers text holding NUL or
# lone surrogates.
_CHAR_FREE = (_dv.ProhibitNullCharactersValidator, ProhibitSurrogateCharactersValidator)


def _char(field, memo):
    _methods(field, _EXPECT_CHAR)
    max_length, min_length = _count(field.max_length), _count(field.min_length)
    validators = field.validators
    email = any(type(v) is _dv.EmailValidator and _plain_email(v) for v in validators)
    slug = any(_slug_regex(v) for v in validators)
    rest = _certify(field, ((_dv.MaxLengthValidator, max_length),
                            (_dv.MinLengthValidator, min_length)),
                    _CHAR_FREE, email, slug)
    spec = {"type": "char", "allow_blank": bool(field.allow_blank),
            "trim_whitespace": bool(field.trim_whitespace), "max_length": max_length,
            "min_length": min_length, "email": email}
    if slug:
        spec["slug"] = True
    return spec, rest


def _numeric(field, bound):
    max_value, min_value = bound(field.max_value), bound(field.min_value)
    rest = _certify(field, ((_dv.MaxValueValidator, max_value),
                            (_dv.MinValueValidator, min_value)))
    return max_value, min_value, rest


def _string_limit(field, base):
    if getattr(field, "MAX_STRING_LENGTH", None) != base.MAX_STRING_LENGTH:
        raise _Python(f"{type(field).__name__} changes MAX_STRING_LENGTH")


def _int(field, memo):
    _methods(field, _EXPECT_INT)
    _string_limit(field, F.IntegerField)
    max_value, min_value, rest = _numeric(field, _int_bound)
    return {"type": "int", "max_value": max_value, "min_value": min_value}, rest


def _float(field, memo):
    _methods(field, _EXPECT_FLOAT)
    _string_limit(field, F.FloatField)
    max_value, min_value, rest = _numeric(field, _float_bound)
    return {"type": "float", "max_value": max_value, "min_value": min_value}, rest


def _bool_val(field, memo):
    _methods(field, _EXPECT_BOOL)
    return {"type": "bool", "allow_null": bool(field.allow_null)}, _certify(field)


def _decimal_val(field, memo):
    _methods(field, _EXPECT_DECIMAL)
    _string_limit(field, F.DecimalField)
    if field.localize:
        raise _Python("DecimalField with localize")
    digits, places = _count(field.max_digits), _count(field.decimal_places)
    if places is not None and digits is None:
        raise _Python("DecimalField without max_digits quantizes in the thread's decimal context")
    whole = digits - places if digits is not None and places is not None else None
    if getattr(field, "max_whole_digits", None) != whole:
        raise _Python("DecimalField whose max_whole_digits disagrees with its digits and places")
    # max_value and min_value are left to their Python validators.
    return {"type": "decimal", "max_digits": digits, "decimal_places": places}, _certify(field)


def _iso_input(field, setting):
    formats = getattr(field, "input_formats", setting)
    first = formats[0] if isinstance(formats, (list, tuple)) and formats else None
    if not (isinstance(first, str) and first.lower() == ISO_8601):
        raise _Python(f"input formats {formats!r} do not start with ISO 8601")


def _date_val(field, memo):
    _methods(field, _EXPECT_DATE)
    _iso_input(field, api_settings.DATE_INPUT_FORMATS)
    return {"type": "date"}, _certify(field)


def _datetime_val(field, memo):
    _methods(field, _EXPECT_DATETIME)
    _iso_input(field, api_settings.DATETIME_INPUT_FORMATS)
    rest = _certify(field)
    if hasattr(field, "timezone"):
        if field.timezone is None:
            raise _Python("DateTimeField whose timezone is None")
        return {"type": "datetime", "timezone": field.timezone}, rest
    return {"type": "datetime", "use_tz": bool(settings.USE_TZ)}, rest


def _uuid_val(field, memo):
    _methods(field, _EXPECT_UUID)
    return {"type": "uuid"}, _certify(field)


def _choice_val(field, memo):
    _methods(field, _EXPECT_CHOICE)
    mapping = getattr(field, "choice_strings_to_values", None)
    if type(mapping) is not dict:
        raise _Python("choices map is not a dict")
    return ({"type": "choice", "map": mapping, "allow_blank": bool(field.allow_blank)},
            _certify(field))


def _list_val(field, memo):
    _methods(field, _EXPECT_LIST)
    max_length, min_length = _count(field.max_length), _count(field.min_length)
    child = field.child
    child_spec, child_rest, _ = _val(child, memo)
    if child_spec["type"] == "python":
        raise _Python(f"items: {child_rest[0]}")
    if child_rest:
        raise _Python(f"items have validators: {', '.join(child_rest)}")
    if child.read_only:
        raise _Python("items are read-only")
    spec = {"type": "list", "child": child_spec, "child_allow_null": bool(child.allow_null),
            "allow_empty": bool(field.allow_empty), "max_length": max_length,
            "min_length": min_length}
    return spec, _certify(field, ((_dv.MaxLengthValidator, max_length),
                                  (_dv.MinLengthValidator, min_length)))


_VAL_HANDLERS = {
    F.CharField.__dict__["to_internal_value"]: _char,
    F.IntegerField.__dict__["to_internal_value"]: _int,
    F.FloatField.__dict__["to_internal_value"]: _float,
    F.BooleanField.__dict__["to_internal_value"]: _bool_val,
    F.DecimalField.__dict__["to_internal_value"]: _decimal_val,
    F.DateField.__dict__["to_internal_value"]: _date_val,
    F.DateTimeField.__dict__["to_internal_value"]: _datetime_val,
    F.UUIDField.__dict__["to_internal_value"]: _uuid_val,
    F.ChoiceField.__dict__["to_internal_value"]: _choice_val,
    F.ListField.__dict__["to_internal_value"]: _list_val,
}


def _val(field, memo):
    """(val spec, names of validators left to Python or [reason] for the
    python kind, nested plan)."""
    try:
        if isinstance(field, S.BaseSerializer):
            spec, nested = _nested_val(field, memo)
            return spec, [], nested
        cls = type(field)
        if "to_internal_value" in field.__dict__:
            raise _Python("instance overrides to_internal_value")
        handler = _VAL_HANDLERS.get(class_attr(cls, "to_internal_value"))
        if handler is None:
            raise _Python(_unknown_input_reason(cls))
        spec, rest = handler(field, memo)
        return spec, rest, None
    except _Python as exc:
        return {"type": "python"}, [str(exc)], None


def _unknown_input_reason(cls):
    for base in cls.__mro__[1:]:
        if base.__module__.startswith("rest_framework.") and "to_internal_value" in base.__dict__:
            if base in _INPUT_BASES:
                return f"{cls.__name__} overrides {base.__name__}.to_internal_value"
            break
    return f"no native validation for {cls.__name__}"


_INPUT_BASES = (
    F.CharField, F.IntegerField, F.FloatField, F.BooleanField, F.DecimalField, F.DateField,
    F.DateTimeField, F.UUIDField, F.ChoiceField, F.ListField,
)


# The input pipeline of a nested serializer used as a field.
_SERIALIZER_INPUT = tuple((name, getattr(S.Serializer, name)) for name in (
    "get_value", "validate_empty_values", "run_validation", "validate", "set_value",
    "_writable_fields"))

_LIST_INPUT = tuple((name, getattr(S.ListSerializer, name)) for name in (
    "get_value", "validate_empty_values", "run_validation", "run_validators", "validate",
    "run_child_validation"))


def _nested_val(field, memo):
    """(val spec, plan) of a nested serializer field, one or many."""
    if isinstance(field, S.ListSerializer):
        reason = _field_method_reason(field, _LIST_INPUT) or list_input_reason(field)
        if reason:
            raise _Python(reason)
        if field.validators:
            raise _Python("list serializer has validators")
        max_length, min_length = _count(field.max_length), _count(field.min_length)
        plan = _nested_input_plan(field.child, memo)
        spec = {"type": "nested", "serializer": plan.compiled, "many": True,
                "allow_empty": bool(field.allow_empty), "max_length": max_length,
                "min_length": min_length}
        return spec, plan
    plan = _nested_input_plan(field, memo)
    return {"type": "nested", "serializer": plan.compiled}, plan


def _nested_input_plan(serializer, memo):
    reason = (_field_method_reason(serializer, _SERIALIZER_INPUT)
              or run_validators_reason(serializer) or input_serializer_reason(serializer))
    if reason:
        raise _Python(reason)
    # Serializer-level validators and validate() run after the field loop,
    # with errors reshaped as non-field errors: only Python does that.
    if serializer.validators:
        raise _Python(f"{type(serializer).__name__} has validators")
    plan = memo.input_plan_for(serializer)
    if plan.compiled is None:
        raise _Python(plan.reason)
    # A nested loop that meets an error is dropped and the field runs again
    # in Python: only a loop whose Python calls (if any) are pure validators
    # may be tried natively first, or user code would run twice.
    if plan.impure is not None:
        raise _Python(f"{type(serializer).__name__}.{plan.impure}")
    return plan


# Validator classes without side effects: running one twice (a native
# attempt of a nested serializer, then DRF's own run) cannot be observed.
_PURE_VALIDATORS = frozenset((
    _dv.RegexValidator, _dv.URLValidator, _dv.EmailValidator, _dv.DomainNameValidator,
    _dv.MaxValueValidator, _dv.MinValueValidator, _dv.MaxLengthValidator,
    _dv.MinLengthValidator, _dv.StepValueValidator, _dv.DecimalValidator,
    _dv.ProhibitNullCharactersValidator, ProhibitSurrogateCharactersValidator,
))


def _impure(spec, row):
    """Why validating this field may run Python code other than pure
    validators, or None. `row` is the field's WriteRow."""
    name = spec["name"]
    if "validate_method" in spec:
        return f"validate_{name}() runs Python code an error would repeat"
    if spec["val"]["type"] == "python":
        return f"{name} runs in Python ({row.reasons[0]}); an error would repeat it"
    if spec["python_validators"]:
        for validator in row.field.validators:
            if type(validator) not in _PURE_VALIDATORS:
                return (f"{name} has validator {_validator_name(validator)}, which an error"
                        " would run twice")
    if row.nested is not None and row.nested.impure is not None:
        return f"{name}: {row.nested.impure}"
    return None


def _val_needs_tz(val):
    if val["type"] == "list":
        return _val_needs_tz(val["child"])
    return val["type"] == "datetime" and "timezone" not in val and bool(val.get("use_tz"))


def write_spec(serializer, field, memo):
    """(write-field spec, reasons for a Python strategy, validators left to
    Python, nested plan) of one writable field."""
    val, rest, nested = _val(field, memo)
    if val["type"] == "python":
        reasons, validators = rest, []
    else:
        reasons, validators = [], rest
    name = field.field_name
    spec = {"name": name, "field": field, "source_attrs": list(field.source_attrs),
            "allow_null": bool(field.allow_null), "python_validators": bool(validators),
            "val": val}
    method = getattr(serializer, "validate_" + name, None)
    if method is not None:
        spec["validate_method"] = method
    return spec, reasons, validators, nested
