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
[ -x "$VENV/bin/python" ] || "$PYTHON" -m venv "$VENV"
"$VENV/bin/python" -m pip install --quiet --upgrade pip
"$VENV/bin/python" -m pip install --quiet . -r demo/requirements.txt

http=no
for arg in "$@"; do [ "$arg" = --http ] && http=yes; done
if [ "$http" = yes ] && ! command -v wrk >/dev/null; then
    # Only where no prompt is needed; otherwise the demo's own Python client loads.
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q wrk >/dev/null 2>&1 \
            || echo "wrk could not be installed; the Python client will load the servers"
    fi
fi

# The servers' process ids, so that they are stopped whatever ends the demo.
VELLORIN_DEMO_PIDFILE=$(mktemp)
export VELLORIN_DEMO_PIDFILE
stop_servers() {
    while read -r pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done < "$VELLORIN_DEMO_PIDFILE"
    rm -f "$VELLORIN_DEMO_PIDFILE"
}
trap stop_servers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
"$VENV/bin/python" demo/run_demo.py "$@"
