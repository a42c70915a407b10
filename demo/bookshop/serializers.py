"""Plain DRF serializers: nothing here knows about vellorin_core."""

from rest_framework import serializers

from .models import Author, AuthorProfile, Book, Publisher, Review, Tag


class PublisherSerializer(serializers.ModelSerializer):
    class Meta:
        model = Publisher
        fields = ["id", "name", "country", "founded", "website"]


class TagSerializer(serializers.ModelSerializer):
    class Meta:
        model = Tag
        fields = ["id", "slug", "label"]


class ProfileSerializer(serializers.ModelSerializer):
    class Meta:
        model = AuthorProfile
        fields = ["bio", "followers", "avatar_id"]


class AuthorSerializer(serializers.ModelSerializer):
    profile = ProfileSerializer(read_only=True)
    book_count = serializers.SerializerMethodField()

    class Meta:
        model = Author
        fields = ["id", "name", "email", "born", "active", "profile", "book_count"]

    def get_book_count(self, author):
        return len(author.books.all())


class BookListSerializer(serializers.ModelSerializer):
    """The list endpoint: flat fields, keys of related objects, one dotted source."""

    publisher_name = serializers.CharField(source="publisher.name", read_only=True)

    class Meta:
        model = Book
        fields = ["id", "title", "isbn", "publisher", "publisher_name", "authors", "tags",
                  "pages", "price", "rating", "in_stock", "published", "created", "updated",
                  "sku", "format"]


class ReviewSerializer(serializers.ModelSerializer):
    class Meta:
        model = Review
        fields = ["id", "reviewer", "stars", "text", "created", "verified"]


class BookDetailSerializer(serializers.ModelSerializer):
    """The detail endpoint: nested publisher, authors with profiles, tags, reviews."""

    publisher = PublisherSerializer(read_only=True)
    authors = AuthorSerializer(many=True, read_only=True)
    tags = TagSerializer(many=True, read_only=True)
    reviews = ReviewSerializer(many=True, read_only=True)
    format_label = serializers.CharField(source="get_format_display", read_only=True)

    class Meta:
        model = Book
        fields = ["id", "title", "isbn", "publisher", "authors", "tags", "pages", "price",
                  "rating", "in_stock", "published", "created", "updated", "sku", "format",
                  "format_label", "reviews"]
