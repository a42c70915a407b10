#!/usr/bin/env bash
# Sets up a virtual environment, builds and installs the package with its test
# extras, and runs the test suite. Usage: ./test.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
[ -x "$VENV/bin/python" ] || "$PYTHON" -m venv "$VENV"
"$VENV/bin/python" -m pip install --quiet --upgrade pip
"$VENV/bin/python" -m pip install --quiet ".[test]"
# The pytest script, not `python -m pytest`: the checkout itself must not
# shadow the installed package (which holds the built extension).
exec "$VENV/bin/pytest" -q "$@"
