"""Django app: adding "vellorin_core" to INSTALLED_APPS configures the native
module at start-up, and with the setting `VELLORIN_CORE = {"ENABLE": True}`
accelerates every DRF serializer of the project."""

from django.apps import AppConfig
from django.conf import settings


class VellorinCoreConfig(AppConfig):
    name = "vellorin_core"
    verbose_name = "vellorin_core"

    def ready(self):
        from . import _versions
        from ._setup import setup

        if not _versions.active():
            return
        setup()
        options = getattr(settings, "VELLORIN_CORE", None) or {}
        if options.get("ENABLE"):
            from .serializers import enable

            enable()
