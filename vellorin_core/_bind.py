"""Binding a class plan to one serializer instance.

An instance may run its class's plan when its fields would be built exactly
as the template's were: DRF has not built them yet (user code that reads or
changes `fields` before use builds them, and the instance then keeps the plan
made from its own fields), and no attribute set on the instance shadows what
DRF's construction or the plan reads (a `Meta`, a method, a `validate_<name>`
or `get_<name>` of its own). The compiled form then runs with the instance
itself as its binding: whatever Python code it hands a field, a method or a
nested serializer to receives the instance's own, built by DRF when first
needed.
"""

from django.utils.functional import cached_property
from rest_framework.serializers import Serializer
from rest_framework.utils.serializer_helpers import BindingDict

from ._class_plans import BUILT_ATTR, DRF_INSTANCE_KEYS, plan_of
from ._field_copies import recipes_of, remake
from ._setup import MADE_ATTR, copy_field, use_fields_builder


def unshadowed(serializer, plan):
    """Whether `serializer` may run `plan` bound to itself."""
    d = serializer.__dict__
    if DRF_INSTANCE_KEYS.issuperset(d):
        return True
    if "fields" in d and not _built_unchanged(serializer):
        return False
    shadowed = plan.shadowed
    return not any(key in shadowed for key in d.keys() - _KEYS_WITH_FIELDS)


# The instance keys that shadow nothing, once `build_fields` has made the
# fields (which `_built_unchanged` vouches for).
_KEYS_WITH_FIELDS = DRF_INSTANCE_KEYS | {"fields"}


def output_plan(serializer):
    """The ClassPlan whose output side `serializer` may run bound to itself,
    or None (the instance then keeps a plan of its own)."""
    plan = plan_of(type(serializer))
    if plan.output is None or not unshadowed(serializer, plan):
        return None
    return plan


def input_plan(serializer):
    """The ClassPlan whose input side `serializer` may run bound to itself,
    or None."""
    plan = plan_of(type(serializer))
    if plan.template is None or not unshadowed(serializer, plan) or plan.input is None:
        return None
    return plan


def build_fields(serializer):
    """`serializer.fields`, for an instance bound to its class's plan that
    needs them. Where every field of the plan's template is made by DRF's
    own construction alone, the fields are made as DRF's `fields` makes
    them (a BindingDict, each field bound as it is added) from copies of the
    template's fields, which is what DRF's `get_fields` would return, without
    its model introspection; they are kept where DRF keeps them."""
    fields = serializer.__dict__.get("fields")
    if fields is not None:
        return fields
    plan = plan_of(type(serializer))
    if not plan.fields_clonable or not unshadowed(serializer, plan):
        return serializer.fields
    recipes = _recipes(plan, serializer)
    fields = BindingDict(serializer)
    # Fields already made one at a time (bound to the serializer then) keep
    # their places: Python code may hold them.
    made = serializer.__dict__.pop(MADE_ATTR, None) or {}
    if recipes.bound is not None and not made:
        # Every field from its recipe (`_field_copies`): the state DRF's
        # construction and binding would give, made in one native call.
        inner = fields.fields
        for name, field in zip(recipes.names, remake(recipes.bound, serializer)):
            inner[name] = field
    else:
        for name, field in plan.template.fields.items():
            field_recipe = recipes.bound_each[name]
            if name in made:
                fields.fields[name] = made[name]
            elif field_recipe is not None:
                fields.fields[name] = remake(field_recipe, serializer)
            else:
                fields[name] = copy_field(serializer, field)
    # Where the `fields` cached_property keeps its value; and, beside it, what
    # they were when made, so that the instance may go on running the plan
    # for as long as nothing changes them.
    # A field keeps the validators DRF's `validators` property makes on first
    # use: made now (DRF's own classes only, their own code), so that using
    # them does not count as a change of the fields.
    for field in fields.fields.values():
        if "_validators" not in field.__dict__:
            field.validators
    serializer.__dict__["fields"] = fields
    serializer.__dict__[BUILT_ATTR] = (fields, _state(fields))
    return fields


def _recipes(plan, serializer):
    """The recipes of the fields of `plan`'s template (`_field_copies`), made
    on first use: a class whose instances never need their fields never
    pays for them."""
    recipes = plan.recipes
    if recipes is None:
        recipes = plan.recipes = recipes_of(
            {name: (lambda field=field: copy_field(serializer, field))
             for name, field in plan.template.fields.items()})
    return recipes


def copy_bound(serializer, field):
    """A copy of the class plan's template field `field` bound to
    `serializer`, made from its recipe; None where there is none (the field
    is not the template's of a current plan, or has no recipe)."""
    plan = plan_of(type(serializer))
    template = plan.template
    if template is None or not plan.fields_clonable:
        return None
    name = field.field_name
    if template.__dict__.get("fields") is None or template.fields.fields.get(name) is not field:
        return None
    field_recipe = _recipes(plan, serializer).bound_each.get(name)
    return None if field_recipe is None else remake(field_recipe, serializer)


def _state(fields):
    """The field objects of a BindingDict and their attributes, by identity."""
    inner = tuple(fields.fields.values())
    return inner, tuple(tuple(field.__dict__.values()) for field in inner)


def _built_unchanged(serializer):
    """Whether the instance's fields are the ones `build_fields` made, with
    nothing in them changed since."""
    d = serializer.__dict__
    built = d.get(BUILT_ATTR)
    if built is None or d["fields"] is not built[0]:
        return False
    return _state(built[0]) == built[1]


use_fields_builder(build_fields, copy_bound)


def _fields_keeping_made(self):
    """DRF's `Serializer.fields`, with the field objects already made one at
    a time for this instance (`_setup.clone_field`, bound to it then) in the
    places of DRF's new copies of them: Python code that received one of
    them (a nested serializer whose method ran, say) finds the same object
    in `fields`."""
    fields = DRF_FIELDS.func(self)
    made = self.__dict__.pop(MADE_ATTR, None)
    if made:
        inner = fields.fields
        for name, field in made.items():
            if type(inner.get(name)) is type(field):
                inner[name] = field
    return fields


DRF_FIELDS = Serializer.__dict__["fields"]
FIELDS_KEEPING_MADE = cached_property(_fields_keeping_made)
FIELDS_KEEPING_MADE.__set_name__(Serializer, "fields")
