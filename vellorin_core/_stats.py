"""Counts of the path every call took (a plan kept per class, a plan of the
instance's own, DRF's own code), kept only while a tool asks for them: DRF's
test-suite harness reads them to show that the native paths really ran."""

import collections

# None unless `start()` was called: the hooks then count each call.
COUNTS = None


def start():
    """Starts counting (from zero) and returns the counter."""
    global COUNTS
    COUNTS = collections.Counter()
    return COUNTS


def count(path):
    counts = COUNTS
    if counts is not None:
        counts[path] += 1
