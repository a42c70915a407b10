"""Views of the report's small project: generic views, a ViewSet whose
serializer depends on the action, and views that cannot give a serializer
without a request."""

from django.http import HttpResponse
from rest_framework import generics, viewsets
from rest_framework.views import APIView

from .models import Author, Book, Tag
from .report_serializers import AuthorS, BookS, BookWriteS, MineS, TagS


class BookList(generics.ListAPIView):
    serializer_class = BookS
    queryset = Book.objects.all()


class AuthorDetail(generics.RetrieveAPIView):
    serializer_class = AuthorS
    queryset = Author.objects.all()


class BookViewSet(viewsets.ModelViewSet):
    queryset = Book.objects.all()

    def get_serializer_class(self):
        return BookS if self.action in ("list", "retrieve") else BookWriteS


class Mine(generics.ListAPIView):
    """Only a request tells which serializer: reported, not measured."""

    queryset = Author.objects.all()

    def get_serializer_class(self):
        return AuthorS if self.request.user.is_staff else BookS


class MineDeclared(Mine):
    """As Mine, but the class it names is measured instead."""

    serializer_class = AuthorS


class MineByContext(generics.ListAPIView):
    """The class is known, but its fields need the request."""

    serializer_class = MineS
    queryset = Author.objects.all()


class Scoped(generics.ListAPIView):
    """The context needs the request: the serializer is built unbound."""

    serializer_class = TagS
    queryset = Tag.objects.all()

    def get_serializer_context(self):
        return {"user": self.request.user}


class Ping(APIView):
    """No serializer at all: not part of the report."""

    def get(self, request):
        return HttpResponse("pong")


def plain(request):
    return HttpResponse("plain Django")
