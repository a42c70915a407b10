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


class ReviewWriteSerializer(serializers.ModelSerializer):
    """Creating and updating a review: a key of a book, one review per reader and
    book (the model's unique constraint), field validators from the model and
    from `extra_kwargs`, and a check across fields."""

    class Meta:
        model = Review
        fields = ["id", "book", "reviewer", "stars", "text", "created", "verified"]
        extra_kwargs = {
            "reviewer": {"min_length": 2},
            "text": {"min_length": 3, "max_length": 2000},
        }

    def validate(self, attrs):
        stars = attrs.get("stars", getattr(self.instance, "stars", None))
        text = attrs.get("text", getattr(self.instance, "text", ""))
        if stars == 1 and len(text) < 20:
            raise serializers.ValidationError(
                {"text": "A one-star review needs at least 20 characters of reasons."})
        return attrs


class BookWriteSerializer(serializers.ModelSerializer):
    """Replacing a book: a foreign key, two many-to-many relations (tags by
    slug), a pattern, bounds and choices."""

    isbn = serializers.RegexField(r"^97[89]-\d-\d{4}-\d{4}-\d$", max_length=17)
    tags = serializers.SlugRelatedField(slug_field="slug", many=True, queryset=Tag.objects.all())

    class Meta:
        model = Book
        fields = ["id", "title", "isbn", "publisher", "authors", "tags", "pages", "price",
                  "rating", "in_stock", "published", "updated", "format"]
        extra_kwargs = {
            "pages": {"min_value": 1, "max_value": 5000},
            "price": {"min_value": 0},
            "rating": {"min_value": 1, "max_value": 5},
            "authors": {"allow_empty": False},
        }
