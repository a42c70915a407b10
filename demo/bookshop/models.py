"""A small bookshop: publishers, authors with a one-to-one profile, tags, books
(foreign key, two many-to-many relations) and reviews (reverse foreign key; one
review per reader and book)."""

import uuid

from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models


class Publisher(models.Model):
    name = models.CharField(max_length=100)
    country = models.CharField(max_length=2)
    founded = models.DateField()
    website = models.URLField()

    class Meta:
        app_label = "bookshop"


class Author(models.Model):
    name = models.CharField(max_length=100)
    email = models.EmailField()
    born = models.DateField(null=True)
    active = models.BooleanField(default=True)

    class Meta:
        app_label = "bookshop"
        ordering = ["id"]


class AuthorProfile(models.Model):
    author = models.OneToOneField(Author, related_name="profile", on_delete=models.CASCADE)
    bio = models.TextField()
    followers = models.IntegerField()
    avatar_id = models.UUIDField(default=uuid.uuid4)

    class Meta:
        app_label = "bookshop"


class Tag(models.Model):
    slug = models.SlugField(unique=True)
    label = models.CharField(max_length=50)

    class Meta:
        app_label = "bookshop"
        ordering = ["id"]


class Book(models.Model):
    FORMATS = [("hc", "Hardcover"), ("pb", "Paperback"), ("eb", "E-book"), ("ab", "Audiobook")]

    title = models.CharField(max_length=200)
    isbn = models.CharField(max_length=17)
    publisher = models.ForeignKey(Publisher, related_name="books", on_delete=models.PROTECT)
    authors = models.ManyToManyField(Author, related_name="books")
    tags = models.ManyToManyField(Tag, related_name="books", blank=True)
    pages = models.IntegerField()
    price = models.DecimalField(max_digits=8, decimal_places=2)
    rating = models.FloatField(null=True)
    in_stock = models.BooleanField()
    published = models.DateField()
    created = models.DateTimeField()
    updated = models.DateTimeField(null=True)
    sku = models.UUIDField(default=uuid.uuid4)
    format = models.CharField(max_length=2, choices=FORMATS)

    class Meta:
        app_label = "bookshop"
        ordering = ["id"]


class Review(models.Model):
    book = models.ForeignKey(Book, related_name="reviews", on_delete=models.CASCADE)
    reviewer = models.CharField(max_length=100)
    stars = models.IntegerField(validators=[MinValueValidator(1), MaxValueValidator(5)])
    text = models.TextField()
    created = models.DateTimeField()
    verified = models.BooleanField()

    class Meta:
        app_label = "bookshop"
        ordering = ["id"]
        constraints = [models.UniqueConstraint(fields=["book", "reviewer"],
                                               name="one_review_per_reader")]
