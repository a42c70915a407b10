"""The project-wide native-coverage report behind `manage.py vellorin_report`:
which of a project's serializers run natively, field by field, and what keeps
the rest in Python.

Serializers are found through the URLconf's views (their `serializer_class`,
or `get_serializer_class()` where it runs without a request) and in modules
named by the caller. Each is built as its view builds it (`get_serializer()`,
with no request), or unbound with an empty context where that fails, and
measured with the same plans and kinds that `explain()` shows: a field
counts as native on a side when its strategies there are native and no
validator of it is left to Python. Nothing that cannot be found or built
stops the report: it is listed with the reason.
"""

import importlib
import inspect
import math

from rest_framework import serializers as S

from ._class_plans import plan_of
from ._plans import input_plan_for, plan_for
from ._read import input_serializer_reason, list_serializer_reason, serializer_reason
from ._setup import setup

SIDES = ("output", "input")


class Report:
    """Every serializer measured (`entries`, by class), what could not be
    measured (`failures`: (what, reason) pairs), what was measured another
    way than its view's (`notes`, the same pairs) and the totals."""

    def __init__(self):
        self.entries = {}
        self.failures = []
        self.notes = []

    def entry(self, cls):
        found = self.entries.get(cls)
        if found is None:
            found = self.entries[cls] = Entry(cls)
        return found

    def totals(self):
        """{side: [native, total]} over every measured serializer, and "all"."""
        totals = {side: [0, 0] for side in (*SIDES, "all")}
        for entry in self.entries.values():
            for side in SIDES:
                counts = entry.sides.get(side)
                if counts is None:
                    continue
                for key in (side, "all"):
                    totals[key][0] += counts.native
                    totals[key][1] += counts.total
        return totals

    def percent(self):
        """Native fields as a percentage of all fields, both sides together,
        rounded down to one decimal (so that only a project with every field
        native shows 100); None when no field was measured. What is shown is
        what `--fail-under` compares."""
        native, total = self.totals()["all"]
        return None if total == 0 else math.floor(1000 * native / total) / 10

    def reasons(self):
        """[(side, reason, [field, ...])], the reasons that keep the most
        fields in Python first (a field held back by two reasons counts under
        each)."""
        groups = {}
        for entry in self.entries.values():
            for side, name, reason in entry.python_fields:
                groups.setdefault((side, reason), []).append(f"{entry.short}.{name}")
        ordered = sorted(groups.items(), key=lambda item: (-len(item[1]), item[0]))
        return [(side, reason, fields) for (side, reason), fields in ordered]

    def as_dict(self):
        totals = self.totals()
        percent = self.percent()
        return {
            "coverage": {
                "percent": percent,
                **{key: {"native": native, "total": total}
                   for key, (native, total) in totals.items()},
            },
            "serializers": [entry.as_dict() for entry in self.sorted_entries()],
            "reasons": [{"side": side, "reason": reason, "fields": fields}
                        for side, reason, fields in self.reasons()],
            "notes": [{"what": what, "note": note} for what, note in self.notes],
            "not_measured": [{"what": what, "reason": reason}
                             for what, reason in self.failures],
        }

    def sorted_entries(self):
        return sorted(self.entries.values(), key=lambda entry: entry.name)


class Counts:
    __slots__ = ("native", "total", "note")

    def __init__(self, native=0, total=0, note=None):
        self.native = native
        self.total = total
        self.note = note


class Entry:
    """One serializer class: where it was found, how it was built, its counts
    per side, its fields in Python with their reasons, and whether its
    instances share a plan kept for the class (what one object at a time
    needs to be fast)."""

    def __init__(self, cls):
        self.cls = cls
        self.name = f"{cls.__module__}.{cls.__qualname__}"
        self.short = cls.__qualname__
        self.used_by = []
        self.built = None
        self.sides = {}
        self.python_fields = []
        self.class_plan = None

    def as_dict(self):
        return {
            "name": self.name,
            "used_by": self.used_by,
            "built": self.built,
            **{side: {"native": counts.native, "total": counts.total, "note": counts.note}
               for side, counts in self.sides.items()},
            "python_fields": [{"side": side, "field": name, "reason": reason}
                              for side, name, reason in self.python_fields],
            "class_plan": self.class_plan,
        }


def _why(exc):
    return f"{type(exc).__name__}: {exc}"


# ---------------------------------------------------------------------------
# Finding serializers


def url_views(urlconf=None):
    """[(route, view class, initkwargs, actions)] for every DRF view of the
    URLconf, each view (with its actions) once, and [(what, reason)] for the
    includes that could not be read."""
    from django.urls import URLPattern, URLResolver, get_resolver
    from rest_framework.views import APIView

    found, failures, seen = [], [], set()

    def walk(patterns, prefix):
        for pattern in patterns:
            if isinstance(pattern, URLResolver):
                route = prefix + _route(pattern)
                try:
                    children = pattern.url_patterns
                except Exception as exc:
                    failures.append((f"include {route!r}", _why(exc)))
                    continue
                walk(children, route)
            elif isinstance(pattern, URLPattern):
                callback = pattern.callback
                cls = getattr(callback, "cls", None)
                if not (isinstance(cls, type) and issubclass(cls, APIView)):
                    continue
                actions = getattr(callback, "actions", None) or {}
                key = (cls, tuple(sorted(actions.items())))
                if key in seen:
                    continue
                seen.add(key)
                found.append((prefix + _route(pattern), cls,
                              dict(getattr(callback, "initkwargs", None) or {}), actions))

    try:
        patterns = get_resolver(urlconf).url_patterns
    except Exception as exc:
        failures.append(("the URLconf", _why(exc)))
        return found, failures
    walk(patterns, "")
    return found, failures


def _route(pattern):
    """A pattern's text, without the anchors of a regular expression (as
    DRF's routers write them)."""
    text = str(pattern.pattern)
    return text.removeprefix("^").removesuffix("$")


def module_serializers(name):
    """The serializer classes defined in the module `name` (imported here;
    an ImportError propagates)."""
    module = importlib.import_module(name)
    return [obj for obj in vars(module).values()
            if inspect.isclass(obj) and issubclass(obj, S.BaseSerializer)
            and not issubclass(obj, S.ListSerializer) and obj.__module__ == module.__name__]


def _view(cls, initkwargs, actions):
    """An instance of the view as `as_view()` sets it up, with no request."""
    view = cls(**initkwargs)
    view.request = None
    view.args = ()
    view.kwargs = {}
    view.format_kwarg = None
    if actions:
        view.action_map = actions
    return view


def _view_serializers(report, route, cls, initkwargs, actions):
    """[(label, serializer class, serializer instance or None, how it was
    built)] for one view: for a ViewSet route, one per serializer class its
    actions use. What cannot be found goes to the report."""
    name = cls.__qualname__
    try:
        view = _view(cls, initkwargs, actions)
    except Exception as exc:
        report.failures.append((f"{route} ({name})", f"view: {_why(exc)}"))
        return []
    declared = getattr(cls, "serializer_class", None)
    if not hasattr(view, "get_serializer_class"):
        # A plain APIView: only a class it names itself.
        if isinstance(declared, type):
            return [(f"{route} ({name})", declared, *_build(view, declared, False))]
        return []
    by_class = {}
    for action in sorted(set(actions.values())) or [None]:
        label = f"{route} ({name}{'.' + action if action else ''})"
        if action is not None:
            view.action = action
        try:
            serializer_class = view.get_serializer_class()
        except Exception as exc:
            reason = f"get_serializer_class() fails without a request: {_why(exc)}"
            if not isinstance(declared, type):
                report.failures.append((label, reason))
                continue
            # The class the view names is still worth measuring.
            report.notes.append((label, f"{reason}; measured its serializer_class, "
                                        f"{declared.__qualname__}"))
            serializer_class, by_view = declared, False
        else:
            if not isinstance(serializer_class, type):
                report.failures.append((label, f"get_serializer_class() returned "
                                               f"{serializer_class!r}, not a class"))
                continue
            by_view = True
        if serializer_class not in by_class:
            by_class[serializer_class] = ([], _build(view, serializer_class, by_view))
        if action is not None:
            by_class[serializer_class][0].append(action)
    return [(f"{route} ({name}{': ' + ', '.join(acts) if acts else ''})", serializer_class,
             *built) for serializer_class, (acts, built) in by_class.items()]


def _build(view, serializer_class, by_view):
    """(serializer or None, how it was built): as the view builds it
    (`get_serializer()` where `by_view`, else with `get_serializer_context()`),
    or unbound with an empty context where that fails, or None with the
    reason."""
    try:
        if by_view and hasattr(view, "get_serializer"):
            return view.get_serializer(), "by its view"
        context = view.get_serializer_context() if hasattr(
            view, "get_serializer_context") else {}
        return serializer_class(context=context), "with its view's context"
    except Exception as exc:
        first = _why(exc)
    try:
        return serializer_class(), f"unbound, as its view's way failed: {first}"
    except Exception as exc:
        return None, f"could not be built: {_why(exc)} (its view's way: {first})"


def _unbound(serializer_class):
    try:
        return serializer_class(), "unbound"
    except Exception as exc:
        return None, f"could not be built: {_why(exc)}"


# ---------------------------------------------------------------------------
# Measuring one serializer


def measure(entry, serializer):
    """Fills `entry` from one built serializer instance: per side, the fields
    explain() lists (a nested serializer's fields under their dotted names)
    and which of them run in Python, and why."""
    many = isinstance(serializer, S.ListSerializer)
    list_reason = list_serializer_reason(serializer) if many else None
    child = serializer.child if many else serializer
    # Read before the plans below build the instance's fields.
    plan = plan_of(type(child))
    entry.class_plan = ("kept for the class and shared by its instances"
                        if plan.template is not None else f"none: {plan.reason}")
    fields = child.fields
    readable = [f for f in fields.values() if not f.write_only]
    writable = [f for f in fields.values() if not f.read_only]

    out = plan_for(child, detailed=True, quiet=True)
    if out.compiled is None or list_reason:
        reason = list_reason or out.reason
        _all_python(entry, "output", readable, f"serializer runs in Python: {reason}")
    else:
        counts = entry.sides["output"] = Counts(note=_note(serializer_reason(child),
                                                           "to_representation"))
        _count_rows(entry, counts, out.fill_kinds(), "output", _output_reasons)

    inputs = input_plan_for(child, detailed=True, quiet=True)
    if inputs.compiled is None:
        _all_python(entry, "input", writable, f"serializer runs in Python: {inputs.reason}")
    else:
        counts = entry.sides["input"] = Counts(note=_note(input_serializer_reason(child),
                                                          "to_internal_value"))
        _count_rows(entry, counts, inputs.fill_kinds(), "input", _input_reasons)


def _note(reason, method):
    if not reason:
        return None
    return f"{reason}; its fields run natively where it calls super().{method}()"


def _all_python(entry, side, fields, reason):
    entry.sides[side] = Counts(0, len(fields))
    for field in fields:
        entry.python_fields.append((side, field.field_name, reason))


def _output_reasons(row):
    reasons = list(row.reasons)
    if not reasons and "python" in f"{row.get_kind} {row.repr_kind}":
        reasons.append(f"{row.get_kind}/{row.repr_kind} in Python")
    return reasons


def _input_reasons(row):
    reasons = list(row.reasons)
    if not reasons and "python" in row.val_kind:
        reasons.append(f"{row.val_kind} in Python")
    reasons.extend(f"validator {validator} runs in Python" for validator in row.validators)
    return reasons


def _count_rows(entry, counts, plan, side, reasons_of, prefix=""):
    """Counts the rows of `plan` and of its nested plans on one side; a row
    with a reason to run in Python is listed with each reason."""
    for row in plan.rows:
        name = prefix + row.name
        counts.total += 1
        reasons = reasons_of(row)
        if reasons:
            entry.python_fields.extend((side, name, reason) for reason in reasons)
        else:
            counts.native += 1
        if row.nested is not None:
            _count_rows(entry, counts, row.nested, side, reasons_of, name + ".")


def _add(report, cls, source, serializer, how):
    entry = report.entries.get(cls)
    if entry is not None:
        entry.used_by.append(source)
        return
    if serializer is None:
        report.failures.append((f"{cls.__module__}.{cls.__qualname__} ({source})", how))
        return
    entry = report.entry(cls)
    entry.used_by.append(source)
    entry.built = how
    try:
        measure(entry, serializer)
    except Exception as exc:
        del report.entries[cls]
        report.failures.append((f"{entry.name} ({source})", f"could not be measured: {_why(exc)}"))


# ---------------------------------------------------------------------------
# The whole report


def build_report(urlconf=True, modules=()):
    """The report over the URLconf's views (`urlconf`: True for the project's
    ROOT_URLCONF, a module name for another, False for none) and the
    serializer classes defined in `modules` (names; an ImportError
    propagates)."""
    setup()
    report = Report()
    classes = [(name, module_serializers(name)) for name in modules]
    if urlconf:
        views, failures = url_views(None if urlconf is True else urlconf)
        report.failures.extend(failures)
        for route, cls, initkwargs, actions in views:
            for label, serializer_class, serializer, how in _view_serializers(
                    report, route, cls, initkwargs, actions):
                _add(report, serializer_class, label, serializer, how)
    for name, found in classes:
        for cls in found:
            serializer, how = _unbound(cls)
            _add(report, cls, f"module {name}", serializer, how)
    return report


# ---------------------------------------------------------------------------
# Text


def format_text(report):
    lines = []
    totals = report.totals()
    percent = report.percent()
    if percent is None:
        lines.append("native coverage: no serializer field was measured")
    else:
        (native, total), out, inp = totals["all"], totals["output"], totals["input"]
        lines.append(f"native coverage: {percent:.1f}% of fields ({native} of {total}; "
                     f"output {out[0]}/{out[1]}, input {inp[0]}/{inp[1]})")
    entries = report.sorted_entries()
    if entries:
        table = [("serializer", "output", "input", "class plan", "used by")]
        for entry in entries:
            cells = []
            for side in SIDES:
                counts = entry.sides.get(side)
                cells.append("-" if counts is None else f"{counts.native}/{counts.total}")
            plan = "shared" if entry.class_plan.startswith("kept") else "none"
            table.append((entry.name, *cells, plan, ", ".join(entry.used_by)))
        lines.append("")
        widths = [max(len(row[i]) for row in table) for i in range(4)]
        lines.extend("  ".join([row[i].ljust(widths[i]) for i in range(4)] + [row[4]]).rstrip()
                     for row in table)
    notes = list(report.notes)
    for entry in entries:
        if entry.built not in ("by its view", "with its view's context", "unbound"):
            notes.append((entry.short, f"built {entry.built}"))
        notes.extend((entry.short, counts.note) for counts in entry.sides.values() if counts.note)
        if not entry.class_plan.startswith("kept"):
            notes.append((entry.short, f"class plan {entry.class_plan}"))
    if notes:
        lines.append("")
        lines.append("notes:")
        lines.extend(f"  {what}: {text}" for what, text in notes)
    reasons = report.reasons()
    if reasons:
        lines.append("")
        lines.append("fields in Python, by reason (the reasons that hold back the most "
                     "fields first):")
        for side, reason, fields in reasons:
            lines.append(f"  {len(fields):>4}  {side:<6}  {reason}")
            lines.append("        " + ", ".join(fields))
    if report.failures:
        lines.append("")
        lines.append("not measured:")
        lines.extend(f"  {what}: {reason}" for what, reason in report.failures)
    return "\n".join(lines) + "\n"
