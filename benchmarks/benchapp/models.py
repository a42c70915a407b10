"""Models of the output benchmark: an order with fields of the common types, a
customer behind a foreign key and labels in a many-to-many relation."""

import uuid

from django.db import models


class Customer(models.Model):
    name = models.CharField(max_length=100)
    email = models.EmailField()

    class Meta:
        app_label = "benchapp"


class Label(models.Model):
    name = models.SlugField()
    color = models.CharField(max_length=7)

    class Meta:
        app_label = "benchapp"


class Order(models.Model):
    STATES = [("new", "New"), ("paid", "Paid"), ("sent", "Sent")]

    reference = models.CharField(max_length=32)
    title = models.CharField(max_length=100)
    note = models.TextField()
    customer = models.ForeignKey(Customer, on_delete=models.CASCADE)
    quantity = models.IntegerField()
    weight = models.FloatField()
    total = models.DecimalField(max_digits=10, decimal_places=2)
    paid = models.BooleanField()
    due = models.DateField()
    created = models.DateTimeField()
    token = models.UUIDField(default=uuid.uuid4)
    state = models.CharField(max_length=4, choices=STATES)
    labels = models.ManyToManyField(Label)

    class Meta:
        app_label = "benchapp"
        ordering = ["id"]


class Voucher(models.Model):
    """A voucher of the single-payload benchmark: a foreign key and a unique
    code, each validated with a query."""

    code = models.CharField(max_length=20, unique=True)
    customer = models.ForeignKey(Customer, on_delete=models.CASCADE)
    amount = models.DecimalField(max_digits=8, decimal_places=2)
    expires = models.DateField()

    class Meta:
        app_label = "benchapp"
