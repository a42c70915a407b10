"""Accelerated `serializer.data` for DRF serializers.

`AcceleratedSerializerMixin` accelerates one serializer class (and the list
serializer that `many=True` gives it); `enable()` accelerates every DRF
serializer in the process. Either way `serializer.data` stays DRF's own
property: only the field loop of `to_representation` runs natively, so the
wrappers (`ReturnDict`, `ReturnList`), the caching of `.data` and every
exception are DRF's.

A serializer instance is compiled on first use and keeps its compiled form for
as long as its `fields` stay the same objects; a serializer (or field) that
cannot be compiled takes DRF's own code path.
"""

import threading

from django.conf import settings
from django.db.models.manager import BaseManager
from django.utils import timezone
from rest_framework.serializers import ListSerializer, Serializer

from . import _compile
from ._setup import setup

_ORIGINAL_TO_REPRESENTATION = Serializer.__dict__["to_representation"]
_ORIGINAL_LIST_TO_REPRESENTATION = ListSerializer.__dict__["to_representation"]


def _current_tz():
    return timezone.get_current_timezone() if settings.USE_TZ else None


def _compiled(serializer):
    """The compiled form of a Serializer instance, or None to run DRF's loop."""
    if _compile.loop_reason(serializer) is not None:
        return None
    setup()
    return _compile.plan_for(serializer).compiled


def _represent(serializer, instance, fallback):
    compiled = _compiled(serializer)
    if compiled is None:
        return fallback(instance)
    return compiled.to_representation(instance, _current_tz())


def _represent_many(list_serializer, data, fallback):
    # The list loop calls the child's `to_representation` for each item; only
    # when that is DRF's field loop can the child's compiled form replace it.
    if _compile.serializer_reason(list_serializer.child) is not None:
        return fallback(data)
    compiled = _compiled(list_serializer.child)
    if compiled is None:
        return fallback(data)
    iterable = data.all() if isinstance(data, BaseManager) else data
    return compiled.to_representation_many(iterable, _current_tz())


def _defers(obj, owner, standard):
    """True when the `to_representation` that follows `owner`'s in the MRO of
    `obj`'s class is not one of `standard` (DRF's own): the mixin must then
    let it run."""
    mro = type(obj).__mro__
    for klass in mro[mro.index(owner) + 1:]:
        func = klass.__dict__.get("to_representation")
        if func is not None:
            return func not in standard
    return True


# What `enable()` installs on Serializer and ListSerializer.
def _enabled_to_representation(self, instance):
    """Object instance -> Dict of primitive datatypes."""
    return _represent(self, instance, lambda obj: _ORIGINAL_TO_REPRESENTATION(self, obj))


def _enabled_list_to_representation(self, data):
    """List of object instances -> List of dicts of primitive datatypes."""
    return _represent_many(self, data, lambda obj: _ORIGINAL_LIST_TO_REPRESENTATION(self, obj))


class AcceleratedListSerializer(ListSerializer):
    """The list serializer of an accelerated serializer with `many=True`."""

    def to_representation(self, data):
        if _defers(self, AcceleratedListSerializer, standard_list_functions()[0]):
            return super().to_representation(data)
        return _represent_many(self, data, super().to_representation)


class AcceleratedSerializerMixin:
    """Put before `Serializer` or `ModelSerializer` in the bases of a serializer
    class to compute its `.data` natively (with `many=True` too).

    A class between the mixin and `Serializer` that overrides
    `to_representation` keeps its own; a subclass that overrides it and calls
    `super().to_representation()` gets the native field loop."""

    def to_representation(self, instance):
        if _defers(self, AcceleratedSerializerMixin, standard_serializer_functions()[0]):
            return super().to_representation(instance)
        return _represent(self, instance, super().to_representation)

    @classmethod
    def many_init(cls, *args, **kwargs):
        list_serializer = super().many_init(*args, **kwargs)
        if type(list_serializer) is ListSerializer:
            list_serializer.__class__ = AcceleratedListSerializer
        return list_serializer


def standard_serializer_functions():
    """(functions that are DRF's own field loop, functions that defer to the
    next class in the MRO)."""
    return (
        (_ORIGINAL_TO_REPRESENTATION, _enabled_to_representation),
        (AcceleratedSerializerMixin.__dict__["to_representation"],),
    )


def standard_list_functions():
    return (
        (_ORIGINAL_LIST_TO_REPRESENTATION, _enabled_list_to_representation),
        (AcceleratedListSerializer.__dict__["to_representation"],),
    )


_switch = threading.Lock()


def enable():
    """Make every DRF serializer in this process compute `.data` natively."""
    setup()
    with _switch:
        Serializer.to_representation = _enabled_to_representation
        ListSerializer.to_representation = _enabled_list_to_representation


def disable():
    """Undo `enable()`: DRF's own `to_representation` again."""
    with _switch:
        Serializer.to_representation = _ORIGINAL_TO_REPRESENTATION
        ListSerializer.to_representation = _ORIGINAL_LIST_TO_REPRESENTATION


def is_enabled():
    return Serializer.__dict__["to_representation"] is _enabled_to_representation
