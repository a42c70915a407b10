"""Acceleration on supported Django and DRF versions only: on any other, one
warning and DRF's own code everywhere."""

import io
import warnings

import django
import pytest
import rest_framework
from rest_framework import parsers as drf_parsers
from rest_framework import renderers as drf_renderers
from rest_framework import serializers as s

from vellorin_core import _versions
from vellorin_core import serializers as accel
from vellorin_core.parsers import JSONParser
from vellorin_core.renderers import JSONRenderer


@pytest.mark.parametrize("text, minor", [
    ("3.18.3", (3, 18)),
    ("3.16", (3, 16)),
    ("6.1a1", (6, 1)),
    ("6.1.dev20261201", (6, 1)),
    ("6.0rc2", (6, 0)),
    ("6", None),
    ("x.1", None),
    ("", None),
])
def test_minor_versions(text, minor):
    assert _versions._minor(text) == minor


def test_installed_versions_are_supported():
    # Every run of the test suite is on a supported combination.
    assert _versions.unsupported_reason() is None
    assert _versions.active()


@pytest.mark.parametrize("package, installed", [
    ("Django", django.__version__),
    ("djangorestframework", rest_framework.VERSION),
])
def test_reason_names_the_package_and_the_supported_range(monkeypatch, package, installed):
    monkeypatch.setitem(_versions.SUPPORTED, package, ((9, 0), (9, 1)))
    assert _versions.unsupported_reason() == (
        f"{package} {installed} is not supported by vellorin_core "
        f"(supported: {package} 9.0 to 9.1)")


class Book:
    def __init__(self, title, pages):
        self.title = title
        self.pages = pages


class BookSerializer(s.Serializer):
    title = s.CharField()
    pages = s.IntegerField()


class FastBookSerializer(accel.AcceleratedSerializerMixin, BookSerializer):
    pass


@pytest.fixture
def unsupported(monkeypatch):
    """The installed DRF outside the supported range, with no verdict taken."""
    monkeypatch.setitem(_versions.SUPPORTED, "djangorestframework", ((2, 0), (2, 9)))
    monkeypatch.setattr(_versions, "_verdict", None)
    # Nothing may reach a plan, per class or per instance.
    from vellorin_core import _bind

    monkeypatch.setattr(_bind, "plan_of", None)
    for name in ("plan_for", "kept_plan", "kept_input_plan", "input_plan"):
        monkeypatch.setattr(accel, name, None)


def test_unsupported_version_runs_drf_with_one_warning(unsupported):
    was_enabled = accel.is_enabled()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        accel.enable()
        enabled = accel.is_enabled()
        accel.enable()
        books = [Book("a", 1), Book("b", 2)]
        data = FastBookSerializer(books, many=True).data
        single = FastBookSerializer(books[0]).data
        valid = FastBookSerializer(data={"title": "c", "pages": "3"})
        assert valid.is_valid()
        invalid = FastBookSerializer(data=[{"title": "d", "pages": "x"}], many=True)
        assert not invalid.is_valid()
    assert enabled == was_enabled
    assert data == BookSerializer(books, many=True).data
    assert single == BookSerializer(books[0]).data
    assert valid.validated_data == {"title": "c", "pages": 3}
    plain = BookSerializer(data=[{"title": "d", "pages": "x"}], many=True)
    plain.is_valid()
    assert invalid.errors == plain.errors
    ours = [w for w in seen if issubclass(w.category, _versions.UnsupportedVersionWarning)]
    assert len(ours) == 1
    assert str(ours[0].message) == (
        f"djangorestframework {rest_framework.VERSION} is not supported by vellorin_core "
        "(supported: djangorestframework 2.0 to 2.9); acceleration is switched off and "
        "DRF's own code runs.")


def test_unsupported_version_renders_and_parses_with_drf(unsupported, monkeypatch):
    from vellorin_core import parsers, renderers

    def unreachable(*args, **kwargs):
        raise AssertionError("native JSON code ran")

    monkeypatch.setattr(renderers, "to_json", unreachable)
    monkeypatch.setattr(parsers, "from_json", unreachable)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", _versions.UnsupportedVersionWarning)
        data = {"a": [1, 2.5, "\u2028"], "b": None}
        assert JSONRenderer().render(data) == drf_renderers.JSONRenderer().render(data)
        body = b'{"a": [1, 2]}'
        assert (JSONParser().parse(io.BytesIO(body))
                == drf_parsers.JSONParser().parse(io.BytesIO(body)))
