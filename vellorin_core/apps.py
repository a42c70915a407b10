"""Django app: adding "vellorin_core" to INSTALLED_APPS configures the native
module at start-up, and with the setting `VELLORIN_CORE = {"ENABLE": True}`
accelerates every DRF serializer of the project. A malformed setting is
reported by the system checks (`checks.py`) and enables nothing."""

from django.apps import AppConfig

from . import checks


class VellorinCoreConfig(AppConfig):
    name = "vellorin_core"
    verbose_name = "vellorin_core"

    def ready(self):
        from . import _versions
        from ._setup import setup

        if not _versions.active():
            return
        setup()
        if checks.enable_requested():
            from .serializers import enable

            enable()
