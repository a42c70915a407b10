"""Runs DRF's own test suite twice, plainly and with `vellorin_core.enable()`
forced on (`serializer.data` and `is_valid()` of every serializer), and
compares the outcomes test by test.

The suite comes from the source distribution of the installed DRF version
(it ships `tests/`). Every test that passes plainly must pass accelerated,
except those listed in KNOWN_DIFFERENCES with the reason; the script exits
non-zero on any other difference, or if the native path never ran.

Usage: python tests/drf_suite/run.py [--workdir DIR] [pytest selection ...]
"""

import argparse
import importlib.metadata
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Tests that pass on plain DRF and cannot pass accelerated, with the reason.
# Keyed by pytest node id.
KNOWN_DIFFERENCES = {}

# Packages that DRF's suite imports unconditionally in some of its versions
# (pytz up to 3.17, dj_database_url from 3.18), by module name; each is
# installed only for a suite that imports it.
TEST_REQUIREMENTS = {"dj_database_url": "dj-database-url", "pytz": "pytz"}


def run(cmd, **kwargs):
    print("+", " ".join(str(c) for c in cmd), flush=True)
    return subprocess.run(cmd, check=True, **kwargs)


def fetch_suite(workdir):
    version = importlib.metadata.version("djangorestframework")
    source = workdir / f"djangorestframework-{version}"
    if not (source / "tests").is_dir():
        run([sys.executable, "-m", "pip", "download", "--quiet", "--no-binary", ":all:",
             "--no-deps", f"djangorestframework=={version}",
             "-d", str(workdir)])
        archive = workdir / f"djangorestframework-{version}.tar.gz"
        with tarfile.open(archive) as tar:
            tar.extractall(workdir, filter="data")
    # The suite runs against the installed DRF, not the copy in the archive.
    shadow = source / "rest_framework"
    if shadow.is_dir():
        shadow.rename(source / "rest_framework.from-sdist")
    return version, source


def imported_modules(source):
    """The top-level modules that the suite's test files import."""
    pattern = re.compile(r"^\s*(?:import|from)\s+([A-Za-z_]\w*)", re.MULTILINE)
    found = set()
    for path in (source / "tests").rglob("*.py"):
        found.update(pattern.findall(path.read_text(encoding="utf-8", errors="replace")))
    return found


def install_requirements(workdir, source):
    """Installs what DRF's test configuration needs next to the suite, so the
    environment running it is left as it was."""
    deps = workdir / "deps" / source.name
    imported = imported_modules(source)
    missing = []
    for module, package in TEST_REQUIREMENTS.items():
        if module not in imported:
            continue
        probe = subprocess.run([sys.executable, "-c", f"import {module}"],
                               env=env_with(deps), capture_output=True)
        if probe.returncode:
            missing.append(package)
    if missing:
        run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--target",
             str(deps), *missing])
    return deps


def env_with(*paths, **extra):
    env = dict(os.environ)
    parts = [str(p) for p in paths] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])
    env["PYTHONPATH"] = os.pathsep.join(parts)
    # DRF's suite imports its `tests` package from the working directory.
    env.pop("PYTHONSAFEPATH", None)
    env.update(extra)
    return env


def outcomes(junit):
    """{node id: 'passed' | 'failed' | 'skipped'} from a JUnit XML report."""
    result = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        classname = case.get("classname", "")
        parts = classname.split(".")
        # classname is "tests.test_x.Class" or "tests.test_x"
        module_parts = []
        rest = []
        for index, part in enumerate(parts):
            module_parts.append(part)
            if part.startswith("test_") or index == len(parts) - 1:
                rest = parts[index + 1:]
                break
        node = "/".join(module_parts) + ".py"
        for part in rest:
            node += "::" + part
        node += "::" + case.get("name", "")
        if case.find("failure") is not None or case.find("error") is not None:
            state = "failed"
        elif case.find("skipped") is not None:
            state = "skipped"
        else:
            state = "passed"
        if result.get(node) != "failed":
            result[node] = state
    return result


def run_suite(source, deps, label, selection, accelerated):
    junit = source / f"results-{label}.xml"
    counts = source / f"counts-{label}.json"
    plugins = ["-p", "vellorin_drf_plugin"] if accelerated else []
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--no-migrations",
           "-o", "console_output_style=classic", f"--junitxml={junit}", *plugins, *selection]
    env = env_with(HERE, deps, VELLORIN_DRF_COUNTS=str(counts))
    print(f"== DRF suite, {label}", flush=True)
    proc = subprocess.run(cmd, cwd=source, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    tail = proc.stdout.strip().splitlines()[-1:] if proc.stdout.strip() else []
    print("\n".join(tail), flush=True)
    if not junit.exists():
        print(proc.stdout)
        raise SystemExit(f"DRF suite ({label}) did not run")
    result = outcomes(junit)
    stats = json.loads(counts.read_text()) if counts.exists() else {}
    return result, stats, proc.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workdir", type=Path, default=None,
                        help="where to unpack the suite (default: a temporary directory)")
    parser.add_argument("selection", nargs="*", default=["tests"],
                        help="pytest selection inside the suite (default: all of tests/)")
    args = parser.parse_args()

    workdir = args.workdir or (Path(os.environ["DRF_SUITE_DIR"])
                               if os.environ.get("DRF_SUITE_DIR") else None)
    if workdir is None:
        with tempfile.TemporaryDirectory(prefix="drf-suite-") as tmp:
            return run_all(Path(tmp), args.selection)
    workdir.mkdir(parents=True, exist_ok=True)
    return run_all(workdir, args.selection)


def run_all(workdir, selection):
    version, source = fetch_suite(workdir.resolve())
    deps = install_requirements(workdir.resolve(), source)

    plain, _, _ = run_suite(source, deps, "plain", selection, accelerated=False)
    fast, stats, log = run_suite(source, deps, "accelerated", selection, accelerated=True)

    def count(result, state):
        return sum(1 for v in result.values() if v == state)

    print(f"\nDRF {version} test suite")
    print(f"  {'':12}{'passed':>8}{'failed':>8}{'skipped':>9}")
    for label, result in (("plain", plain), ("accelerated", fast)):
        print(f"  {label:12}{count(result, 'passed'):>8}{count(result, 'failed'):>8}"
              f"{count(result, 'skipped'):>9}")
    print(f"  native path: {stats.get('compiled', 0)} serializers compiled for output, "
          f"{stats.get('compiled_input', 0)} for input, "
          f"{stats.get('native_calls', 0)} native to_representation calls, "
          f"{stats.get('native_many_calls', 0)} native many=True calls "
          f"({stats.get('output_fallbacks', 0)} output calls in DRF's code), "
          f"{stats.get('native_input_calls', 0)} native to_internal_value calls "
          f"({stats.get('input_fallbacks', 0)} in DRF's code: not a plain dict, or no "
          f"plan), {stats.get('bound_calls', 0)} of the native calls bound to a plan kept "
          f"per class, {stats.get('render_calls', 0)} JSONRenderer.render and "
          f"{stats.get('parse_calls', 0)} JSONParser.parse calls of vellorin_core's renderer "
          f"and parser")

    regressions = sorted(node for node, state in plain.items()
                         if state == "passed" and fast.get(node) != "passed")
    known = [node for node in regressions if node in KNOWN_DIFFERENCES]
    unexpected = [node for node in regressions if node not in KNOWN_DIFFERENCES]
    if known:
        print("\nPass plainly, fail accelerated (known):")
        for node in known:
            print(f"  {node}: {KNOWN_DIFFERENCES[node]}")
    stale = sorted(node for node in KNOWN_DIFFERENCES if fast.get(node) == "passed")
    if stale:
        print("\nListed as known differences but passing accelerated:")
        for node in stale:
            print(f"  {node}")
    ok = True
    if unexpected:
        ok = False
        print("\nPass plainly, fail accelerated:")
        for node in unexpected:
            print(f"  {node} ({fast.get(node, 'not run')})")
        print("\n--- accelerated run output ---")
        print(log[-20000:])
    if not stats.get("native_calls") and not stats.get("native_many_calls"):
        ok = False
        print("\nThe native output path never ran in the accelerated run.")
    if not stats.get("native_input_calls"):
        ok = False
        print("\nThe native input path never ran in the accelerated run.")
    if not stats.get("render_calls") or not stats.get("parse_calls"):
        ok = False
        print("\nvellorin_core's JSON renderer or parser never ran in the accelerated run.")
    if count(plain, "passed") == 0:
        ok = False
        print("\nNo test passed plainly: the suite did not run properly.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
