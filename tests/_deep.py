"""Deeply nested serializers, data and JSON for the depth tests and the
hostile-input table. Run as a script in a child process, so that a crash is a
failed case rather than the end of the run:

    python tests/_deep.py CASE DEPTH [STACK_KIB]

prints one line: the case's result in plain DRF and accelerated, and whether
they are equal. The recursion limit is raised far above DEPTH."""

import sys
import threading

import django
from django.conf import settings

if not settings.configured:
    settings.configure(USE_TZ=True, INSTALLED_APPS=["rest_framework"], SECRET_KEY="deep")
    django.setup()

from rest_framework import serializers as s  # noqa: E402
from rest_framework.renderers import JSONRenderer as DRFRenderer  # noqa: E402

import vellorin_core  # noqa: E402
from vellorin_core.renderers import JSONRenderer  # noqa: E402


class Node:
    def __init__(self, child=None):
        self.x = 1
        self.items = [1, 2]
        if child is not None:
            self.child = child


def chain(depth, many=False, list_field=False):
    """A serializer class nested `depth` levels through its `child` field, and
    an instance and input data of that depth."""

    class Leaf(s.Serializer):
        x = s.IntegerField()

    cls = Leaf
    for level in range(depth):
        attrs = {"x": s.IntegerField(), "child": cls(many=many)}
        if list_field:
            attrs["items"] = s.ListField(child=s.IntegerField())
        cls = type(f"Level{level}", (s.Serializer,), attrs)
    instance, data = Node(), {"x": 1}
    for _ in range(depth):
        instance = Node([instance] if many else instance)
        data = {"x": 1, "child": [data] if many else data}
        if list_field:
            data["items"] = [1, 2]
    return cls, instance, data


def nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def flat(value):
    """The tokens of a nested value, walked without recursion (comparing or
    printing a value this deep would recurse in C): types, keys and leaves."""
    tokens, stack = [], [value]
    while stack:
        item = stack.pop()
        tokens.append(type(item).__name__)
        if isinstance(item, dict):
            tokens.extend(item)
            stack.extend(reversed(list(item.values())))
        elif isinstance(item, (list, tuple)):
            tokens.append(len(item))
            stack.extend(reversed(item))
        else:
            tokens.append(item)
    return tokens


def outcome(call):
    try:
        return ("ok", flat(call()))
    except RecursionError:
        return ("RecursionError",)
    except Exception as exc:
        return ("raised", type(exc).__name__, str(exc)[:200])


def run_case(case, depth):
    many = case.endswith("_many")
    if case.startswith("output"):
        cls, instance, _ = chain(depth, many=many, list_field=True)
        return lambda: cls(instance).data
    if case.startswith("input"):
        cls, _, data = chain(depth, many=many, list_field=True)

        def validate():
            serializer = cls(data=data)
            valid = serializer.is_valid()
            return [valid, serializer.validated_data if valid else serializer.errors]
        return validate
    if case == "render":
        value = nested_lists(depth)
        return lambda: renderer().render(value)
    raise ValueError(case)


RENDERER = [DRFRenderer]


def renderer():
    return RENDERER[0]()


def compare(case, depth):
    plain = outcome(run_case(case, depth))
    vellorin_core.enable()
    RENDERER[0] = JSONRenderer
    try:
        fast = outcome(run_case(case, depth))
    finally:
        vellorin_core.disable()
        RENDERER[0] = DRFRenderer
    return plain, fast


def main():
    case, depth = sys.argv[1], int(sys.argv[2])
    stack_kib = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    sys.setrecursionlimit(10**6)
    result = []
    if stack_kib:
        threading.stack_size(stack_kib * 1024)
        thread = threading.Thread(target=lambda: result.append(compare(case, depth)))
        thread.start()
        thread.join()
    else:
        result.append(compare(case, depth))
    plain, fast = result[0]
    print("same" if plain == fast else "differ", plain[0], fast[0], flush=True)
    if plain != fast:
        print("plain:", repr(plain)[:300], "\nfast:", repr(fast)[:300], flush=True)


if __name__ == "__main__":
    main()
