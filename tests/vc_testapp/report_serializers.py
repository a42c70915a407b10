"""Serializers of the report's small project: one custom output field that
three fields use, a custom input field, a validator of the project's own, and
two serializers that cannot be measured without a request or an argument."""

from rest_framework import serializers

from .models import Author, Book, Tag


class ShoutField(serializers.CharField):
    """A custom field: its own to_representation keeps it in Python."""

    def to_representation(self, value):
        return str(value).upper()


class TagS(serializers.ModelSerializer):
    class Meta:
        model = Tag
        fields = ["id", "label"]


class AuthorS(serializers.ModelSerializer):
    loud = ShoutField(source="name", read_only=True)

    class Meta:
        model = Author
        fields = ["id", "name", "email", "loud"]


class BookS(serializers.ModelSerializer):
    """Output: 5 fields and the nested author's 4; input: title and pages."""

    author = AuthorS(read_only=True)
    shout = ShoutField(source="title", read_only=True)

    class Meta:
        model = Book
        fields = ["id", "title", "pages", "author", "shout"]


def no_digits(value):
    if any(c.isdigit() for c in value):
        raise serializers.ValidationError("no digits")


class LenientIntField(serializers.IntegerField):
    """A custom field: its own to_internal_value keeps it in Python."""

    def to_internal_value(self, data):
        return super().to_internal_value(str(data).strip())


class BookWriteS(serializers.ModelSerializer):
    """Input: a validator of the project's own on title, a custom field."""

    pages = LenientIntField()

    class Meta:
        model = Book
        fields = ["id", "title", "pages", "genre"]
        extra_kwargs = {"title": {"validators": [no_digits]}}


class MineS(serializers.ModelSerializer):
    """Its fields depend on who asks: they cannot be built without a request."""

    class Meta:
        model = Author
        fields = ["id", "name"]

    def get_fields(self):
        fields = super().get_fields()
        if not self.context["request"].user.is_staff:
            fields.pop("name")
        return fields


class NeedsArgS(serializers.Serializer):
    """Cannot be made without an argument of its own."""

    name = serializers.CharField()

    def __init__(self, owner, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.owner = owner
