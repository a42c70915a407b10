"""Shared pieces of the input-side tests: compiled serializers built from
write-field specifications, fake DRF fields that record what the input loop
asks of them, and the comparison of native results with DRF's own."""

import datetime
import decimal
import os
import subprocess
import sys
import textwrap
import uuid

from vellorin_core import CompiledSerializer


class Deferred:
    """What a fake field's Python path returns: proof that the native path
    declined the value and the configured run_field ran."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Deferred({self.value!r})"


class FakeField:
    """Stands in for a DRF field object: records the calls that the configured
    run_field / finish_field make on it and answers with `run_validation`
    (default: a `Deferred` wrapping the primitive value)."""

    def __init__(self, name="f", run_validation=None, run_validators=None, record=True):
        self.field_name = name
        self.calls = [] if record else _Forget()
        self._run_validation = run_validation or Deferred
        self._run_validators = run_validators

    def get_value(self, data):
        self.calls.append(("get_value", data))
        return data.get(self.field_name, "<empty>")

    def run_validation(self, value):
        self.calls.append(("run_validation", value))
        return self._run_validation(value)

    def run_validators(self, value):
        self.calls.append(("run_validators", value))
        if self._run_validators is not None:
            self._run_validators(value)


class _Forget:
    def append(self, item):
        pass


def write_spec(name, val, field=None, source_attrs=None, **extra):
    spec = {
        "name": name,
        "field": field if field is not None else FakeField(name),
        "source_attrs": [name] if source_attrs is None else source_attrs,
        "val": val,
    }
    spec.update(extra)
    return spec


def compiled(*write_fields):
    return CompiledSerializer([], list(write_fields))


def native(val, value, current_tz=None):
    """The native result of one field with strategy `val` for `value`, or a
    `Deferred` when the native path declined it."""
    validated, errors = compiled(write_spec("f", val)).to_internal_value({"f": value}, current_tz)
    assert errors is None
    return validated["f"]


def same_result(native_value, drf_value):
    """Equal value, same type, and for decimals and datetimes the same digits
    and the same UTC offset."""
    assert type(native_value) is type(drf_value), (native_value, drf_value)
    assert native_value == drf_value, (native_value, drf_value)
    if isinstance(drf_value, decimal.Decimal):
        assert native_value.as_tuple() == drf_value.as_tuple(), (native_value, drf_value)
    if isinstance(drf_value, datetime.datetime):
        assert native_value.utcoffset() == drf_value.utcoffset()
        assert native_value.tzinfo == drf_value.tzinfo
    if isinstance(drf_value, uuid.UUID):
        assert native_value.is_safe == drf_value.is_safe
    if isinstance(drf_value, (list, dict)):
        items = drf_value.items() if isinstance(drf_value, dict) else enumerate(drf_value)
        assert len(native_value) == len(drf_value)
        for key, item in items:
            same_result(native_value[key], item)


def run_script(code):
    """Runs `code` in a fresh interpreter (configuration is set once per
    process) and returns its stdout; fails on a non-zero exit."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# ---------------------------------------------------------------------------
# A small compiler from live DRF fields to write-field specifications, enough
# for end-to-end comparisons of the input loop with DRF's own.

_COVERED = {
    # Validators a native strategy checks itself, per DRF field class name.
    "CharField": ("MaxLengthValidator", "MinLengthValidator", "ProhibitNullCharactersValidator",
                  "ProhibitSurrogateCharactersValidator"),
    "EmailField": ("MaxLengthValidator", "MinLengthValidator", "ProhibitNullCharactersValidator",
                   "ProhibitSurrogateCharactersValidator", "EmailValidator"),
    "IntegerField": ("MaxValueValidator", "MinValueValidator"),
    "FloatField": ("MaxValueValidator", "MinValueValidator"),
    "ListField": ("MaxLengthValidator", "MinLengthValidator"),
}


def val_for(field):
    from rest_framework import fields as f
    from rest_framework import serializers as s

    kind = type(field)
    if kind in (f.CharField, f.EmailField):
        return {"type": "char", "allow_blank": field.allow_blank,
                "trim_whitespace": field.trim_whitespace, "max_length": field.max_length,
                "min_length": field.min_length, "email": kind is f.EmailField}
    if kind is f.IntegerField:
        return {"type": "int", "max_value": field.max_value, "min_value": field.min_value}
    if kind is f.FloatField:
        return {"type": "float", "max_value": field.max_value, "min_value": field.min_value}
    if kind is f.BooleanField:
        return {"type": "bool", "allow_null": field.allow_null}
    if kind is f.DecimalField:
        return {"type": "decimal", "max_digits": field.max_digits,
                "decimal_places": field.decimal_places}
    if kind is f.DateField:
        return {"type": "date"}
    if kind is f.DateTimeField:
        if hasattr(field, "timezone"):
            return {"type": "datetime", "timezone": field.timezone}
        return {"type": "datetime", "use_tz": True}
    if kind is f.UUIDField:
        return {"type": "uuid"}
    if kind is f.ChoiceField:
        return {"type": "choice", "map": field.choice_strings_to_values,
                "allow_blank": field.allow_blank}
    if kind is f.ListField:
        return {"type": "list", "child": val_for(field.child),
                "child_allow_null": field.child.allow_null, "allow_empty": field.allow_empty,
                "max_length": field.max_length, "min_length": field.min_length}
    if isinstance(field, s.ListSerializer):
        return {"type": "nested", "many": True, "serializer": compile_drf(field.child),
                "allow_empty": field.allow_empty, "max_length": field.max_length,
                "min_length": field.min_length}
    if isinstance(field, s.Serializer):
        return {"type": "nested", "serializer": compile_drf(field)}
    return {"type": "python"}


def python_validators(field):
    covered = _COVERED.get(type(field).__name__, ())
    return any(type(v).__name__ not in covered for v in field.validators)


def compile_drf(serializer):
    """A CompiledSerializer for the writable fields of a DRF serializer."""
    specs = []
    for field in serializer._writable_fields:
        specs.append({
            "name": field.field_name,
            "field": field,
            "source_attrs": list(field.source_attrs),
            "validate_method": getattr(serializer, "validate_" + field.field_name, None),
            "allow_null": field.allow_null,
            "python_validators": python_validators(field),
            "val": val_for(field),
        })
    return CompiledSerializer([], specs)


def drf_loop(serializer, data):
    """`(validated, errors)` of DRF's own `to_internal_value` loop."""
    from rest_framework.exceptions import ValidationError

    try:
        return serializer.to_internal_value(data), None
    except ValidationError as exc:
        return None, exc.detail
