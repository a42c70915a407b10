#!/usr/bin/env bash
# The demo: sets up a virtual environment, builds and installs the package, and
# runs a Django + DRF bookshop API on an embedded SQLite database, plainly and
# with vellorin_core, checking that every response body is byte-identical and
# printing the timings.
# Usage: ./demo.sh [--books N] [--repeat N] [--db PATH]
#                  [--http [--seconds S] [--client auto|wrk|python]]
#   --http  serve the shop over real HTTP with gunicorn (one sync worker on
#           127.0.0.1), plain and accelerated, and load it with wrk (installed
#           here with apt-get when running as root) or a small Python client.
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
step "installing the demo's requirements and building vellorin_core (about 1-2 minutes; less when only Python files changed)"
"$VENV/bin/python" -m pip install -v . -r demo/requirements.txt

http=no
for arg in "$@"; do [ "$arg" = --http ] && http=yes; done
if [ "$http" = yes ] && ! command -v wrk >/dev/null; then
    # Only where no prompt is needed; otherwise the demo's own Python client loads.
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q wrk >/dev/null 2>&1 \
            || echo "wrk could not be installed; the Python client will load the servers"
    fi
fi

# The servers' process ids (written by the demo), so that they are stopped
# however the demo ends: the demo stops them itself, on errors and on TERM too;
# this trap is for the rest (the demo killed outright). The demo runs in the
# background so that a signal to this script is handled at once.
VELLORIN_DEMO_PIDFILE=$(mktemp)
export VELLORIN_DEMO_PIDFILE
demo_pid=
stop_all() {
    if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
        kill -TERM "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    while read -r pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done < "$VELLORIN_DEMO_PIDFILE"
    rm -f "$VELLORIN_DEMO_PIDFILE"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
step "running the demo"
"$VENV/bin/python" demo/run_demo.py "$@" &
demo_pid=$!
wait "$demo_pid"
