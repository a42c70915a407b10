"""Field copies made from a recipe instead of by running their construction.

DRF makes a serializer's fields anew for every instance, running each
field's construction (`Field.__new__` and the `__init__` of its classes) with
the same arguments. Where that construction is DRF's own code, it gives the
same state every time: the same shared objects (a model field's choices, the
classes' messages, a validator list given by the user) in the same places,
new containers and validator objects equal to the last ones, and the next
value of DRF's creation counter.

`recipe(make)` records that state from two copies made by `make` (DRF's way
of making the field): what both copies hold by identity is shared; dicts,
lists, tuples and plain objects of Django's and DRF's own classes that are
new in each copy are made new, with the same aliasing; equal strings and
numbers are shared; the creation counter is taken as DRF's construction
takes it. The native `_remake(recipe)` then makes a copy in a fraction of the
time. A field whose copies differ in any other way (a value computed anew,
an object of another kind, a field inside the field) has no recipe, and is
copied by its construction.

A recipe holds as long as what the construction reads does: the classes,
the arguments and the settings, which the class plan that keeps the recipe
watches.
"""

import datetime
import decimal
import uuid

from rest_framework.fields import Field
from rest_framework.serializers import BaseSerializer

from ._read import construction_reason
from ._vellorin_core import _remake

# The recipe nodes, as the native `_remake` reads them.
SHARE, DICT, LIST, TUPLE, OBJECT, COUNTER, SLOT, DICT_COPY, LIST_COPY, ARG = range(10)

# Values that are never changed in place: equal ones may be shared.
_ATOMS = (str, int, float, bytes, bool, type(None), decimal.Decimal, uuid.UUID,
          datetime.date, datetime.time, datetime.datetime, datetime.timedelta)
_OWN_MODULES = ("django.", "rest_framework.")


class _Refused(Exception):
    """The two copies differ in a way a recipe cannot make again."""


def recipe(make):
    """The recipe of the fields `make()` returns (each call a new unbound
    copy, made by DRF's construction), or None."""
    return _record(make, 0)[0]


class _Parent:
    """Stands for the serializer a field is bound to while a bound recipe is
    recorded: where the copies hold it, the recipe takes its argument."""


def _record(make, first_slot, bound_to=None):
    """`recipe(make)` numbering its slots from `first_slot`, and the next
    free slot. With `bound_to` (a field name), the recipe of the copy as
    DRF's `BindingDict` leaves it, bound under that name, with its
    validators made (which the class plan's field builder makes up front):
    `_remake(recipe, parent)` binds it to `parent`."""
    parents = (_Parent(), _Parent()) if bound_to is not None else ()
    before = Field._creation_counter
    first = make()
    middle = Field._creation_counter
    second = make()
    after = Field._creation_counter
    # One construction each, counted once: the counter is all it changes.
    if (middle - before, after - middle) != (1, 1) or \
            (first._creation_counter, second._creation_counter) != (before, middle):
        return None, first_slot
    if parents:
        # Binding and making the validators must run DRF's code alone.
        if construction_reason(type(first), ("bind", "validators", "get_validators")):
            return None, first_slot
        try:
            for copy, parent in zip((first, second), parents):
                copy.bind(bound_to, parent)
                copy.validators
        except Exception:  # DRF's own binding refused the name: no recipe
            return None, first_slot
    recorder = _Recorder(first_slot, parents)
    try:
        return recorder.node(first, second, top=True), recorder.next_slot()
    except _Refused:
        return None, first_slot


class Recipes:
    """The bound recipes of a serializer's fields: `bound_each` by name (None
    for a field that has none), each making one field bound to the
    serializer given to `_remake`; and, where every field has one, `bound`:
    one recipe that makes them all (as a list, in order), so that DRF's
    creation counter is set once for all of them."""

    __slots__ = ("names", "bound_each", "bound")

    def __init__(self, bound_each):
        self.names = tuple(bound_each)
        self.bound_each = bound_each
        self.bound = None
        if bound_each and all(item is not None for item in bound_each.values()):
            self.bound = (LIST, tuple(bound_each.values()), -1)


def recipes_of(makers):
    """`Recipes` for the fields `makers` make (by name, each call a new
    unbound copy). Their slots are numbered apart, so that they may be made
    in one call."""
    bound_each = {}
    slot = 0
    for name, make in makers.items():
        bound_each[name], slot = _record(make, slot, bound_to=name)
    return Recipes(bound_each)


def remake(field_recipe, *args):
    """A new copy of the field `field_recipe` describes (with `args` where
    it takes them: the parent of bound fields)."""
    return _remake(field_recipe, *args)


# What DRF's construction of a field calls or reads on it beyond its
# arguments: a class outside DRF that defines one of them (other than as a
# plain value) would have its code run by the construction, which a copy
# made from a recipe does not run.
_CALLED_BY_CONSTRUCTION = ("__new__", "__init__", "__deepcopy__", "get_validators",
                           "__getattribute__", "__getattr__", "__setattr__", "__delattr__")
_READ_BY_CONSTRUCTION = frozenset((
    "validators", "error_messages", "default_error_messages", "default_empty_html", "initial",
    "child", "child_relation", "queryset", "allow_unicode", "decimal_places", "html_cutoff",
    "html_cutoff_text", "localize", "max_digits", "max_length", "max_value", "min_length",
    "min_value", "protocol", "unpack_ipv4", "uuid_format", "valid_formats", "lookup_field",
    "view_name", "choices", "grouped_choices",
))


def _descriptor(value, data=True):
    kind = type(value)
    if data:
        return hasattr(kind, "__set__") or hasattr(kind, "__delete__")
    return hasattr(kind, "__get__")


def _drf_construction(kind):
    """Whether making an object of field class `kind` runs DRF's code only:
    its classes outside DRF and Django define none of what the construction
    calls, no data descriptor (which an assignment in `__init__` would run),
    and what the construction reads only as plain values."""
    for klass in kind.__mro__[:-1]:
        if klass.__module__.startswith(_OWN_MODULES):
            continue
        for name, value in klass.__dict__.items():
            if name in ("__dict__", "__weakref__"):
                continue
            if name in _CALLED_BY_CONSTRUCTION or _descriptor(value):
                return False
            if name in _READ_BY_CONSTRUCTION and _descriptor(value, data=False):
                return False
    return True


def _plain_class(kind, top):
    """Whether objects of `kind` may be made again from their attributes
    alone, set one by one with object's own `__setattr__`: a class written in
    Python (no built-in base, no slots) whose `__new__` is object's or only
    records the arguments (DRF's for a field, Django's `deconstructible`). A field's class must
    make it with DRF's code alone; another object's class must be Django's
    or DRF's own."""
    if issubclass(kind, BaseSerializer) or issubclass(kind, Field) != top:
        return False
    if top:
        # Field.__new__ records the arguments; a relation's takes `many=True`
        # first (a copy with it is a ManyRelatedField, not this class).
        if not getattr(kind.__new__, "__module__", "").startswith("rest_framework.") or \
                not _drf_construction(kind):
            return False
    elif not kind.__module__.startswith(_OWN_MODULES) or not (
            kind.__new__ is object.__new__
            or getattr(kind.__new__, "__module__", None) == "django.utils.deconstruct"):
        # Django's `deconstructible` validators record their arguments in
        # their `__new__`, as an attribute.
        return False
    if kind.__setattr__ is not object.__setattr__:
        return False
    classes = kind.__mro__[:-1]
    if not all(klass.__flags__ & _HEAPTYPE for klass in classes):
        return False
    slotted = ["__slots__" in klass.__dict__ for klass in classes]
    # Attributes in a dict alone, or (not for a field) in slots alone.
    return not any(slotted) or (not top and all(slotted) and _slot_names(kind) is not None)


_HEAPTYPE = 1 << 9


def _slot_names(kind):
    """The slots of a class whose instances keep their attributes in slots
    only, or None (a class with a dict, or slots named in a way this does
    not follow)."""
    if "__slots__" not in kind.__dict__:
        return None
    names = []
    for klass in reversed(kind.__mro__[:-1]):
        slots = klass.__dict__.get("__slots__", ())
        for name in (slots,) if isinstance(slots, str) else slots:
            if name == "__dict__" or (name.startswith("__") and not name.endswith("__")):
                return None
            if name != "__weakref__":
                names.append(name)
    return names


def _stored_plainly(kind, key):
    """Whether setting attribute `key` of a `kind` stores it in the object's
    dict (no data descriptor of that name on the class)."""
    for klass in kind.__mro__:
        if key in klass.__dict__:
            return not _descriptor(klass.__dict__[key])
    return True


class _Recorder:
    def __init__(self, first_slot=0, parents=()):
        self.first_slot = first_slot
        self.parents = parents
        # Objects made new in each copy, by id, with their slot: the same
        # slot in both copies, or the aliasing differs.
        self.first = {}
        self.second = {}
        self.keep = []
        self.open_tuples = set()

    def next_slot(self):
        return self.first_slot + len(self.keep) // 2

    def _slot(self, x, y):
        slot = self.next_slot()
        self.first[id(x)] = slot
        self.second[id(y)] = slot
        self.keep += (x, y)
        return slot

    def node(self, x, y, top=False):
        if self.parents and (x is self.parents[0] or y is self.parents[1]):
            if (x, y) != self.parents:
                raise _Refused
            return (ARG, 0)
        if x is y:
            return (SHARE, x)
        seen_x, seen_y = self.first.get(id(x)), self.second.get(id(y))
        if seen_x is not None or seen_y is not None:
            if seen_x != seen_y or seen_x in self.open_tuples:
                raise _Refused
            return (SLOT, seen_x)
        kind = type(x)
        if kind is not type(y):
            raise _Refused
        if kind in _ATOMS:
            if x == y:
                return (SHARE, x)
            raise _Refused
        if kind is dict:
            keys = list(x)
            if keys != list(y) or not all(type(key) in (str, int) for key in keys):
                raise _Refused
            slot = self._slot(x, y)
            nodes = tuple(self.node(x[key], y[key]) for key in keys)
            if all(node[0] == SHARE for node in nodes):
                return (DICT_COPY, x, slot)
            return (DICT, tuple(keys), nodes, slot)
        if kind is list or kind is tuple:
            if len(x) != len(y):
                raise _Refused
            slot = self._slot(x, y)
            if kind is tuple:
                self.open_tuples.add(slot)
            nodes = tuple(self.node(a, b) for a, b in zip(x, y))
            self.open_tuples.discard(slot)
            if kind is list:
                if all(node[0] == SHARE for node in nodes):
                    return (LIST_COPY, x, slot)
                return (LIST, nodes, slot)
            return (TUPLE, nodes, slot)
        if not _plain_class(kind, top):
            raise _Refused
        slots = _slot_names(kind)
        if slots is None:
            state_x, state_y = vars(x), vars(y)
            keys = list(state_x)
            if keys != list(state_y) or not all(type(key) is str and _stored_plainly(kind, key)
                                                for key in keys):
                raise _Refused
        else:
            # Every slot set (the recipe cannot leave one empty).
            try:
                state_x = {name: getattr(x, name) for name in slots}
                state_y = {name: getattr(y, name) for name in slots}
            except AttributeError:
                raise _Refused from None
            keys = slots
        slot = self._slot(x, y)
        nodes = []
        for key in keys:
            if top and key == "_creation_counter":
                nodes.append((COUNTER, Field))
            else:
                nodes.append(self.node(state_x[key], state_y[key]))
        return (OBJECT, kind, tuple(keys), tuple(nodes), slot)
