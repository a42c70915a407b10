from django.db.models import Prefetch
from rest_framework import generics
from rest_framework.pagination import LimitOffsetPagination

from .models import Author, Book, Review
from .serializers import (AuthorSerializer, BookDetailSerializer, BookListSerializer,
                          BookWriteSerializer, ReviewSerializer, ReviewWriteSerializer)


class Pages(LimitOffsetPagination):
    default_limit = 100
    max_limit = 5000


class BookList(generics.ListAPIView):
    serializer_class = BookListSerializer
    pagination_class = Pages
    queryset = Book.objects.select_related("publisher").prefetch_related("authors", "tags")


class BookDetail(generics.RetrieveUpdateAPIView):
    """GET: the nested detail. PUT and PATCH: BookWriteSerializer, on a book
    fetched without the detail's prefetches (the response is the write
    serializer's, which does not show them)."""

    serializer_class = BookDetailSerializer
    queryset = Book.objects.select_related("publisher").prefetch_related(
        Prefetch("authors", queryset=Author.objects.select_related("profile")
                 .prefetch_related("books")),
        "tags", "reviews")

    def get_queryset(self):
        if self.request.method in ("PUT", "PATCH"):
            return Book.objects.all()
        return super().get_queryset()

    def get_serializer_class(self):
        if self.request.method in ("PUT", "PATCH"):
            return BookWriteSerializer
        return BookDetailSerializer


class AuthorList(generics.ListAPIView):
    serializer_class = AuthorSerializer
    pagination_class = Pages
    queryset = Author.objects.select_related("profile").prefetch_related("books")


class ReviewList(generics.ListCreateAPIView):
    """GET: a page of reviews. POST: a new review (ReviewWriteSerializer)."""

    serializer_class = ReviewSerializer
    pagination_class = Pages
    queryset = Review.objects.all()

    def get_serializer_class(self):
        if self.request.method == "POST":
            return ReviewWriteSerializer
        return ReviewSerializer


class ReviewDetail(generics.RetrieveUpdateAPIView):
    serializer_class = ReviewWriteSerializer
    queryset = Review.objects.all()
