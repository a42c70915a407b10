"""Small stand-ins for Django model instances and their caches, and a helper
that fails when a call leaks memory or references."""

import gc
import sys
import threading
import tracemalloc


class State:
    """A model instance's `_state`, holding the per-instance relation cache."""

    def __init__(self, fields_cache):
        self.fields_cache = fields_cache


class QuerySet:
    """A prefetched queryset as Django keeps it in `_prefetched_objects_cache`."""

    def __init__(self, result, lookups=(), done=False):
        self._result_cache = result
        self._prefetch_related_lookups = lookups
        self._prefetch_done = done


class Record:
    """A model-like instance with a relation cache and a prefetch cache.

    Every relation attribute (as opposed to the caches) answers with
    ("attr", name), so a test can tell which of the two gave a value.
    """

    def __init__(self, fields_cache=None, prefetched=None, **attrs):
        if fields_cache is not None:
            self._state = State(fields_cache)
        if prefetched is not None:
            self._prefetched_objects_cache = prefetched
        self.__dict__.update(attrs)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return ("attr", name)


class SubRecord(Record):
    pass


class Raises:
    """An object whose every listed attribute raises the given exception."""

    def __init__(self, **errors):
        object.__setattr__(self, "_errors", errors)

    def __getattribute__(self, name):
        errors = object.__getattribute__(self, "_errors")
        if name in errors:
            # The same instance each time, without the traceback of its last
            # raise: from Python 3.12 an exception carries its traceback, and
            # raising it again would extend it on every call.
            raise errors[name].with_traceback(None)
        return object.__getattribute__(self, name)


def _run(call):
    try:
        call()
    except Exception:
        pass


def assert_no_leak(call, *inputs, per_round=500, warmup=2, max_rounds=12, budget=None):
    """Run `call` (which may raise) many times; fail on sustained growth of
    traced memory, of the number of objects tracked by the collector, or of the
    reference counts of `inputs`.

    Memory is measured after each round of `per_round` calls. A leak grows it
    in every round by at least the size of one object per call (16 bytes or
    more). Caches filled on first use (interned names, zone and translation
    caches, free lists, allocator quarantine under the sanitizers) level off,
    so rounds are run until one grows by less than `budget` (a few bytes per
    call by default); if none of `max_rounds` does, memory grows steadily. A
    call that does many operations may run fewer times with a larger budget."""
    for _ in range(per_round * warmup):
        _run(call)
    gc.collect()
    refs = [sys.getrefcount(x) for x in inputs]
    objects = len(gc.get_objects())
    if budget is None:
        budget = 4 * per_round
    growth = []
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        while len(growth) < max_rounds:
            for _ in range(per_round):
                _run(call)
            gc.collect()
            after = tracemalloc.get_traced_memory()[0]
            growth.append(after - before)
            before = after
            if growth[-1] < budget:
                break
    finally:
        tracemalloc.stop()
    gc.collect()
    assert growth[-1] < budget, f"traced memory grew in every round: {growth}"
    assert len(gc.get_objects()) - objects < 50
    assert [sys.getrefcount(x) for x in inputs] == refs


# Levels of native recursion that reach the interpreter's guard against deep
# recursion in C code. Python 3.11 counts those calls against
# sys.getrecursionlimit(); 3.12 and 3.13 against a fixed limit of their own
# (10000 on Linux); 3.14 measures the stack instead (see deep_call).
DEEP_NATIVE_LEVELS = 3 * sys.getrecursionlimit() if sys.version_info < (3, 12) else 12_000


def deep_call(call):
    """`call()` for a call that recurses DEEP_NATIVE_LEVELS levels. Up to
    Python 3.11 it runs here. On 3.12 and 3.13 it runs in a thread with a
    large stack, so that the fixed count is reached before the stack's end;
    from 3.14 in a thread with a small stack, so that the measured stack runs
    out after a few thousand levels."""
    if sys.version_info < (3, 12):
        return call()
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as exc:  # noqa: BLE001 - handed back to the caller
            outcome["error"] = exc

    size = 256 * 1024 if sys.version_info >= (3, 14) else 256 * 1024 * 1024
    previous = threading.stack_size(size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
