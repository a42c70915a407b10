"""The demo's Django settings, for `run_demo.py` and for gunicorn.

Environment:
- VELLORIN_DEMO_DB: the SQLite file (required).
- VELLORIN_DEMO_ACCELERATE=1: every DRF serializer accelerated at start-up
  (`VELLORIN_CORE = {"ENABLE": True}`), with vellorin_core's JSON renderer and
  parser; otherwise plain DRF. (`run_demo.py` starts plain and switches modes
  itself in process.)
- VELLORIN_DEMO_SERVER_TIMING=1: requests with `X-Demo-Timing: 1` get their
  time split by part in a `Server-Timing` header.
"""

import os

ACCELERATE = os.environ.get("VELLORIN_DEMO_ACCELERATE") == "1"

DEBUG = False
USE_TZ = True
TIME_ZONE = "Europe/Berlin"
SECRET_KEY = "demo"
ALLOWED_HOSTS = ["testserver", "127.0.0.1", "localhost"]
ROOT_URLCONF = "bookshop.urls"
DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": os.environ["VELLORIN_DEMO_DB"],
        # One connection per worker, kept between requests, and SQLite's
        # write-ahead log without a sync on every commit, as a deployed site
        # on SQLite would have them.
        "CONN_MAX_AGE": None,
        "OPTIONS": {"init_command": "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"},
    }
}
INSTALLED_APPS = ["django.contrib.contenttypes", "django.contrib.auth", "rest_framework",
                  "bookshop", "vellorin_core"]
MIDDLEWARE = ["django.middleware.common.CommonMiddleware"]
if os.environ.get("VELLORIN_DEMO_SERVER_TIMING") == "1":
    # Requests that ask for it are timed by part (bookshop/timing.py).
    MIDDLEWARE.insert(0, "bookshop.timing.ServerTiming")
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

if ACCELERATE:
    RENDERERS = ["vellorin_core.renderers.JSONRenderer"]
    PARSERS = ["vellorin_core.parsers.JSONParser"]
else:
    RENDERERS = ["rest_framework.renderers.JSONRenderer"]
    PARSERS = ["rest_framework.parsers.JSONParser"]

REST_FRAMEWORK = {
    "DEFAULT_RENDERER_CLASSES": RENDERERS,
    "DEFAULT_PARSER_CLASSES": PARSERS,
    "DEFAULT_AUTHENTICATION_CLASSES": [],
    "DEFAULT_PERMISSION_CLASSES": [],
    "UNAUTHENTICATED_USER": None,
}

VELLORIN_CORE = {"ENABLE": ACCELERATE}
