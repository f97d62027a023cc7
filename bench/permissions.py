#!/usr/bin/python3
"""`permissions` against `wmctrl -l` on the same virtual desktop. Target: permissions costs no more than
wmctrl -l. Run it through bench/run-permissions (which builds and starts the desktop)."""
import os
import sys

from timing import compare

zelk = os.environ["ZELK_SCREEN"]
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
medians = compare([("zelk-screen permissions", [zelk, "permissions"]), ("wmctrl -l", ["wmctrl", "-l"])], runs)
ratio = medians["zelk-screen permissions"] / medians["wmctrl -l"]
print(f"permissions / wmctrl -l = {ratio:.2f} (target <= 1.00)")
