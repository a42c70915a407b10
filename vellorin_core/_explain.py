"""What the package tells about a serializer: `explain()`, the table of the
strategies its fields got and why a field runs in Python, and
`compile_serializer()`, its compiled form."""

from typing import TYPE_CHECKING, Any, Literal

from rest_framework import serializers as S

# Imported for what it registers with _setup: a compiled input loop runs a
# nested list serializer through the package's list loop.
from . import _list_input  # noqa: F401
from ._bind import unshadowed
from ._class_plans import plan_of
from ._plans import input_plan_for, plan_for
from ._read import input_serializer_reason, list_serializer_reason, serializer_reason
from ._setup import setup
from ._vellorin_core import CompiledSerializer

if TYPE_CHECKING:
    from rest_framework.serializers import BaseSerializer

def _require_instance(function, serializer):
    if isinstance(serializer, S.BaseSerializer):
        return
    if isinstance(serializer, type):
        got = f"the class {serializer.__name__}; pass an instance such as {serializer.__name__}()"
    else:
        got = type(serializer).__name__
    raise TypeError(f"{function}() expects a serializer instance, not {got}")


def compile_serializer(serializer: "BaseSerializer[Any]") -> CompiledSerializer:
    """The `CompiledSerializer` of one bound serializer instance (built from
    its live `fields`; nested serializers are compiled with it)."""
    _require_instance("compile_serializer", serializer)
    setup()
    if isinstance(serializer, S.ListSerializer):
        serializer = serializer.child
    plan = plan_for(serializer, detailed=True)
    if plan.compiled is None:
        raise TypeError(f"cannot compile {type(serializer).__name__}: {plan.reason}")
    inputs = input_plan_for(serializer, detailed=True)
    if inputs.compiled is None:
        return plan.compiled
    # Both sides in one object; each is compiled (and kept) on its own.
    return CompiledSerializer(plan.specs, inputs.specs)


def explain(serializer: "BaseSerializer[Any]",
            side: Literal["output", "input", "both"] = "output") -> str:
    """A table of every field with its native strategies and, for each field
    that runs in Python, why. `side` chooses the tables: "output" (how
    `.data` is made: fetch and render strategy of every readable field),
    "input" (how `is_valid()` validates every writable field: validator kind,
    validators left to Python) or "both"."""
    _require_instance("explain", serializer)
    if side not in ("output", "input", "both"):
        raise ValueError(f"side must be 'output', 'input' or 'both', not {side!r}")
    setup()
    header = type(serializer).__name__
    list_reason = None
    if isinstance(serializer, S.ListSerializer):
        list_reason = list_serializer_reason(serializer)
        header += f" (many=True, child {type(serializer.child).__name__})"
        if list_reason and side == "output":
            return f"{header}: runs in Python: {list_reason}\n"
        serializer = serializer.child
    # Read before the tables below build the instance's fields.
    sharing = _sharing(serializer)
    lines = [header]
    if side != "input":
        plan = plan_for(serializer, detailed=True)
        if plan.compiled is None:
            if side == "output":
                return f"{header}: runs in Python: {plan.reason}\n"
            lines.append(f"  runs in Python: {plan.reason}")
        elif list_reason:
            lines.append(f"  runs in Python: {list_reason}")
        else:
            note = serializer_reason(serializer)
            if note:
                lines.append(f"  note: {note}; the fields below run natively where it calls"
                             " super().to_representation()")
            table = [("field", "class", "get", "repr", "python because")]
            _rows(plan.fill_kinds(), "", table)
            lines.extend(_table(table))
    if side != "output":
        lines.append("input:")
        inputs = input_plan_for(serializer, detailed=True).fill_kinds()
        if inputs.compiled is None:
            lines.append(f"  runs in Python: {inputs.reason}")
        else:
            note = input_serializer_reason(serializer)
            if note:
                lines.append(f"  note: {note}; the fields below run natively where it calls"
                             " super().to_internal_value()")
            table = [("field", "class", "val", "validators", "python because")]
            _write_rows(inputs, "", table)
            lines.extend(_table(table))
    lines.append(sharing)
    return "\n".join(lines) + "\n"


def _sharing(serializer):
    """Whether `serializer` runs the plan kept for its class (so that one
    object at a time is fast), and why not."""
    if not isinstance(serializer, S.Serializer) or isinstance(serializer, S.ListSerializer):
        return "plan: none"
    name = type(serializer).__name__
    plan = plan_of(type(serializer))
    if plan.template is None:
        return (f"plan: none kept for {name} ({plan.reason}): one object at a time runs DRF's "
                "loop; a list compiles its child")
    if not unshadowed(serializer, plan):
        return (f"plan: this instance cannot share {name}'s (its fields were built, or an "
                "attribute of its own shadows one of the class): one object runs DRF's loop")
    return (f"plan: kept for {name} and shared by its instances; their fields are built only "
            "when a value needs Python")


def _table(table):
    widths = [max(len(row[i]) for row in table) for i in range(4)]
    return ["  ".join([row[i].ljust(widths[i]) for i in range(4)] + [row[4]]).rstrip()
            for row in table]


def _write_rows(plan, prefix, table):
    for row in plan.rows:
        validators = "python: " + ", ".join(row.validators) if row.validators else "-"
        table.append((prefix + row.name, type(row.field).__name__, row.val_kind, validators,
                      "; ".join(row.reasons)))
        if row.nested is not None:
            _write_rows(row.nested, prefix + row.name + ".", table)


def _rows(plan, prefix, table):
    for row in plan.rows:
        table.append((prefix + row.name, type(row.field).__name__, row.get_kind, row.repr_kind,
                      "; ".join(row.reasons)))
        if row.nested is not None:
            _rows(row.nested, prefix + row.name + ".", table)
