"""`pip wheel .` builds a wheel that holds the whole package (the native
module, its stubs, the management command), and that wheel, installed into a
fresh virtual environment with its dependencies, works: the native module
imports without Django, `to_json` encodes, and an accelerated serializer
gives DRF's own result.

Builds the wheel from the checkout (the CMake build directory is reused, so
after `./test.sh` has installed the package this takes seconds), or takes the
one named by VELLORIN_WHEEL."""

import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

SMOKE = textwrap.dedent("""
    import sys

    import vellorin_core
    from vellorin_core import _vellorin_core as core

    # The native module needs neither Django nor DRF.
    assert "django" not in sys.modules and "rest_framework" not in sys.modules
    print(core.to_json({"a": [1, 2.5, None, "\u00e9"]}))

    import django
    from django.conf import settings

    settings.configure(INSTALLED_APPS=["rest_framework", "vellorin_core"], USE_TZ=True)
    django.setup()

    import datetime
    from rest_framework import serializers
    from vellorin_core.serializers import AcceleratedSerializerMixin

    class Plain(serializers.Serializer):
        name = serializers.CharField(max_length=5)
        count = serializers.IntegerField(min_value=0)
        when = serializers.DateTimeField()
        tags = serializers.ListField(child=serializers.CharField())

    class Fast(AcceleratedSerializerMixin, Plain):
        pass

    row = {"name": "book", "count": 3, "tags": ["a", "b"],
           "when": datetime.datetime(2024, 5, 1, 12, 30, tzinfo=datetime.timezone.utc)}
    assert Fast(row).data == Plain(row).data
    for payload in ({"name": "book", "count": "3", "when": "2024-05-01T12:30:00Z",
                     "tags": ["a"]},
                    {"name": "too long", "count": -1, "when": "then", "tags": "a"}):
        fast, plain = Fast(data=payload), Plain(data=payload)
        assert fast.is_valid() == plain.is_valid()
        assert fast.errors == plain.errors
        assert dict(fast.validated_data) == dict(plain.validated_data)
    # Every field has a native strategy: no field runs in Python.
    table = vellorin_core.explain(Fast(), side="both")
    assert "runs in Python" not in table, table
    print(vellorin_core.compile_serializer(Fast()).describe()["read"]["name"])
    print(vellorin_core.is_enabled())
""")


def _run(cmd, **kwargs):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    assert proc.returncode == 0, f"{cmd}\n{proc.stdout[-5000:]}\n{proc.stderr[-5000:]}"
    return proc


# Building and installing a wheel takes a minute: the README's test command
# runs it, the sanitizer pass and the version matrix leave it out.
pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    given = os.environ.get("VELLORIN_WHEEL")
    if given:
        return Path(given)
    dist = tmp_path_factory.mktemp("dist")
    _run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", str(dist), str(ROOT)],
         cwd=ROOT, timeout=900)
    (found,) = dist.glob("vellorin_core-*.whl")
    return found


def test_wheel_holds_the_whole_package(wheel):
    names = set(zipfile.ZipFile(wheel).namelist())
    expected = {path.relative_to(ROOT).as_posix()
                for path in (ROOT / "vellorin_core").rglob("*")
                if path.is_file() and "__pycache__" not in path.parts}
    assert expected <= names, sorted(expected - names)
    native = [name for name in names if name.startswith("vellorin_core/_vellorin_core.")
              and name.endswith(".so")]
    assert len(native) == 1, sorted(names)


def test_wheel_installs_and_works_in_a_fresh_environment(wheel, tmp_path):
    venv = tmp_path / "venv"
    _run([sys.executable, "-m", "venv", str(venv)], timeout=300)
    python = venv / "bin" / "python"
    _run([str(python), "-m", "pip", "install", "--quiet", str(wheel)], timeout=900)
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "DJANGO_SETTINGS_MODULE")}
    env["PYTHONSAFEPATH"] = "1"
    proc = _run([str(python), "-c", SMOKE], cwd=tmp_path, env=env, timeout=300)
    assert proc.stdout.splitlines() == ['b\'{"a":[1,2.5,null,"\\\\u00e9"]}\'',
                                        "('attrs', 'str')", "False"]
