"""The module's Python-visible surface and its process-wide configuration."""

import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

import vellorin_core
from vellorin_core import _vellorin_core as core


def run_fresh(code):
    """Runs `code` in a fresh interpreter (the configuration is set-once per
    process) and returns its stdout; fails the test on a non-zero exit."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # Run outside the checkout: `-c` puts the working directory first on the
    # path, and the checkout's package directory holds no built extension.
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        cwd=tempfile.gettempdir(),
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_attributes_in_order():
    own = [k for k in vars(core) if not k.startswith("__") or k == "__version__"]
    assert own == [
        "__version__",
        "STATUS_OK",
        "STATUS_SKIP",
        "STATUS_ERROR",
        "CompiledSerializer",
        "JsonFallback",
        "DepthFallback",
        "configure",
        "is_configured",
        "to_json",
        "from_json",
        "_native_depth_reached",
        "_class_snapshot",
        "_class_unchanged",
        "_remake",
    ]
    assert core.__doc__ == ""
    assert core.__name__ == "vellorin_core._vellorin_core"


@pytest.mark.parametrize(
    "name, value",
    [("__version__", "0.1.0"), ("STATUS_OK", 0), ("STATUS_SKIP", 1), ("STATUS_ERROR", 2)],
)
def test_constants(name, value):
    got = getattr(core, name)
    assert type(got) is type(value) and got == value


def test_package_reexports_module_names():
    for name in ["__version__", "STATUS_OK", "STATUS_SKIP", "STATUS_ERROR", "CompiledSerializer",
                 "JsonFallback", "configure", "is_configured", "to_json", "from_json"]:
        assert getattr(vellorin_core, name) is getattr(core, name)


def test_compiled_serializer_class():
    cls = core.CompiledSerializer
    assert cls.__name__ == "CompiledSerializer"
    assert cls.__module__ == "vellorin_core._vellorin_core"
    assert cls.__text_signature__ == "(read_fields, write_fields)"
    assert cls.__doc__ == (
        "A DRF serializer instance compiled to native code.\n\n"
        "It holds the field objects of the serializer instance it was built from (fields know their\n"
        "`parent`, `context` and `root`); a call given `serializer=` uses that instance's own\n"
        "fields instead."
    )
    methods = [k for k, v in vars(cls).items() if callable(v) and not k.startswith("__")]
    assert methods == ["to_representation", "to_representation_many", "to_internal_value", "describe"]


@pytest.mark.parametrize(
    "method, signature, doc",
    [
        ("to_representation", "($self, instance, current_tz=None, serializer=None)",
         "`Serializer.to_representation(instance)`. `current_tz` may be a callable that\n"
         "returns the zone: it is called once, when a value first needs it. With `serializer`,\n"
         "an instance of the class and field configuration this object was compiled from, the\n"
         "live fields, methods and nested serializers are that instance's own."),
        ("to_representation_many", "($self, iterable, current_tz=None, serializer=None)",
         "`[Serializer.to_representation(item) for item in iterable]`; `serializer` as for\n"
         "`to_representation`."),
        ("to_internal_value", "($self, data, current_tz=None, serializer=None)",
         "The field loop of `Serializer.to_internal_value(data)` for a plain `dict`;\n"
         "`serializer` as for `to_representation`.\n"
         "Returns `(validated, errors)`; `errors` is `None` when everything validated."),
        ("describe", "($self)",
         "Which strategy each field got: `{'read': {name: (get, repr)}, "
         "'write': {name: (val, python_validators)}}`."),
    ],
)
def test_method_signatures_and_docs(method, signature, doc):
    m = getattr(core.CompiledSerializer, method)
    assert m.__text_signature__ == signature
    assert m.__doc__ == doc


@pytest.mark.parametrize(
    "function, signature, doc",
    [
        ("configure",
         "(*, empty, skip_field, object_does_not_exist, pk_only_object, manager_class, "
         "dict_factory, resolve_callable, run_field, finish_field)",
         None),
        ("is_configured", "()", None),
        ("to_json", "(obj, *, ensure_ascii=True, compact=True, allow_nan=False, default=None)",
         "`json.dumps(obj, cls=rest_framework.utils.encoders.JSONEncoder, ...)` followed by DRF's\n"
         "`\u2028` / `\u2029` escaping, encoded as UTF-8. `default` is called for objects the encoder\n"
         "does not know natively (like `JSONEncoder.default`)."),
        ("from_json", "(data, *, allow_nan=False)",
         "`json.loads(data)`. Raises `ValueError` on invalid input; callers that need the exact message\n"
         "of the `json` module re-parse with it."),
    ],
)
def test_function_signatures_and_docs(function, signature, doc):
    f = getattr(core, function)
    assert f.__text_signature__ == signature
    assert f.__doc__ == doc
    assert f.__module__ == "vellorin_core._vellorin_core"


def test_json_fallback_class():
    cls = core.JsonFallback
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "_vellorin_core"
    assert cls.__name__ == "JsonFallback"
    assert cls.__qualname__ == "JsonFallback"
    assert cls.__doc__ == (
        "The native encoder cannot reproduce json.dumps() for this input; use the Python encoder."
    )
    assert set(vars(cls)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}


def test_repeated_execution_reuses_classes():
    """A second module object (a fresh execution step) shares the process-wide classes."""
    out = run_fresh(
        """
        import importlib.util, sys
        import vellorin_core._vellorin_core as first
        spec = importlib.util.find_spec("vellorin_core._vellorin_core")
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
        assert second is not first
        assert second.CompiledSerializer is first.CompiledSerializer
        assert second.JsonFallback is first.JsonFallback
        assert second.configure is not first.configure
        print("ok")
        """
    )
    assert out.strip() == "ok"


CONFIGURE_ARGS = """
class Skip(Exception): pass
class DoesNotExist(Exception): pass
class PkOnly: pass
class Manager: pass
ARGS = dict(empty=object(), skip_field=Skip, object_does_not_exist=DoesNotExist,
            pk_only_object=PkOnly, manager_class=Manager, dict_factory=dict,
            resolve_callable=lambda v, n: v, run_field=print, finish_field=print)
"""


def test_configure_once_per_process():
    out = run_fresh(
        CONFIGURE_ARGS
        + """
from vellorin_core import _vellorin_core as core
print(core.is_configured())
assert core.configure(**ARGS) is None
print(core.is_configured())
try:
    core.configure(**ARGS)
except RuntimeError as e:
    print(type(e).__name__, e)
print(core.is_configured())
"""
    )
    assert out.splitlines() == [
        "False",
        "True",
        "RuntimeError vellorin_core is already configured",
        "True",
    ]


@pytest.mark.parametrize(
    "change, message",
    [
        ({"skip_field": "None"}, "argument 'skip_field': 'None' is not an instance of 'type'"),
        ({"skip_field": "Skip()"}, "argument 'skip_field': 'Skip' object is not an instance of 'type'"),
        ({"object_does_not_exist": "1"},
         "argument 'object_does_not_exist': 'int' object is not an instance of 'type'"),
        ({"pk_only_object": "'x'"}, "argument 'pk_only_object': 'str' object is not an instance of 'type'"),
        ({"manager_class": "[]"}, "argument 'manager_class': 'list' object is not an instance of 'type'"),
        # The first bad class in argument order is reported.
        ({"manager_class": "1", "skip_field": "2"},
         "argument 'skip_field': 'int' object is not an instance of 'type'"),
        ({"empty": None}, "configure() missing 1 required keyword argument: 'empty'"),
        ({"run_field": None, "finish_field": None},
         "configure() missing 2 required keyword arguments: 'run_field' and 'finish_field'"),
        ({"bogus": "1"}, "configure() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_configure_errors_leave_module_unconfigured(change, message):
    edits = "\n".join(
        f"ARGS.pop({k!r})" if v is None else f"ARGS[{k!r}] = {v}" for k, v in change.items()
    )
    out = run_fresh(
        CONFIGURE_ARGS
        + edits
        + """
from vellorin_core import _vellorin_core as core
try:
    core.configure(**ARGS)
except TypeError as e:
    print(e)
print(core.is_configured())
"""
    )
    assert out.splitlines() == [message, "False"]


def test_configure_rejects_positional_and_type_check_precedes_already_configured():
    out = run_fresh(
        CONFIGURE_ARGS
        + """
from vellorin_core import _vellorin_core as core
for call in (lambda: core.configure(1), lambda: core.configure(1, 2, **ARGS)):
    try:
        call()
    except TypeError as e:
        print(e)
core.configure(**ARGS)
try:
    core.configure(**dict(ARGS, skip_field=None))
except TypeError as e:
    print(e)
# Classes with a custom metaclass are classes too.
class Meta(type): pass
print(isinstance(Meta("X", (), {}), type))
"""
    )
    assert out.splitlines() == [
        "configure() takes 0 positional arguments but 1 was given",
        "configure() takes 0 positional arguments but 2 were given",
        "argument 'skip_field': 'None' is not an instance of 'type'",
        "True",
    ]


def test_configure_accepts_metaclass_instances_and_keeps_first_configuration():
    out = run_fresh(
        CONFIGURE_ARGS
        + """
import abc
from vellorin_core import _vellorin_core as core
class Abstract(abc.ABC): pass
core.configure(**dict(ARGS, skip_field=Abstract))
print(core.is_configured())
"""
    )
    assert out.splitlines() == ["True"]


def test_configure_race_has_one_winner():
    out = run_fresh(
        CONFIGURE_ARGS
        + """
import threading
from vellorin_core import _vellorin_core as core
results = []
barrier = threading.Barrier(8)
def attempt():
    barrier.wait()
    try:
        core.configure(**ARGS)
        results.append("won")
    except RuntimeError as e:
        results.append(str(e))
threads = [threading.Thread(target=attempt) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(results.count("won"), results.count("vellorin_core is already configured"), len(results))
"""
    )
    assert out.split() == ["1", "7", "8"]


def test_drivers_need_configuration_but_construction_does_not():
    out = run_fresh(
        """
from vellorin_core import _vellorin_core as core
s = core.CompiledSerializer([], [])
print(s.describe(), repr(s))
for call in (lambda: s.to_representation(object()),
             lambda: s.to_representation_many([]),
             lambda: s.to_internal_value({})):
    try:
        call()
    except RuntimeError as e:
        print(e)
"""
    )
    assert out.splitlines() == [
        "{'read': {}, 'write': {}} CompiledSerializer(read_fields=0, write_fields=0)",
        "vellorin_core.configure() has not been called",
        "vellorin_core.configure() has not been called",
        "vellorin_core.configure() has not been called",
    ]


def test_caches_are_loaded_on_first_use_and_retried_after_a_failed_load():
    """A cache whose module cannot be imported fails the operation that needs it
    and stays empty, so the next use loads it."""
    out = run_fresh(
        """
import sys
from vellorin_core import _vellorin_core as core
class Anything:
    pass
field = Anything()
real_uuid = sys.modules.pop("uuid", None)
sys.modules["uuid"] = None  # makes `import uuid` fail
serializer = core.CompiledSerializer([], [])
print("uuid" in sys.modules and sys.modules["uuid"] is None)
try:
    core.to_json(Anything(), default=lambda o: 1)
except ImportError as e:
    print("ImportError")
del sys.modules["uuid"]
if real_uuid is not None:
    sys.modules["uuid"] = real_uuid
print(core.to_json(Anything(), default=lambda o: 1))
"""
    )
    assert out.splitlines() == ["True", "ImportError", "b'1'"]


def test_import_is_cheap_and_loads_no_cache():
    """Importing the package loads neither Django nor DRF, and the native
    module fills none of its caches at import."""
    out = run_fresh(
        """
        import sys
        import vellorin_core
        from vellorin_core import CompiledSerializer
        CompiledSerializer([], []).describe()
        # Names that need Django are listed, and loaded only when read.
        assert {"enable", "disable", "is_enabled", "explain"} <= set(dir(vellorin_core))
        print(sorted(m for m in ("uuid", "decimal", "django", "rest_framework", "jiter")
                     if m in sys.modules))
        """
    )
    assert out.strip() == "[]"
