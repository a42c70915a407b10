"""pytest plugin loaded into DRF's own test suite: turns on vellorin_core's
acceleration for every serializer once Django is configured, puts its JSON
renderer and parser in the place of DRF's, and records how often the native
path actually ran, so a green run cannot hide an inactive accelerator."""

import json
import os

import pytest

_paths = []
_counts = {"compiled": 0, "compiled_input": 0, "native_calls": 0, "native_many_calls": 0,
           "native_input_calls": 0, "input_fallbacks": 0, "render_calls": 0, "parse_calls": 0}
# The plan module's counts of plans built when the session started.
_built_before = {}


@pytest.hookimpl(trylast=True)
def pytest_sessionstart(session):
    import vellorin_core
    from vellorin_core import _plans, _read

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

    warnings.simplefilter("error", _plans.CompileWarning)
    # The plans built are counted by the plan module itself, from here on.
    _built_before.update(_plans.plans_built())

    # Which path every call took, counted by the hooks themselves.
    from vellorin_core import _stats

    _paths.append(_stats.start())


def pytest_sessionfinish(session, exitstatus):
    if _paths:
        paths = _paths[0]
        _counts["bound_calls"] = (paths["output_bound"] + paths["many_bound"]
                                  + paths["input_bound"])
        _counts["native_calls"] = paths["output_bound"] + paths["output_instance"]
        _counts["native_many_calls"] = paths["many_bound"] + paths["many_instance"]
        _counts["native_input_calls"] = paths["input_bound"] + paths["input_instance"]
        _counts["input_fallbacks"] = paths["input_drf"]
        _counts["output_fallbacks"] = paths["output_drf"] + paths["many_drf"]
    if _built_before:
        from vellorin_core import _plans

        built = _plans.plans_built()
        _counts["compiled"] = built["output"] - _built_before["output"]
        _counts["compiled_input"] = built["input"] - _built_before["input"]
    path = os.environ.get("VELLORIN_DRF_COUNTS")
    if path:
        with open(path, "w") as out:
            json.dump(_counts, out)
