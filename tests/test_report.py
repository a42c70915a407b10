"""`manage.py vellorin_report` on a small project of the tests' own
(`vc_testapp.report_urls`): serializers found through views, ViewSet actions
and modules, counted per side, reasons ordered by the fields they hold back,
and everything that cannot be built listed instead of stopping the report."""

import io
import json
import os
import subprocess
import sys
import tempfile

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError

import vellorin_core
from vellorin_core.management.commands.vellorin_report import Command

URLS = "vc_testapp.report_urls"
MODULE = "vc_testapp.report_serializers"
PREFIX = MODULE + "."


def report(*args):
    out = io.StringIO()
    # The command object itself: the tests' settings leave the app out of
    # INSTALLED_APPS (its ready() would configure the module for every test).
    call_command(Command(), "--urlconf", URLS, *args, stdout=out)
    return out.getvalue()


def report_json(*args):
    return json.loads(report("--format", "json", *args))


def test_serializers_found_through_views_are_counted_per_side():
    data = report_json()
    counts = {s["name"].removeprefix(PREFIX): (s["output"]["native"], s["output"]["total"],
                                               s["input"]["native"], s["input"]["total"])
              for s in data["serializers"]}
    assert counts == {
        # Output: a custom field of its own; input: name and email.
        "AuthorS": (3, 4, 2, 2),
        # Output: the nested author's fields count under dotted names.
        "BookS": (7, 9, 2, 2),
        # Input: a custom field and a validator of the project's own.
        "BookWriteS": (4, 4, 1, 3),
        # Built unbound: its view's context needs a request.
        "TagS": (2, 2, 1, 1),
    }
    assert data["coverage"] == {"percent": 81.4, "all": {"native": 22, "total": 27},
                                "output": {"native": 16, "total": 19},
                                "input": {"native": 6, "total": 8}}
    by_name = {s["name"].removeprefix(PREFIX): s for s in data["serializers"]}
    # A ViewSet's actions that share a serializer share one line; the nested
    # include's and the router's prefixes are part of the route.
    assert by_name["BookS"]["used_by"] == [
        "books/ (BookList)", "api/shelf/ (BookViewSet: list)",
        "api/shelf/(?P<pk>[^/.]+)/ (BookViewSet: retrieve)"]
    assert by_name["BookWriteS"]["used_by"] == [
        "api/shelf/ (BookViewSet: create)",
        "api/shelf/(?P<pk>[^/.]+)/ (BookViewSet: destroy, partial_update, update)"]
    # A view whose get_serializer_class() needs a request is measured
    # through its serializer_class, and says so.
    assert by_name["AuthorS"]["used_by"] == ["api/authors/<int:pk>/ (AuthorDetail)",
                                             "api/mine-declared/ (MineDeclared)"]
    assert data["notes"] == [{
        "what": "api/mine-declared/ (MineDeclared)",
        "note": "get_serializer_class() fails without a request: AttributeError: 'NoneType' "
                "object has no attribute 'user'; measured its serializer_class, AuthorS"}]
    assert by_name["TagS"]["built"].startswith("unbound, as its view's way failed: AttributeError")
    assert by_name["BookS"]["built"] == "by its view"
    assert by_name["BookS"]["class_plan"] == "kept for the class and shared by its instances"


def test_python_fields_agree_with_explain():
    """The report counts what explain() shows: the fields it gives a reason
    for, on each side."""
    from vc_testapp import report_serializers as module

    data = report_json()
    for entry in data["serializers"]:
        cls = getattr(module, entry["name"].removeprefix(PREFIX))
        for side in ("output", "input"):
            text = vellorin_core.explain(cls(), side=side)
            # The table without the serializer's name and the plan's line.
            text = text.split("\ninput:\n", 1)[1] if side == "input" else text.split("\n", 1)[1]
            lines = text.splitlines()[:-1]
            start = lines[0].index("python because")
            explained = {line.split()[0] for line in lines[1:]
                         if line[start:].strip() or "python: " in line}
            reported = {f["field"] for f in entry["python_fields"] if f["side"] == side}
            assert reported == explained, (entry["name"], side)


def test_reasons_come_largest_first_with_their_fields():
    reasons = report_json()["reasons"]
    assert [(r["side"], r["reason"], sorted(r["fields"])) for r in reasons] == [
        ("output", "repr: ShoutField overrides CharField.to_representation",
         ["AuthorS.loud", "BookS.author.loud", "BookS.shout"]),
        ("input", "LenientIntField overrides IntegerField.to_internal_value",
         ["BookWriteS.pages"]),
        ("input", "validator no_digits runs in Python", ["BookWriteS.title"]),
    ]


def test_what_cannot_be_built_is_listed_not_raised():
    data = report_json("--module", MODULE)
    failures = {f["what"]: f["reason"] for f in data["not_measured"]}
    assert failures == {
        "include 'broken/'":
            "ModuleNotFoundError: No module named 'vc_testapp.no_such_urls'",
        "api/mine/ (Mine)":
            "get_serializer_class() fails without a request: AttributeError: "
            "'NoneType' object has no attribute 'user'",
        PREFIX + "MineS (api/mine-by-context/ (MineByContext))":
            "could not be measured: AttributeError: 'NoneType' object has no attribute 'user'",
        PREFIX + "MineS (module vc_testapp.report_serializers)":
            "could not be measured: KeyError: 'request'",
        PREFIX + "NeedsArgS (module vc_testapp.report_serializers)":
            "could not be built: TypeError: NeedsArgS.__init__() missing 1 required "
            "positional argument: 'owner'",
    }
    names = {s["name"].removeprefix(PREFIX): s["used_by"] for s in data["serializers"]}
    # The module adds no new class that builds, only its name as a source;
    # views without a serializer (an APIView, a Django function) are not listed.
    assert set(names) == {"AuthorS", "BookS", "BookWriteS", "TagS"}
    assert all(used[-1] == "module " + MODULE for used in names.values())


def test_text_report():
    text = report()
    lines = text.splitlines()
    assert lines[0] == "native coverage: 81.4% of fields (22 of 27; output 16/19, input 6/8)"
    row = next(line for line in lines if line.startswith(PREFIX + "BookWriteS "))
    assert row.split()[1:4] == ["4/4", "1/3", "shared"]
    headings = [line for line in lines if line.endswith(":") and not line.startswith(" ")]
    assert headings == [
        "notes:",
        "fields in Python, by reason (the reasons that hold back the most fields first):",
        "not measured:"]
    assert "  api/mine/ (Mine): get_serializer_class() fails without a request: " \
           "AttributeError: 'NoneType' object has no attribute 'user'" in lines
    reasons = lines.index("fields in Python, by reason (the reasons that hold back the most "
                          "fields first):")
    assert lines[reasons + 1].split(None, 2) == [
        "3", "output", "repr: ShoutField overrides CharField.to_representation"]


def test_modules_alone():
    data = report_json("--no-urls", "--module", MODULE)
    assert sorted(s["name"].removeprefix(PREFIX) for s in data["serializers"]) == [
        "AuthorS", "BookS", "BookWriteS", "TagS"]
    assert all(s["used_by"] == ["module " + MODULE] for s in data["serializers"])


@pytest.mark.parametrize("args, error", [
    # 22 of 27 fields are native: 81.48%, shown and compared rounded down.
    (["--fail-under", "0"], None),
    (["--fail-under", "81.4"], None),
    (["--fail-under", "81.5"], "native coverage 81.4% is below --fail-under 81.5%"),
    (["--fail-under", "100"], "native coverage 81.4% is below --fail-under 100%"),
    (["--fail-under", "abc"], "--fail-under takes a percentage from 0 to 100, not 'abc'"),
    (["--fail-under", "-1"], "--fail-under takes a percentage from 0 to 100, not '-1'"),
    (["--fail-under", "100.5"], "--fail-under takes a percentage from 0 to 100, not '100.5'"),
    (["--fail-under", "nan"], "--fail-under takes a percentage from 0 to 100, not 'nan'"),
    (["--module", "vc_testapp.no_such_module"],
     "--module vc_testapp.no_such_module: cannot import it: ModuleNotFoundError: "
     "No module named 'vc_testapp.no_such_module'"),
    (["--no-urls"], "--no-urls leaves nothing to report: name a --module"),
    (["--urlconf", "vc_testapp.models", "--fail-under", "1"],
     "--fail-under 1: no serializer field was measured"),
])
def test_options(args, error):
    if error is None:
        assert report(*args).startswith("native coverage: 81.4%")
    else:
        with pytest.raises(CommandError) as raised:
            report(*args)
        assert str(raised.value) == error


def test_command_line_exit_status_follows_fail_under():
    """As CI runs it: `python -m django vellorin_report` with the project's
    settings; the report goes to stdout and the verdict to the exit status."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               DJANGO_SETTINGS_MODULE="vc_testapp.report_settings")
    command = [sys.executable, "-m", "django", "vellorin_report"]
    results = []
    for threshold in ("80", "90"):
        proc = subprocess.run(command + ["--fail-under", threshold], capture_output=True,
                              text=True, env=env, cwd=tempfile.gettempdir(), timeout=120)
        results.append((proc.returncode, proc.stdout.splitlines()[:1], proc.stderr.strip()))
    assert results == [
        (0, ["native coverage: 81.4% of fields (22 of 27; output 16/19, input 6/8)"], ""),
        (1, ["native coverage: 81.4% of fields (22 of 27; output 16/19, input 6/8)"],
         "CommandError: native coverage 81.4% is below --fail-under 90%"),
    ]
