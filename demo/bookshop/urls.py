from django.urls import path

from . import views

urlpatterns = [
    path("api/books/", views.BookList.as_view()),
    path("api/books/<int:pk>/", views.BookDetail.as_view()),
    path("api/authors/", views.AuthorList.as_view()),
    path("api/reviews/", views.ReviewList.as_view()),
    path("api/reviews/<int:pk>/", views.ReviewDetail.as_view()),
]
