"""pytest plugin loaded into DRF's own test suite: turns on vellorin_core's
acceleration for every serializer once Django is configured, puts its JSON
renderer and parser in the place of DRF's, and records how often the native
path actually ran, so a green run cannot hide an inactive accelerator."""

import json
import os

import pytest

_counts = {"compiled": 0, "compiled_input": 0, "native_calls": 0, "native_many_calls": 0,
           "native_input_calls": 0, "input_fallbacks": 0, "render_calls": 0, "parse_calls": 0}


@pytest.hookimpl(trylast=True)
def pytest_sessionstart(session):
    import vellorin_core
    from vellorin_core import _compile

    vellorin_core.enable()
    # The native JSON renderer and parser take the place of DRF's, for the
    # test modules (imported after this) and for the settings' class paths.
    from rest_framework import parsers, renderers

    from vellorin_core.parsers import JSONParser
    from vellorin_core.renderers import JSONRenderer

    renderers.JSONRenderer = JSONRenderer
    parsers.JSONParser = JSONParser

    render, parse = JSONRenderer.render, JSONParser.parse

    def counting_render(self, *args, **kwargs):
        _counts["render_calls"] += 1
        return render(self, *args, **kwargs)

    def counting_parse(self, *args, **kwargs):
        _counts["parse_calls"] += 1
        return parse(self, *args, **kwargs)

    JSONRenderer.render, JSONParser.parse = counting_render, counting_parse
    # A serializer that fails to compile would silently run in DRF's code.
    import warnings

    warnings.simplefilter("error", _compile.CompileWarning)

    # The builders are called through the two sides' records, which took
    # them at import.
    def counting(build, key):
        def counting_build(*args, **kwargs):
            plan = build(*args, **kwargs)
            if plan.compiled is not None:
                _counts[key] += 1
            return plan

        return counting_build

    _compile._OUTPUT.build = counting(_compile._OUTPUT.build, "compiled")
    _compile._INPUT.build = counting(_compile._INPUT.build, "compiled_input")

    from vellorin_core import serializers as accel

    represent, represent_many = accel._represent, accel._represent_many

    def counting_represent(serializer, instance, fallback):
        if accel._compiled(serializer) is not None:
            _counts["native_calls"] += 1
        return represent(serializer, instance, fallback)

    def counting_represent_many(list_serializer, data, fallback):
        if _compile.serializer_reason(list_serializer.child) is None:
            _counts["native_many_calls"] += 1
        return represent_many(list_serializer, data, fallback)

    accel._represent, accel._represent_many = counting_represent, counting_represent_many

    internal = accel._internal

    def counting_internal(serializer, data, fallback):
        if type(data) is dict and accel._compiled_input(serializer) is not None:
            _counts["native_input_calls"] += 1
        else:
            _counts["input_fallbacks"] += 1
        return internal(serializer, data, fallback)

    accel._internal = counting_internal


def pytest_sessionfinish(session, exitstatus):
    path = os.environ.get("VELLORIN_DRF_COUNTS")
    if path:
        with open(path, "w") as out:
            json.dump(_counts, out)
