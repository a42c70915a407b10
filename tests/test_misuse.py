"""Misuse gets a clear error: `explain()`, `compile_serializer()` and the mixin
say that they expected a serializer instance; a bad `VELLORIN_CORE` setting
is reported by Django's system checks (`manage.py check`), never as an
error at start-up."""

import pytest
from django.core import checks
from django.test import override_settings
from rest_framework import serializers as s

import vellorin_core
from vellorin_core.apps import VellorinCoreConfig
from vellorin_core.serializers import AcceleratedSerializerMixin, is_enabled


class BookS(s.Serializer):
    title = s.CharField()


@pytest.mark.parametrize("call", [vellorin_core.explain, vellorin_core.compile_serializer])
@pytest.mark.parametrize("arg, words", [
    (BookS, "a serializer instance, not the class BookS"),
    (42, "a serializer instance, not int"),
    (s.CharField(), "a serializer instance, not CharField"),
])
def test_explain_and_compile_want_an_instance(call, arg, words):
    with pytest.raises(TypeError, match=words):
        call(arg)


class NotASerializer(AcceleratedSerializerMixin):
    pass


@pytest.mark.parametrize("method, arg", [
    ("to_representation", object()), ("to_internal_value", {}), ("run_validators", {}),
])
def test_mixin_on_a_non_serializer(method, arg):
    with pytest.raises(TypeError, match="AcceleratedSerializerMixin .* before Serializer"):
        getattr(NotASerializer(), method)(arg)


def setting_errors(value):
    with override_settings(VELLORIN_CORE=value):
        # Only the package's own tag: Django 6's model checks query the
        # database, which these tests do not open.
        return [(e.id, e.msg, e.hint) for e in checks.run_checks(tags=["vellorin_core"])
                if e.id.startswith("vellorin_core.")]


@pytest.mark.parametrize("value, ids, words", [
    ({"ENABLE": True}, [], ""),
    ({}, [], ""),
    (None, [], ""),
    (True, ["vellorin_core.E001"], "must be a dict"),
    ({"ENABLED": True}, ["vellorin_core.E002"], "Did you mean 'ENABLE'"),
    ({"ENABLE": "yes"}, ["vellorin_core.E003"], "True or False"),
    ({"ENABLE": 1, "speed": 2}, ["vellorin_core.E002", "vellorin_core.E003"], "speed"),
])
def test_setting_checks(value, ids, words):
    found = setting_errors(value)
    assert [i for i, _, _ in found] == ids
    text = " ".join(f"{m} {h}" for _, m, h in found)
    assert words in text
    assert all(h for _, _, h in found)


@pytest.mark.parametrize("value", [True, "ENABLE", ["ENABLE"], {"ENABLED": True}, {"ENABLE": "no"}])
def test_bad_setting_does_not_raise_or_enable_at_start_up(value):
    config = VellorinCoreConfig("vellorin_core", vellorin_core)
    try:
        with override_settings(VELLORIN_CORE=value):
            config.ready()
        assert not is_enabled()
    finally:
        vellorin_core.disable()
