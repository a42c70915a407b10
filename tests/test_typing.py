"""The package's type information: the stubs of the native module agree with
the built module (mypy's stubtest), a project's use of the package
type-checks under `mypy --strict`, and misuse is caught, which shows that
the types are read rather than taken as Any."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (it is in the test extras)")

import vellorin_core  # noqa: E402

USAGE = Path(__file__).parent / "typing" / "usage.py"


def run(args, cwd):
    """Runs `python -m <args>` in `cwd`, away from the checkout (whose package
    directory has no built module), on the installed package."""
    env = dict(os.environ, PYTHONSAFEPATH="1")
    env.pop("PYTHONPATH", None)
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=600)


def mypy(tmp_path, *files):
    return run(["mypy", "--strict", "--no-error-summary", "--cache-dir",
                str(tmp_path / ".mypy_cache"), *files], tmp_path)


def test_package_ships_its_type_information():
    root = Path(vellorin_core.__file__).parent
    assert (root / "py.typed").is_file()
    assert (root / "_vellorin_core.pyi").is_file()


def test_stubs_match_the_built_module(tmp_path):
    proc = run(["mypy.stubtest", "vellorin_core._vellorin_core", "--mypy-config-file",
                os.devnull], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 1 module" in proc.stdout


MISUSE = [
    ("n: int = vellorin_core.to_json({})",
     'Incompatible types in assignment (expression has type "bytes", variable has type "int")'),
    ("vellorin_core.to_json({}, indent=2)",
     'Unexpected keyword argument "indent" for "to_json"'),
    ("vellorin_core.from_json(memoryview(b''))",
     'Argument 1 to "from_json" has incompatible type "memoryview[int]"; '
     'expected "bytes | bytearray | str"'),
    ("vellorin_core.CompiledSerializer([]).describe()",
     'Missing positional argument "write_fields" in call to "CompiledSerializer"'),
    ("vellorin_core.explain(object(), side='sideways')",
     'Argument "side" to "explain" has incompatible type "Literal[\'sideways\']"; '
     'expected "Literal[\'output\', \'input\', \'both\']"'),
    ("b: str = vellorin_core.is_enabled()",
     'Incompatible types in assignment (expression has type "bool", variable has type "str")'),
    ("vellorin_core.enable(True)", 'Too many arguments for "enable"'),
]


def test_usage_type_checks_and_misuse_is_caught(tmp_path):
    shutil.copy(USAGE, tmp_path / "usage.py")
    files = ["usage.py"]
    for index, (line, _) in enumerate(MISUSE):
        (tmp_path / f"misuse_{index}.py").write_text(f"import vellorin_core\n{line}\n")
        files.append(f"misuse_{index}.py")
    proc = mypy(tmp_path, *files)
    errors = {}
    for line in proc.stdout.splitlines():
        where, found, message = line.partition(": error: ")
        if found:
            errors.setdefault(where.split(":")[0], []).append(message.rsplit("  [", 1)[0])
    assert errors.pop("usage.py", []) == []
    assert errors == {f"misuse_{index}.py": [message]
                      for index, (_, message) in enumerate(MISUSE)}, proc.stderr
