#!/usr/bin/env python
"""Django's command line for the demo's bookshop, for instance
`python demo/manage.py vellorin_report`. The settings need an SQLite file
(VELLORIN_DEMO_DB); commands that do not touch the database, like the
report, run with a temporary one."""

import os
import sys
import tempfile

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "bookshop.settings")
    os.environ.setdefault("VELLORIN_DEMO_DB",
                          os.path.join(tempfile.gettempdir(), "vellorin-demo.sqlite3"))
    from django.core.management import execute_from_command_line

    execute_from_command_line(sys.argv)
