"""Models for the serializer tests: every common field type, a forward foreign
key (nullable and not), a one-to-one with its reverse side, many-to-many
relations and a reverse foreign key; models with a unique field, a
`unique_together` and a `UniqueConstraint` for the uniqueness validators."""

import uuid

from django.db import models


class Author(models.Model):
    name = models.CharField(max_length=100)
    email = models.EmailField(blank=True)
    born = models.DateField(null=True)

    class Meta:
        app_label = "vc_testapp"

    def initials(self):
        return "".join(part[:1] for part in self.name.split())

    @property
    def shout(self):
        return self.name.upper()


class Profile(models.Model):
    author = models.OneToOneField(Author, related_name="profile", on_delete=models.CASCADE)
    bio = models.TextField(blank=True)
    uid = models.UUIDField(default=uuid.uuid4)

    class Meta:
        app_label = "vc_testapp"


class Tag(models.Model):
    label = models.SlugField()

    class Meta:
        app_label = "vc_testapp"


class Book(models.Model):
    GENRES = [("sf", "Science fiction"), ("crime", "Crime"), ("poetry", "Poetry")]

    title = models.CharField(max_length=200)
    author = models.ForeignKey(Author, related_name="books", on_delete=models.CASCADE)
    editor = models.ForeignKey(Author, null=True, blank=True, related_name="edited",
                               on_delete=models.SET_NULL)
    tags = models.ManyToManyField(Tag, related_name="books", blank=True)
    price = models.DecimalField(max_digits=8, decimal_places=2, null=True)
    rating = models.FloatField(null=True)
    pages = models.IntegerField(default=0)
    copies = models.BigIntegerField(default=0)
    in_print = models.BooleanField(default=True)
    published = models.DateField(null=True)
    created = models.DateTimeField()
    starts = models.TimeField(null=True)
    code = models.UUIDField(default=uuid.uuid4)
    genre = models.CharField(max_length=10, choices=GENRES, default="sf")
    extra = models.JSONField(default=dict)

    class Meta:
        app_label = "vc_testapp"
        ordering = ["id"]


class Member(models.Model):
    handle = models.SlugField(unique=True)
    team = models.CharField(max_length=20)
    number = models.IntegerField()

    class Meta:
        app_label = "vc_testapp"
        ordering = ["id"]
        unique_together = [("team", "number")]


class Seat(models.Model):
    room = models.CharField(max_length=20)
    row = models.IntegerField()
    holder = models.ForeignKey(Member, null=True, blank=True, related_name="seats",
                               on_delete=models.SET_NULL)

    class Meta:
        app_label = "vc_testapp"
        ordering = ["id"]
        constraints = [models.UniqueConstraint(fields=["room", "row"], name="vc_seat_room_row")]
