from django.db.models import Prefetch
from rest_framework import generics
from rest_framework.pagination import LimitOffsetPagination

from .models import Author, Book, Review
from .serializers import (AuthorSerializer, BookDetailSerializer, BookListSerializer,
                          ReviewSerializer)


class Pages(LimitOffsetPagination):
    default_limit = 100
    max_limit = 5000


class BookList(generics.ListAPIView):
    serializer_class = BookListSerializer
    pagination_class = Pages
    queryset = Book.objects.select_related("publisher").prefetch_related("authors", "tags")


class BookDetail(generics.RetrieveAPIView):
    serializer_class = BookDetailSerializer
    queryset = Book.objects.select_related("publisher").prefetch_related(
        Prefetch("authors", queryset=Author.objects.select_related("profile")
                 .prefetch_related("books")),
        "tags", "reviews")


class AuthorList(generics.ListAPIView):
    serializer_class = AuthorSerializer
    pagination_class = Pages
    queryset = Author.objects.select_related("profile").prefetch_related("books")


class ReviewList(generics.ListAPIView):
    serializer_class = ReviewSerializer
    pagination_class = Pages
    queryset = Review.objects.all()
