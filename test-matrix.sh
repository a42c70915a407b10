#!/usr/bin/env bash
# The version matrix: for each supported combination of CPython, Django, DRF
# and jiter, builds and installs the package in its own virtual environment,
# runs the project's test suite and DRF's own suite plainly and accelerated
# (tests/drf_suite/run.py, which fails on any difference).
#
# Python 3.11 is the machine's own. CPython 3.12 is in no package source the
# CI installs from: its combination runs where the machine happens to have one
# (PYTHON312, python3.12 on the PATH, or pyenv's) and is reported as skipped
# otherwise. The newer interpreters come from Debian's
# unstable suite, in a chroot built with mmdebstrap and kept under $CACHE
# between runs; it is rebuilt when it is missing, half-built, made from
# another package list, older than $MAX_AGE_DAYS or broken. Each chroot run
# happens in a private mount namespace, so no mount outlives the script.
#
# Usage: ./test-matrix.sh [COMBINATION ...]     (default: all; see --list)
#        ./test-matrix.sh --bench [COMBINATION ...]
#   --bench runs the benchmarks instead of the suites, in each combination's
#   environment, one combination after the other, and compares every
#   combination's results with the first one's (benchmarks/compare_runs.py):
#   our times, the alternatives' times and the ratios, side by side. A few
#   minutes per combination; not part of CI.
# Environment: VELLORIN_MATRIX_CACHE (default /var/cache/vellorin-matrix),
#              VELLORIN_MATRIX_SKIP (combinations to leave out, space-separated)
set -euo pipefail
cd "$(dirname "$0")"
SRC=$PWD
CACHE=${VELLORIN_MATRIX_CACHE:-/var/cache/vellorin-matrix}
MAX_AGE_DAYS=14
MIRROR=http://deb.debian.org/debian
CHROOT_PACKAGES="python3.13,python3.13-dev,python3.13-venv,python3.14,python3.14-dev,python3.14-venv,python3.15,python3.15-dev,python3.15-venv,g++,cmake,make,ca-certificates"
# What the chroot is made from; a cached chroot made from anything else is
# rebuilt.
RECIPE="sid minbase $CHROOT_PACKAGES"

# name | python | Django | DRF | jiter
COMBINATIONS=(
    "py311-dj52-drf316-jiter013|3.11|5.2.*|3.16.*|0.13.*"
    "py311-dj52-drf317|3.11|5.2.*|3.17.*|"
    "py311-dj52-drf318|3.11|5.2.*|3.18.*|"
    "py312-dj61-drf318|3.12|6.1.*|3.18.*|"
    "py313-dj60-drf317|3.13|6.0.*|3.17.*|"
    "py314-dj61-drf318|3.14|6.1.*|3.18.*|"
    "py315-dj61-drf318|3.15|6.1.*|3.18.*|"
)

log() { printf '\n=== %s\n' "$*"; }

if [ "${1:-}" = "--list" ]; then
    for c in "${COMBINATIONS[@]}"; do echo "${c%%|*}"; done
    exit 0
fi

bench=0
if [ "${1:-}" = "--bench" ]; then
    bench=1
    shift
fi

selected=()
for c in "${COMBINATIONS[@]}"; do
    name=${c%%|*}
    if [ $# -gt 0 ]; then
        keep=0
        for want in "$@"; do [ "$want" = "$name" ] && keep=1; done
        [ $keep = 1 ] || continue
    fi
    case " ${VELLORIN_MATRIX_SKIP:-} " in *" $name "*) continue ;; esac
    selected+=("$c")
done
[ ${#selected[@]} -gt 0 ] || { echo "no combination selected (see --list)" >&2; exit 2; }

mkdir -p "$CACHE"
# One matrix run at a time per cache.
exec 9>"$CACHE/lock"
flock 9

ROOT=$CACHE/sid
needs_chroot=0
for c in "${selected[@]}"; do
    IFS='|' read -r _ py _ _ _ <<<"$c"
    case $py in 3.11 | 3.12) ;; *) needs_chroot=1 ;; esac
done

# The machine's own interpreter for a version, or nothing.
host_python() {
    local want=$1 var="PYTHON${1/./}" candidate
    for candidate in "${!var:-}" "$(command -v "python$want" || true)" /root/.pyenv/versions/"$want".*/bin/"python$want"; do
        [ -n "$candidate" ] && [ -x "$candidate" ] || continue
        if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$want" ]; then
            echo "$candidate"
            return
        fi
    done
}

in_chroot() {
    # Runs "$@" inside the chroot with /proc, /dev and the checkout's copy
    # mounted in a private mount namespace (the mounts end with it). The
    # host's certificate bundle is what its TLS connections trust, so pip in
    # the chroot uses the same one.
    cp /etc/ssl/certs/ca-certificates.crt "$ROOT/etc/ssl/host-ca.crt"
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    # Data the tests read from fixed paths (the JSON conformance corpus) is
    # bound read-only at the same path, when the machine has it.
    local binds=""
    for dir in ${VELLORIN_MATRIX_BIND:-/work/shared/data}; do
        [ -d "$dir" ] || continue
        mkdir -p "$ROOT$dir"
        binds="$binds $dir"
    done
    unshare --mount --propagation private -- sh -c '
        root=$1; binds=$2; shift 2
        mount -t proc proc "$root/proc" &&
        mount --rbind /dev "$root/dev" &&
        for dir in $binds; do
            mount --bind "$dir" "$root$dir" && mount -o remount,bind,ro "$root$dir" || exit 1
        done &&
        exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root \
            LANG=C.UTF-8 PIP_CERT=/etc/ssl/host-ca.crt PIP_DISABLE_PIP_VERSION_CHECK=1 \
            PIP_DEFAULT_TIMEOUT=180 CI="${CI:-}" "$@"
    ' chroot-run "$ROOT" "$binds" "$@"
}

chroot_ok() {
    [ -f "$ROOT/.vellorin-recipe" ] || return 1
    [ "$(cat "$ROOT/.vellorin-recipe")" = "$RECIPE" ] || return 1
    [ -z "$(find "$ROOT/.vellorin-recipe" -mtime +"$MAX_AGE_DAYS")" ] || return 1
    in_chroot sh -c 'python3.13 -c "" && python3.14 -c "" && python3.15 -c "" && g++ --version >/dev/null && cmake --version >/dev/null'
}

no_mounts_under() {
    ! awk -v p="$1" '$2 == p || index($2, p "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts
}

build_chroot() {
    log "building the Debian unstable chroot in $ROOT"
    command -v mmdebstrap >/dev/null || {
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q mmdebstrap
    }
    local new=$ROOT.new
    for dir in "$new" "$ROOT"; do
        if [ -e "$dir" ]; then
            no_mounts_under "$dir" || { echo "refusing to remove $dir: something is mounted under it" >&2; exit 1; }
            rm -rf --one-file-system "$dir"
        fi
    done
    # The registry may serve a snapshot whose Release file is past its
    # validity date: the signature is still checked.
    mmdebstrap --variant=minbase \
        --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Check-Date "false"' \
        --include="$CHROOT_PACKAGES" sid "$new" "$MIRROR"
    printf '%s\n' "$RECIPE" >"$new/.vellorin-recipe"
    mv "$new" "$ROOT"
}

if [ $needs_chroot = 1 ]; then
    if ! chroot_ok 2>/dev/null; then
        build_chroot
        chroot_ok || { echo "the chroot does not work after a fresh build" >&2; exit 1; }
    fi
    in_chroot sh -c 'for p in python3.13 python3.14 python3.15; do $p -VV; done; g++ --version | head -1'
fi

# Each combination works on a copy of the tracked files (and the work tree's
# changes), so builds never write into the checkout.
copy_source() {
    local dest=$1
    rm -rf "$dest"
    mkdir -p "$dest"
    git -C "$SRC" ls-files -z --cached --others --exclude-standard |
        (cd "$SRC" && xargs -0 cp --parents -t "$dest" 2>/dev/null) || true
    [ -f "$dest/pyproject.toml" ] || { echo "copying the source failed" >&2; exit 1; }
}

# The commands run for one combination, inside its environment: $1 is the
# interpreter, $2 the venv, $3 the source copy, $4 the DRF suite's cache.
COMBINATION_SCRIPT='
set -eu
python=$1 venv=$2 src=$3 suite=$4 django=$5 drf=$6 jiter=$7 bench=$8
if ! "$venv/bin/python" -c "" 2>/dev/null; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --upgrade pip
set -- "Django==$django" "djangorestframework==$drf"
[ -z "$jiter" ] || set -- "$@" "jiter==$jiter"
# The package and its test extras, then the combination pinned over them.
"$venv/bin/python" -m pip install --quiet --upgrade --upgrade-strategy only-if-needed "$src[test]" "$@"
"$venv/bin/python" -m pip check
"$venv/bin/python" - <<PY
import importlib.metadata as m, sys
print("python", sys.version.split()[0], "".join(f", {p} {m.version(p)}" for p in ("Django", "djangorestframework", "jiter")))
PY
cd "$src"
export PYTHONSAFEPATH=1
if [ "$bench" = 1 ]; then
    rm -f bench-results.jsonl
    for script in bench_json bench_output bench_input bench_single; do
        VELLORIN_BENCH_RESULTS=bench-results.jsonl "$venv/bin/python" "benchmarks/$script.py"
    done
    exit 0
fi
# Both suites run even when the first fails, so that a run shows everything.
rc=0
"$venv/bin/pytest" -q -p no:cacheprovider -m "not slow" || rc=1
"$venv/bin/python" tests/drf_suite/run.py --workdir "$suite" || rc=1
exit $rc
'

results=()
bench_files=()
status=0
for c in "${selected[@]}"; do
    IFS='|' read -r name py django drf jiter <<<"$c"
    log "$name: Python $py, Django $django, DRF $drf, jiter ${jiter:-newest}"
    start=$SECONDS
    logfile=$CACHE/logs/$name.log
    mkdir -p "$CACHE/logs"
    if [ "$py" = 3.11 ] || [ "$py" = 3.12 ]; then
        host_python=$(host_python "$py")
        if [ -z "$host_python" ]; then
            echo "no CPython $py on this machine: skipped"
            results+=("$(printf '%-32s %-6s' "$name" skipped)")
            continue
        fi
        work=$CACHE/host
        src_copy=$work/src-$name
        copy_source "$src_copy"
        cmd=(bash -c "$COMBINATION_SCRIPT" combination "$host_python" "$work/venv-$name"
             "$src_copy" "$work/drf-suite" "$django" "$drf" "$jiter" "$bench")
    else
        src_copy=$ROOT/opt/matrix/src-$name
        copy_source "$src_copy"
        cmd=(in_chroot bash -c "$COMBINATION_SCRIPT" combination "python$py"
             "/opt/matrix/venv-$name" "/opt/matrix/src-$name" "/opt/matrix/drf-suite"
             "$django" "$drf" "$jiter" "$bench")
    fi
    if "${cmd[@]}" 2>&1 | tee "$logfile"; then
        outcome=green
    else
        outcome=FAILED
        status=1
    fi
    if [ $bench = 1 ]; then
        [ -s "$src_copy/bench-results.jsonl" ] && cp "$src_copy/bench-results.jsonl" "$CACHE/logs/$name.bench.jsonl" &&
            bench_files+=("$CACHE/logs/$name.bench.jsonl")
        continue
    fi
    counts=$(awk '/^  (plain|accelerated) /{printf "%s %s passed %s failed %s skipped; ", $1, $2, $3, $4}' "$logfile")
    results+=("$(printf '%-32s %-6s %4ss  %s' "$name" "$outcome" $((SECONDS - start)) "$counts")")
done

if [ $bench = 1 ]; then
    log "benchmarks, each combination against the first"
    if [ ${#bench_files[@]} -ge 2 ]; then
        python3 "$SRC/benchmarks/compare_runs.py" "${bench_files[@]}"
    else
        echo "fewer than two combinations have results: ${bench_files[*]:-none}"
    fi
    exit $status
fi

log "matrix results"
printf '%s\n' "${results[@]}"
exit $status
