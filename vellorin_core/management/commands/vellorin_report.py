"""`manage.py vellorin_report`: which of the project's serializers run
natively, field by field, and what keeps the rest in Python."""

import json
import math

from django.core.management.base import BaseCommand, CommandError


class Command(BaseCommand):
    help = (
        "Reports how many fields of the project's serializers run natively with "
        "vellorin_core, on output (.data) and input (is_valid()), and the reasons that "
        "keep the others in Python, the reasons that hold back the most fields first. "
        "Serializers are found through the URLconf's views and in the modules named "
        "with --module."
    )

    # Django's system checks would stop at the first URLconf include that
    # cannot be imported; the report lists such an include and goes on.
    requires_system_checks = []

    def add_arguments(self, parser):
        parser.add_argument(
            "--module", action="append", default=[], metavar="MODULE",
            help="also report every serializer class defined in this module "
                 "(dotted name; may be repeated)")
        parser.add_argument(
            "--urlconf", default=None, metavar="MODULE",
            help="walk this URLconf instead of ROOT_URLCONF")
        parser.add_argument(
            "--no-urls", action="store_true",
            help="do not walk the URLconf: only the serializers of --module")
        parser.add_argument(
            "--format", choices=["text", "json"], default="text",
            help="text (a table, the default) or json, for tools")
        parser.add_argument(
            "--fail-under", default=None, metavar="PERCENT",
            help="exit with an error when the share of native fields (both sides "
                 "together) is below PERCENT, a number from 0 to 100")

    def handle(self, *args, **options):
        from vellorin_core import _report, _versions

        threshold = _threshold(options["fail_under"])
        if not _versions.active():
            raise CommandError(
                f"vellorin_core is not active here: {_versions.unsupported_reason()}")
        if options["no_urls"] and not options["module"]:
            raise CommandError("--no-urls leaves nothing to report: name a --module")
        urlconf = False if options["no_urls"] else (options["urlconf"] or True)
        for name in options["module"]:
            _check_module(name)
        report = _report.build_report(urlconf=urlconf, modules=options["module"])
        if options["format"] == "json":
            self.stdout.write(json.dumps(report.as_dict(), indent=2))
        else:
            self.stdout.write(_report.format_text(report), ending="")
        if threshold is not None:
            percent = report.percent()
            if percent is None:
                raise CommandError(f"--fail-under {threshold:g}: no serializer field was measured")
            if percent < threshold:
                raise CommandError(f"native coverage {percent:.1f}% is below --fail-under "
                                   f"{threshold:g}%")


def _threshold(text):
    if text is None:
        return None
    try:
        value = float(text)
    except ValueError:
        raise CommandError(f"--fail-under takes a percentage from 0 to 100, not {text!r}")
    if not math.isfinite(value) or not 0 <= value <= 100:
        raise CommandError(f"--fail-under takes a percentage from 0 to 100, not {text!r}")
    return value


def _check_module(name):
    import importlib

    try:
        importlib.import_module(name)
    except Exception as exc:
        raise CommandError(f"--module {name}: cannot import it: {type(exc).__name__}: {exc}")
