#!/usr/bin/env bash
# Sets up a virtual environment, builds and installs the package with its test
# extras, and runs the test suite, then DRF's own test suite plainly and with
# acceleration forced on (tests/drf_suite/run.py; skipped when pytest
# arguments are given or VELLORIN_DRF_SUITE=0). Usage: ./test.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
step() { printf '\n==> %s\n' "$*"; }
if [ ! -x "$VENV/bin/python" ]; then
    step "creating the virtual environment $VENV"
    "$PYTHON" -m venv "$VENV"
fi
step "upgrading pip"
"$VENV/bin/python" -m pip install --quiet --upgrade pip
# -v shows the build's own output (CMake, one line per compiled file) rather
# than a silent minute.
step "installing the test dependencies and building vellorin_core (about 1-2 minutes; less when only Python files changed)"
"$VENV/bin/python" -m pip install -v ".[test]"
# The pytest script, not `python -m pytest`: the checkout itself must not
# shadow the installed package (which holds the built extension). For the same
# reason Python started by the tests (`python -c ...` runs in the checkout)
# must not put the current directory first on its path.
export PYTHONSAFEPATH=1
step "running the test suite (about 7-10 minutes, 3 of them the tests marked slow)"
"$VENV/bin/pytest" -q "$@"
if [ $# -eq 0 ] && [ "${VELLORIN_DRF_SUITE:-1}" != 0 ]; then
    step "running DRF's own test suite twice, plainly and accelerated (downloads DRF's source the first time; about a minute)"
    "$VENV/bin/python" tests/drf_suite/run.py
fi
