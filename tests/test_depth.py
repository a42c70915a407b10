"""Native recursions never crash where plain DRF does not: nested output,
nested input, list fields and the JSON renderer, far past the native depth
limit, with the recursion limit raised and in a thread with a small stack.
Each case runs in a child process, so a crash is a failure."""

import os
import subprocess
import sys

import pytest

# The sanitizer pass preloads the ASan runtime, whose instrumented frames
# and interceptors take more stack than a plain run's.
_UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

DEEP = os.path.join(os.path.dirname(__file__), "_deep.py")


def run_deep(case, depth, stack_kib=0):
    proc = subprocess.run([sys.executable, DEEP, case, str(depth), str(stack_kib)],
                          capture_output=True, text=True, timeout=600)
    return proc.returncode, proc.stdout, proc.stderr[-2000:]


# 600 levels is three times the native level limit; in the threads the
# C stack may end the native levels first.
@pytest.mark.parametrize("case, depth, stack_kib", [
    ("output", 600, 0),
    ("output_many", 600, 0),
    ("input", 600, 0),
    ("input_many", 600, 0),
    ("render", 600, 0),
    ("output", 600, 256),
    ("input", 600, 256),
    ("output_many", 600, 512),
    ("input_many", 600, 512),
    ("render", 510, 64),
])
def test_deep_nesting_gives_drfs_result(case, depth, stack_kib):
    if stack_kib and stack_kib < 256 and _UNDER_ASAN:
        pytest.skip("under AddressSanitizer, CPython's own json needs more than this stack")
    if case == "render" and stack_kib and stack_kib < 256 and sys.version_info[:2] == (3, 13):
        # Plain json.dumps of 510 nested lists in a 64 KiB thread crashes
        # CPython 3.13 itself (SIGSEGV); 3.14 raises RecursionError there.
        pytest.skip("CPython 3.13's own json overflows this stack")
    code, out, err = run_deep(case, depth, stack_kib)
    assert code == 0, (code, out, err)
    assert out.startswith("same "), (out, err)


@pytest.mark.slow
def test_twenty_thousand_levels():
    """A chain of 20,000 distinct serializer classes, output and input, run
    side by side (DRF itself takes most of a minute for each)."""
    procs = [subprocess.Popen([sys.executable, DEEP, case, "20000", "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for case in ("output", "input")]
    for proc in procs:
        out, err = proc.communicate(timeout=900)
        assert proc.returncode == 0, (proc.returncode, out, err[-2000:])
        assert out.startswith("same ok ok"), (out, err[-2000:])
