"""Helpers shared by the JSON tests."""

import gc
import pathlib
import tracemalloc

# The JSON parsing conformance corpus; tests that read it skip without it.
CORPUS = pathlib.Path("/work/shared/data/json-test-suite/test_parsing")


def same(a, b):
    """Equality that also compares types, NaNs and the sign of zero (walked
    without recursion: documents may be nested hundreds of levels deep)."""
    pending = [(a, b)]
    while pending:
        x, y = pending.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, float):
            if repr(x) != repr(y):
                return False
        elif isinstance(x, (list, tuple)):
            if len(x) != len(y):
                return False
            pending.extend(zip(x, y))
        elif isinstance(x, dict):
            if list(x) != list(y):
                return False
            pending.extend((x[k], y[k]) for k in x)
        elif x != y:
            return False
    return True


def corpus_files():
    if not CORPUS.is_dir():
        return []
    return sorted(CORPUS.iterdir())


def assert_no_leak(call, rounds=3, per_round=300):
    """Runs `call` repeatedly; fails if traced memory keeps growing."""
    for _ in range(per_round):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        sizes = []
        for _ in range(rounds):
            for _ in range(per_round):
                call()
            gc.collect()
            sizes.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    assert sizes[-1] - sizes[0] < 64 * 1024, sizes
