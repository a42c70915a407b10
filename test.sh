#!/usr/bin/env bash
# Sets up a virtual environment, builds and installs the package with its test
# extras, and runs the test suite, then DRF's own test suite plainly and with
# acceleration forced on (tests/drf_suite/run.py; skipped when pytest
# arguments are given or VELLORIN_DRF_SUITE=0). Usage: ./test.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
[ -x "$VENV/bin/python" ] || "$PYTHON" -m venv "$VENV"
"$VENV/bin/python" -m pip install --quiet --upgrade pip
"$VENV/bin/python" -m pip install --quiet ".[test]"
# The pytest script, not `python -m pytest`: the checkout itself must not
# shadow the installed package (which holds the built extension). For the same
# reason Python started by the tests (`python -c ...` runs in the checkout)
# must not put the current directory first on its path.
export PYTHONSAFEPATH=1
"$VENV/bin/pytest" -q "$@"
if [ $# -eq 0 ] && [ "${VELLORIN_DRF_SUITE:-1}" != 0 ]; then
    "$VENV/bin/python" tests/drf_suite/run.py
fi
