"""Django model relations: how an attribute of a model instance reaches a
related object or a prefetched list, so that the native attribute walk can
read Django's relation caches instead of calling its descriptors."""

import inspect

from django.db import models
from django.db.models.fields import related_descriptors as rd
from rest_framework import serializers as S

from ._read import class_attr

# (model, name) -> what `_find_relation` found. Model classes live as long as
# the process; the table is bounded all the same.
_RELATIONS = {}


def _relation(model, name):
    """How attribute `name` of instances of exactly `model` reaches a relation.

    Returns (step spec, related model, is_many) or None when `name` is not a
    relation accessor that Django's own descriptor answers.
    """
    key = (model, name, class_attr(model, "pk"))
    try:
        return _RELATIONS[key]
    except KeyError:
        pass
    found = _find_relation(model, name)
    if len(_RELATIONS) < 4096:
        _RELATIONS[key] = found
    return found
def _find_relation(model, name):
    opts = getattr(model, "_meta", None)
    if opts is None or getattr(opts, "is_composite_pk", False):
        return None
    descriptor = inspect.getattr_static(model, name, None)
    kind = type(descriptor)
    # Django's managers test `instance.pk`; Django's own `pk` property reads
    # the primary key's column, which is read directly then (the property
    # runs Python code for every instance).
    pk = opts.pk.attname if class_attr(model, "pk") is models.Model.__dict__["pk"] else "pk"
    if kind in (rd.ForwardManyToOneDescriptor, rd.ForwardOneToOneDescriptor):
        field = descriptor.field
        step = {"kind": "forward", "cache_name": field.cache_name, "null": bool(field.null),
                "name": name, "model": model}
        return step, field.related_model, False
    if kind is rd.ReverseOneToOneDescriptor:
        rel = descriptor.related
        step = {"kind": "reverse_one", "cache_name": rel.cache_name, "name": name, "model": model}
        return step, rel.related_model, False
    if kind is rd.ReverseManyToOneDescriptor:
        rel = descriptor.rel
        step = {"kind": "many", "required": [pk], "cache_name": rel.cache_name,
                "name": name, "model": model}
        return step, rel.related_model, True
    if kind is rd.ManyToManyDescriptor:
        rel = descriptor.rel
        if descriptor.reverse:
            field = rel.field
            cache_name = field.related_query_name()
            source = rel.through._meta.get_field(field.m2m_reverse_field_name())
            related = field.model
        else:
            field = rel.field
            cache_name = field.name
            source = rel.through._meta.get_field(field.m2m_field_name())
            related = field.related_model
        required = [pk]
        for _lh, rh in source.related_fields:
            if not rh.primary_key and rh.attname not in required:
                required.append(rh.attname)
        step = {"kind": "many", "required": required, "cache_name": cache_name,
                "name": name, "model": model}
        return step, related, True
    return None


def _steps(source_attrs, model):
    """The native attribute chain for `source_attrs` starting at instances of
    `model` (None when unknown). Relation caches are used where the model
    says which relation a name reaches; a to-many relation only as the last
    step, since a prefetched list is not interchangeable with the manager
    further down a chain."""
    steps = []
    last = len(source_attrs) - 1
    for index, name in enumerate(source_attrs):
        found = _relation(model, name) if model is not None else None
        if found is None:
            steps.append(name)
            model = None
            continue
        step, related, many = found
        if many and index != last:
            steps.append(name)
            model = None
            continue
        steps.append(dict(step, required=list(step["required"])) if many else dict(step))
        model = related
    return steps


def serializer_model(serializer):
    """The model class a ModelSerializer serializes, or None."""
    if isinstance(serializer, S.ModelSerializer):
        meta = getattr(type(serializer), "Meta", None)
        model = getattr(meta, "model", None)
        if isinstance(model, type) and issubclass(model, models.Model):
            return model
    return None
