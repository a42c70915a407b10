"""Settings for running the report command from the command line on the
report's small project (the test suite configures its own)."""

SECRET_KEY = "tests"
USE_TZ = True
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}}
INSTALLED_APPS = ["django.contrib.contenttypes", "django.contrib.auth", "rest_framework",
                  "vc_testapp", "vellorin_core"]
ROOT_URLCONF = "vc_testapp.report_urls"
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
