#!/usr/bin/env bash
# The demo: sets up a virtual environment, builds and installs the package, and
# runs a Django + DRF bookshop API on an embedded SQLite database, plainly and
# with vellorin_core, checking that every response body is byte-identical and
# printing the timings. Usage: ./demo.sh [--books N] [--repeat N] [--db PATH]
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
[ -x "$VENV/bin/python" ] || "$PYTHON" -m venv "$VENV"
"$VENV/bin/python" -m pip install --quiet --upgrade pip
"$VENV/bin/python" -m pip install --quiet .
exec "$VENV/bin/python" demo/run_demo.py "$@"
