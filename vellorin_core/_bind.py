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

from ._class_plans import DRF_INSTANCE_KEYS, plan_of


def unshadowed(serializer, plan):
    """Whether `serializer` may run `plan` bound to itself."""
    d = serializer.__dict__
    if "fields" in d:
        return False
    if DRF_INSTANCE_KEYS.issuperset(d):
        return True
    shadowed = plan.shadowed
    return not any(key in shadowed for key in d.keys() - DRF_INSTANCE_KEYS)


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
