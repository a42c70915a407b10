"""Django system checks of the `VELLORIN_CORE` setting (`manage.py check`):
a dict whose only key is "ENABLE", a bool. Start-up never raises on a bad
setting; these checks report it."""

import difflib
from collections.abc import Mapping

from django.conf import settings
from django.core import checks

KNOWN = {"ENABLE": "True to accelerate every DRF serializer of the project"}


def options():
    """The setting as the app reads it at start-up: a mapping, or {} when it
    is absent, None or of another type (which the checks report)."""
    value = getattr(settings, "VELLORIN_CORE", None)
    return value if isinstance(value, Mapping) else {}


def enable_requested():
    return options().get("ENABLE") is True


# Tagged so that `manage.py check --tag vellorin_core` runs it alone; like
# every check, it runs with no tag given too.
@checks.register("vellorin_core")
def check_setting(app_configs=None, **kwargs):
    value = getattr(settings, "VELLORIN_CORE", None)
    if value is None:
        return []
    if not isinstance(value, Mapping):
        return [checks.Error(
            f"The VELLORIN_CORE setting must be a dict, not {type(value).__name__}.",
            hint='For example VELLORIN_CORE = {"ENABLE": True}.',
            id="vellorin_core.E001",
        )]
    errors = []
    for key in value:
        if key in KNOWN:
            continue
        close = difflib.get_close_matches(str(key), list(KNOWN), n=1)
        hint = f"Did you mean {close[0]!r}? " if close else ""
        hint += "Known keys: " + ", ".join(f"{k!r} ({why})" for k, why in KNOWN.items()) + "."
        errors.append(checks.Error(
            f"Unknown key {key!r} in the VELLORIN_CORE setting.",
            hint=hint,
            id="vellorin_core.E002",
        ))
    if "ENABLE" in value and not isinstance(value["ENABLE"], bool):
        errors.append(checks.Error(
            f"VELLORIN_CORE['ENABLE'] must be True or False, not {value['ENABLE']!r}.",
            hint="Without ENABLE (or with False) the app only configures the module.",
            id="vellorin_core.E003",
        ))
    return errors
