"""URLconf of the report's small project: a nested include, a router, a plain
Django view and an include that cannot be imported."""

from django.urls import include, path
from django.urls.resolvers import RoutePattern, URLResolver
from rest_framework.routers import SimpleRouter

from . import report_views as views

router = SimpleRouter()
router.register("shelf", views.BookViewSet, basename="shelf")

inner = [
    path("authors/<int:pk>/", views.AuthorDetail.as_view()),
    path("mine/", views.Mine.as_view()),
    path("mine-declared/", views.MineDeclared.as_view()),
    path("mine-by-context/", views.MineByContext.as_view()),
    path("tags/", views.Scoped.as_view()),
]

urlpatterns = [
    path("books/", views.BookList.as_view()),
    path("api/", include(inner)),
    path("api/", include(router.urls)),
    path("ping/", views.Ping.as_view()),
    path("plain/", views.plain),
    # Imported only when its patterns are read.
    URLResolver(RoutePattern("broken/"), "vc_testapp.no_such_urls"),
]
