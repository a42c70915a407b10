"""Turns one live DRF serializer instance into a `CompiledSerializer`, and
keeps the result on the instance.

For every readable field the output plan holds a field specification: how
the raw value is fetched (`get`) and how it is rendered (`repr`), as chosen by
`_choose_output`. For every writable field the input plan holds one too: how
the incoming value is validated (`val`) and whether validators or a
`validate_<name>` method remain for Python, as chosen by `_choose_input`. The
output and input sides are compiled separately, each when first needed, by
one mechanism (`_Side` holds what differs). A plan is kept on the serializer
for as long as its `fields` are the same objects and no setting has changed.

Every decision is recorded with its reason, so that `explain()` can show why a
field runs in Python.
"""

import warnings

from django.conf import settings
from django.core.signals import setting_changed
from django.utils import timezone

from ._choose_input import _impure, _val_needs_tz, write_spec
from ._choose_output import _get_spec, repr_spec
from ._read import _CLASS_ATTRS, _snapshot, clonable, loop_reason, write_loop_reason
from ._relations import serializer_model
from ._setup import clone_field
from ._vellorin_core import CompiledSerializer

# Attributes under which a serializer instance keeps its compiled forms.
CACHE_ATTR = "_vellorin_compiled"
INPUT_CACHE_ATTR = "_vellorin_compiled_input"

# Bumped whenever a Django setting changes (override_settings, tests): the
# strategies read USE_TZ and DRF's settings, so plans made before are stale.
_EPOCH = [0]


def _settings_changed(**kwargs):
    _EPOCH[0] += 1


setting_changed.connect(_settings_changed, dispatch_uid="vellorin_core.plans")


def current_tz():
    """The time zone a compiled loop is given: the current one under
    USE_TZ, otherwise None."""
    return timezone.get_current_timezone() if settings.USE_TZ else None


class CompileWarning(RuntimeWarning):
    """A serializer could not be compiled and runs in DRF's own code."""


class Plan:
    """What was decided for the output side of one serializer: its compiled
    form (or why there is none) and, when asked for, one row per readable
    field with the specifications it was compiled from."""

    __slots__ = ("compiled", "reason", "rows", "snapshot", "state", "specs", "epoch",
                 "detailed")

    def __init__(self, compiled, reason, snapshot, specs=None, rows=None):
        self.epoch = _EPOCH[0]
        self.compiled = compiled
        self.reason = reason
        self.snapshot = snapshot
        self.state = _state(snapshot)
        # As for input plans, the specifications and rows are kept only for
        # explain() and compile_serializer(): a serializer made for one
        # request and its plan are freed by the garbage collector (DRF's
        # fields and serializers refer to each other), and every object kept
        # here would make its collections longer.
        self.detailed = specs is not None or compiled is None
        self.specs = specs if specs is not None else ()
        self.rows = rows if rows is not None else ()

    def fill_kinds(self):
        """Sets each row's kinds as the compiled serializer reports them."""
        if self.compiled is None:
            return self
        described = self.compiled.describe()["read"]
        for row in self.rows:
            row.get_kind, row.repr_kind = described[row.name]
            if row.nested is not None:
                row.nested.fill_kinds()
        return self


class InputPlan:
    """What was decided for the input side of one serializer: its compiled
    form holding the write fields only (or why there is none) and one row per
    writable field. Built apart from the output side, and only when the input
    loop is first needed, so that `.data` alone never pays for it, nor
    `is_valid()` alone for the output side."""

    __slots__ = ("compiled", "reason", "rows", "snapshot", "state", "specs", "epoch", "needs_tz",
                 "detailed", "impure", "needs_fields")

    def __init__(self, compiled, reason, snapshot, needs_tz=False, specs=None, rows=None,
                 impure=None):
        self.epoch = _EPOCH[0]
        self.compiled = compiled
        self.reason = reason
        self.snapshot = snapshot
        self.state = _state(snapshot)
        # Why the loop may run Python code other than pure validators (a
        # validate_<name> method, a field validated in Python, another
        # validator), or None.
        self.impure = impure
        # Whether every call hands a field to Python (one runs in Python or
        # has validators left to Python).
        self.needs_fields = False
        # Whether the loop reads the current time zone (a datetime field
        # following USE_TZ, here or in a nested serializer).
        self.needs_tz = needs_tz
        # The specifications and rows are kept only when asked for (explain,
        # compile_serializer): a plan made for validating keeps nothing but
        # its compiled form, so that a serializer used for one request leaves
        # little garbage behind.
        self.detailed = specs is not None or compiled is None
        self.specs = specs if specs is not None else ()
        self.rows = rows if rows is not None else ()

    def fill_kinds(self):
        """Sets each row's kind as the compiled serializer reports it."""
        if self.compiled is None:
            return self
        described = self.compiled.describe()["write"]
        for row in self.rows:
            row.val_kind = described[row.name][0]
            if row.nested is not None:
                row.nested.fill_kinds()
        return self


class Row:
    """One readable field: its name, class, chosen kinds and the reasons for any
    Python strategy; `nested` is the plan of a nested serializer."""

    __slots__ = ("name", "field", "get_kind", "repr_kind", "reasons", "nested")

    def __init__(self, name, field, get_kind, repr_kind, reasons, nested):
        self.name = name
        self.field = field
        self.get_kind = get_kind
        self.repr_kind = repr_kind
        self.reasons = reasons
        self.nested = nested


class WriteRow:
    """One writable field: its name, class, chosen kind, the validators left
    to Python and the reasons for a Python strategy; `nested` is the plan of
    a nested serializer."""

    __slots__ = ("name", "field", "val_kind", "python_validators", "validators", "reasons",
                 "nested")

    def __init__(self, name, field, python_validators, validators, reasons, nested):
        self.name = name
        self.field = field
        self.val_kind = None
        self.python_validators = python_validators
        self.validators = validators
        self.reasons = reasons
        self.nested = nested


# ---------------------------------------------------------------------------
# Building and keeping plans


def plan_for(serializer, memo=None, detailed=False, quiet=False):
    """The plan of one Serializer instance: compiled once and kept on it, so
    that a nested serializer met again (and every later call) reuses it.
    With `detailed`, the plan (and those of nested serializers) keeps its
    specifications and rows.

    An error while compiling leaves that serializer to DRF's own code (with a
    CompileWarning): the output is then DRF's, and any error is raised where
    DRF raises it. For a top-level serializer `fields` is read outside that
    guard, since DRF's own loop reads it first too. With `quiet`, no warning
    (a plan made for a class from a template only fails over to others)."""
    return _plan(_OUTPUT, serializer, memo, detailed, quiet)


class _Side:
    """What differs between the output and the input plans of a serializer:
    where the plan is kept, its class, how it is built, and the words of a
    failure; and how many plans with a compiled form it has built."""

    __slots__ = ("cache_attr", "plan", "build", "failure", "built")

    def __init__(self, cache_attr, plan, build, failure):
        self.cache_attr = cache_attr
        self.plan = plan
        self.build = build
        self.failure = failure
        self.built = 0


# How many serializers deep one compilation goes: a serializer nested deeper
# takes the Python strategy in its parent, and its own hook then compiles it
# (and the next levels) afresh. Real serializers nest a few levels; a chain
# of thousands of distinct classes then costs each level a bounded amount of
# compiling, not the whole chain below it.
NESTING_MAX = 32


def _plan(side, serializer, memo, detailed, quiet=False):
    if memo is not None and len(memo) >= NESTING_MAX:
        return side.plan(None, f"nested more than {NESTING_MAX} serializers deep", ())
    if memo is None:
        fields = serializer.fields
        memo = _Memo()
        memo.detailed = detailed
        memo.quiet = quiet
        # class_attr's answers are kept for one whole compilation only.
        _CLASS_ATTRS.clear()
        try:
            return _kept_or_built(side, serializer, fields, memo)
        finally:
            _CLASS_ATTRS.clear()
    try:
        fields = serializer.fields
    except Exception as exc:
        return _failed(side, serializer, (), exc, memo.quiet)
    return _kept_or_built(side, serializer, fields, memo)


def _state(snapshot):
    """The attributes of each field object, by identity: a plan kept on an
    instance holds only while no attribute of its fields is set anew."""
    return tuple(tuple(field.__dict__.values()) for field in snapshot)


def _matches(cached, snapshot):
    """Whether a kept plan still holds for the serializer's `fields`, their
    attributes and the settings."""
    return (cached.epoch == _EPOCH[0] and cached.snapshot == snapshot
            and len(cached.snapshot) == len(snapshot) and cached.state == _state(snapshot))


def _kept_or_built(side, serializer, fields, memo):
    snapshot = _snapshot(fields)
    cached = serializer.__dict__.get(side.cache_attr)
    if (cached is not None and _matches(cached, snapshot)
            and (cached.detailed or not memo.detailed)):
        return cached
    key = id(serializer)
    if key in memo:
        # A serializer reached again while it is being compiled.
        return side.plan(None, "recursive serializer", snapshot)
    memo.add(key)
    try:
        plan = side.build(serializer, snapshot, memo)
    except Exception as exc:
        plan = _failed(side, serializer, snapshot, exc, memo.quiet)
    finally:
        memo.discard(key)
    if plan.compiled is not None:
        side.built += 1
    serializer.__dict__[side.cache_attr] = plan
    return plan


def _failed(side, serializer, snapshot, exc, quiet=False):
    reason = f"{side.failure}: {type(exc).__name__}: {exc}"
    if not quiet:
        warnings.warn(f"{type(serializer).__name__} {reason}", CompileWarning, stacklevel=3)
    return side.plan(None, reason, snapshot)


def _build(serializer, snapshot, memo):
    reason = loop_reason(serializer)
    if reason:
        return Plan(None, reason, snapshot)
    model = serializer_model(serializer)
    detailed = memo.detailed
    specs = []
    rows = [] if detailed else None
    for index, field in enumerate(snapshot):
        if field.write_only:
            continue
        get, get_reason = _get_spec(field, model)
        get_kind = get["type"] if get is not None else "python"
        rspec, reasons, nested = repr_spec(field, memo, get_kind)
        # `index` places the field in `fields`, where a call bound to another
        # instance finds that instance's own field.
        spec = {"name": field.field_name, "field": field, "index": index, "repr": rspec,
                "clone": clone_field, "clone_alone": clonable(field, serializers=True)}
        if get is not None:
            spec["get"] = get
        specs.append(spec)
        if detailed:
            reasons = [f"repr: {r}" for r in reasons]
            if get_reason:
                reasons.insert(0, f"get: {get_reason}")
            rows.append(Row(field.field_name, field, None, None, reasons, nested))
    compiled = CompiledSerializer(specs, [])
    return Plan(compiled, None, snapshot, specs if detailed else None, rows)


class _Memo(set):
    """The serializers being compiled (by id), and whether the plans made
    keep their specifications and rows. The strategy modules ask it for the
    plans of nested serializers, which are made within the same
    compilation."""

    detailed = False
    quiet = False

    def plan_for(self, serializer):
        return _plan(_OUTPUT, serializer, self, self.detailed)

    def input_plan_for(self, serializer):
        return _plan(_INPUT, serializer, self, self.detailed)


def input_plan_for(serializer, memo=None, detailed=False, quiet=False):
    """The input plan of one Serializer instance, kept on it like its output
    plan (and rebuilt on the same conditions). An error while compiling
    leaves the input loop of that serializer to DRF (with a CompileWarning).
    With `detailed`, the plan (and those of nested serializers) keeps its
    write-field specifications and rows. `quiet` as for `plan_for`."""
    return _plan(_INPUT, serializer, memo, detailed, quiet)


def kept_plan(serializer):
    """The output plan kept on `serializer` when it still matches its
    evaluated `fields` and the settings, otherwise None."""
    cached = serializer.__dict__.get(CACHE_ATTR)
    fields = serializer.__dict__.get("fields")
    if cached is None or fields is None:
        return None
    return cached if _matches(cached, _snapshot(fields)) else None


def kept_input_plan(serializer):
    """The input plan kept on `serializer` when it still matches its evaluated
    `fields` and the settings, otherwise None (the caller then asks
    `input_plan_for`). Cheap enough for every item of a `many=True` list."""
    cached = serializer.__dict__.get(INPUT_CACHE_ATTR)
    fields = serializer.__dict__.get("fields")
    if cached is None or fields is None:
        return None
    return cached if _matches(cached, _snapshot(fields)) else None


def _build_input(serializer, snapshot, memo):
    reason = write_loop_reason(serializer)
    if reason:
        return InputPlan(None, reason, snapshot)
    specs = []
    rows = []
    needs_tz = False
    impure = None
    needs_fields = False
    for index, field in enumerate(snapshot):
        if field.read_only:
            continue
        spec, reasons, validators, nested = write_spec(serializer, field, memo)
        spec["index"] = index
        spec["clone"] = clone_field
        spec["clone_alone"] = clonable(field)
        row = WriteRow(spec["name"], field, bool(validators), validators, reasons, nested)
        specs.append(spec)
        rows.append(row)
        needs_tz = needs_tz or _val_needs_tz(spec["val"]) or (
            row.nested is not None and row.nested.needs_tz)
        if impure is None:
            impure = _impure(spec, row)
        needs_fields = needs_fields or spec["val"]["type"] == "python" or spec["python_validators"]
    compiled = CompiledSerializer([], specs)
    if not memo.detailed:
        plan = InputPlan(compiled, None, snapshot, needs_tz, impure=impure)
    else:
        plan = InputPlan(compiled, None, snapshot, needs_tz, specs, rows, impure)
    plan.needs_fields = needs_fields
    return plan


_OUTPUT = _Side(CACHE_ATTR, Plan, _build, "could not be compiled")
_INPUT = _Side(INPUT_CACHE_ATTR, InputPlan, _build_input, "input could not be compiled")


def plans_built():
    """How many output and input plans with a compiled form this process has
    built (nested serializers' included), for statistics."""
    return {"output": _OUTPUT.built, "input": _INPUT.built}
