"""Calls of a compiled serializer bound to another instance of its class: the
Python code they run receives that instance's own fields, methods and nested
serializers; its fields are built only when a value needs them (or a DRF
field is cloned alone); a mismatch is an error, never a silent result. Also
the lazily looked-up current zone and the class snapshots that keep class
plans honest."""

import datetime
import types
import zoneinfo

import pytest
from rest_framework import serializers as s

import vellorin_core
from vellorin_core import _bind, _plans, _vellorin_core as core
from vellorin_core.serializers import AcceleratedSerializerMixin

pytestmark = pytest.mark.filterwarnings("error::vellorin_core._plans.CompileWarning")


@pytest.fixture(autouse=True)
def configured():
    vellorin_core.setup()

SEEN = []


class Recording(s.Field):
    """A field that runs in Python and records which field object ran."""

    def to_representation(self, value):
        SEEN.append(self)
        return f"<{value}>"

    def to_internal_value(self, data):
        SEEN.append(self)
        return data.upper()


class Row(s.Serializer):
    n = s.IntegerField()
    label = Recording(source="name", required=False)
    span = s.DurationField(required=False)
    shout = s.SerializerMethodField()

    def get_shout(self, obj):
        SEEN.append(self)
        return obj.name.upper()

    def validate_n(self, value):
        SEEN.append(self)
        return value


class Other(s.Serializer):
    n = s.CharField()


def obj(**extra):
    return types.SimpleNamespace(n=1, name="ann", span=datetime.timedelta(seconds=90), **extra)


@pytest.fixture
def compiled():
    SEEN.clear()
    return _plans.plan_for(Row(), detailed=True).compiled, _plans.input_plan_for(Row()).compiled


def test_bound_output_uses_the_instance_and_builds_its_fields_only_when_needed(compiled):
    out, _ = compiled
    template_fields = Row().fields  # another instance's objects must never be seen
    target = Row()
    assert out.to_representation(obj(), None, target) == {
        "n": 1, "label": "<ann>", "span": "00:01:30", "shout": "ANN"}
    # The Python field forced the target's own fields; the method ran on the
    # target itself.
    assert SEEN == [target.fields["label"], target]
    assert all(f is not template_fields["label"] for f in SEEN)


def test_bound_output_without_python_fields_builds_nothing():
    class Plain(s.Serializer):
        n = s.IntegerField()
        shout = s.SerializerMethodField()

        def get_shout(self, obj):
            SEEN.append(self)
            return obj.name

    SEEN.clear()
    out = _plans.plan_for(Plain()).compiled
    target = Plain()
    assert out.to_representation(obj(), None, target) == {"n": 1, "shout": "ann"}
    assert SEEN == [target]
    assert "fields" not in target.__dict__


def test_drf_field_needed_alone_is_cloned_for_the_instance():
    class Spans(s.Serializer):
        n = s.IntegerField()
        span = s.DurationField()

    out = _plans.plan_for(Spans()).compiled
    target = Spans()
    assert out.to_representation(obj(), None, target) == {"n": 1, "span": "00:01:30"}
    # DurationField has no native rendering; a clone bound to the target
    # rendered it, and the target's fields were never built.
    assert "fields" not in target.__dict__


def test_bound_input_runs_the_instance_methods_and_fields(compiled):
    _, inp = compiled
    target = Row(data={})
    validated, errors = inp.to_internal_value({"n": "3", "label": "x"}, None, target)
    assert (validated, errors) == ({"n": 3, "name": "X"}, None)
    assert SEEN == [target, target.fields["label"]] or SEEN == [target.fields["label"], target]
    assert SEEN.count(target) == 1


def test_bound_input_error_detail_is_drfs():
    class Strict(s.Serializer):
        n = s.IntegerField(max_value=5)
        span = s.DurationField()

    inp = _plans.input_plan_for(Strict()).compiled
    target = Strict(data={})
    validated, errors = inp.to_internal_value({"n": "9", "span": "soon"}, None, target)
    plain = Strict(data={"n": "9", "span": "soon"})
    assert not plain.is_valid()
    assert errors == plain.errors
    assert [e.code for e in errors["n"]] == [e.code for e in plain.errors["n"]]
    # The failing fields were cloned alone.
    assert "fields" not in target.__dict__


def test_fields_that_no_longer_match_are_an_error(compiled):
    out, inp = compiled
    with pytest.raises(RuntimeError, match="no longer match its compiled plan"):
        out.to_representation(obj(), None, Other())
    with pytest.raises(RuntimeError, match="no longer match its compiled plan"):
        inp.to_internal_value({"n": 1, "label": 5}, None, Other(data={}))


@pytest.mark.parametrize("value, calls", [
    (datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone.utc), 1),
    (None, 0),
])
def test_current_zone_is_looked_up_once_and_only_when_needed(value, calls):
    class Stamp(s.Serializer):
        at = s.DateTimeField()
        again = s.DateTimeField(source="at")

    looked_up = []

    def zone():
        looked_up.append(1)
        return zoneinfo.ZoneInfo("Europe/Paris")

    out = _plans.plan_for(Stamp()).compiled
    got = out.to_representation(types.SimpleNamespace(at=value), zone)
    assert len(looked_up) == calls
    if value is not None:
        assert got == {"at": "2024-01-01T13:00:00+01:00", "again": "2024-01-01T13:00:00+01:00"}


def test_current_zone_lookup_error_propagates():
    class Stamp(s.Serializer):
        at = s.DateTimeField()

    def broken():
        raise LookupError("no zone")

    out = _plans.plan_for(Stamp()).compiled
    with pytest.raises(LookupError, match="no zone"):
        out.to_representation(types.SimpleNamespace(at=datetime.datetime(2024, 1, 1,
                                                                         tzinfo=datetime.UTC)),
                              broken)


def test_class_snapshot_sees_every_change_but_drfs_counter():
    class Watched(s.Serializer):
        n = s.IntegerField()

        def get_x(self):
            return 1

    types_ = tuple(k for k in Watched.__mro__ if k is not object)
    snapshot = core._class_snapshot(types_, ())
    assert core._class_unchanged(types_, snapshot)
    s.CharField()  # DRF counts every field it makes in a class attribute
    assert core._class_unchanged(types_, snapshot)
    Watched.get_x = lambda self: 2
    assert not core._class_unchanged(types_, snapshot)
    snapshot = core._class_snapshot(types_, ())
    del Watched.get_x
    assert not core._class_unchanged(types_, snapshot)
    snapshot = core._class_snapshot(types_, ())
    s.Serializer.extra_marker = 1
    try:
        assert not core._class_unchanged(types_, snapshot)
    finally:
        del s.Serializer.extra_marker


def test_class_snapshot_compares_the_containers_it_is_given():
    fields = ["a", "b"]
    mapping = {"x": [1, 2]}
    # Each container is compared on its own (a dict whose version has not
    # moved is not compared again): the list in the dict is given too.
    snapshot = core._class_snapshot((), ((fields, list(fields)), (mapping, {"x": [1, 2]}),
                                         (mapping["x"], [1, 2])))
    assert core._class_unchanged((), snapshot)
    mapping["x"].append(3)
    assert not core._class_unchanged((), snapshot)
    mapping["x"].pop()
    assert core._class_unchanged((), snapshot)
    fields.reverse()
    assert not core._class_unchanged((), snapshot)


@pytest.mark.parametrize("args", [([], ((), bytearray(), (), bytearray())),
                                  ((1,), ((), bytearray(8), (), bytearray())),
                                  ((), "x"), ((), ((), b"", (), b""))])
def test_class_unchanged_rejects_bad_arguments(args):
    with pytest.raises(TypeError):
        core._class_unchanged(*args)


def test_instance_attributes_that_shadow_what_the_plan_reads_refuse_the_class_plan():
    class Shadow(s.Serializer):
        n = s.IntegerField()

    plain = Shadow()
    assert _bind.output_plan(plain) is not None
    harmless = Shadow()
    harmless.request_id = 7
    assert _bind.output_plan(harmless) is not None
    for name, value in [("validate_n", lambda v: v),
                        ("to_representation", lambda o: {}), ("Meta", object)]:
        shadowing = Shadow()
        setattr(shadowing, name, value)
        assert _bind.output_plan(shadowing) is None, name
    built = Shadow()
    built.fields
    assert _bind.output_plan(built) is None


def test_class_that_changes_on_every_use_stops_getting_plans():
    class Counting(s.Serializer):
        made = 0
        n = s.IntegerField()

        def __init__(self, *args, **kwargs):
            type(self).made += 1  # a class attribute rebound on every use
            super().__init__(*args, **kwargs)

    from vellorin_core import _class_plans

    reasons = []
    for i in range(12):
        serializer = Counting(types.SimpleNamespace(n=i))
        reasons.append(_class_plans.plan_of(Counting).reason)
        assert serializer.data == {"n": i}
    assert reasons[0] is None
    assert reasons[-1] == "Counting changes between uses"
    # Then the class keeps that verdict, without making a plan per use.
    plan = _class_plans.plan_of(Counting)
    Counting(types.SimpleNamespace(n=0))
    assert _class_plans.plan_of(Counting) is plan


def test_nested_method_runs_on_the_instance_own_nested_serializer():
    class Inner(s.Serializer):
        n = s.IntegerField()
        who = s.SerializerMethodField()

        def get_who(self, obj):
            SEEN.append(self)
            return self.context.get("who")

    class Outer(s.Serializer):
        one = Inner(source="*")
        many = Inner(source="items", many=True)

    class FastOuter(AcceleratedSerializerMixin, Outer):
        pass

    # enable() installs the `fields` property that takes over the nested
    # serializers made one at a time (it stays after disable()).
    vellorin_core.enable()
    vellorin_core.disable()
    for read_fields_first in (False, True):
        SEEN.clear()
        item = types.SimpleNamespace(n=2)
        target = FastOuter(types.SimpleNamespace(n=1, items=[item, item]), context={"who": "me"})
        plain = Outer(target.instance, context={"who": "me"})
        expected = {"one": {"n": 1, "who": "me"}, "many": [{"n": 2, "who": "me"}] * 2}
        assert _bind.output_plan(target) is not None
        if read_fields_first:
            target.fields
        assert target.data == expected
        # Each nested serializer was made alone, not the instance's whole
        # fields, unless they were read first.
        assert ("fields" in target.__dict__) is read_fields_first
        # A method receives its serializer: the one DRF's `fields` of the
        # instance holds, whenever they are built.
        fields = target.fields
        assert [id(x) for x in SEEN] == [id(fields["one"]), id(fields["many"].child),
                                          id(fields["many"].child)]
        assert fields["one"].parent is target and list(fields) == ["one", "many"]
        assert dict(plain.data) == expected


def test_fields_made_from_the_plan_keep_the_instance_on_it_until_changed():
    class Stamped(AcceleratedSerializerMixin, s.Serializer):
        n = s.IntegerField()
        span = s.DurationField()

    serializer = Stamped(types.SimpleNamespace(n=1, span=datetime.timedelta(seconds=5)))
    fields = _bind.build_fields(serializer)
    # Made as DRF makes them: every field bound to the instance, in order.
    assert serializer.fields is fields
    assert [(f.field_name, type(f), f.parent) for f in fields.values()] == [
        ("n", s.IntegerField, serializer), ("span", s.DurationField, serializer)]
    assert _bind.output_plan(serializer) is not None
    assert serializer.data == {"n": 1, "span": "00:00:05"}
    changed = Stamped(serializer.instance)
    _bind.build_fields(changed)
    changed.fields["n"].write_only = True
    assert _bind.output_plan(changed) is None
    assert changed.data == {"span": "00:00:05"}
