#!/usr/bin/python3
"""`windows` against `wmctrl -lG` and `xdotool search --name .` on one virtual desktop holding 20 windows.
Target: a windows run costs at most 0.6 x a wmctrl -lG run, although it also reports displays and
applications. Run it through bench/run windows [runs] (which builds and starts the desktop)."""
import json
import os
import subprocess
import sys
import time

from timing import compare, load

zelk = os.environ["ZELK_SCREEN"]
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 50
count = 20


def window_count():
    listed = subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout
    return len(listed.splitlines())


terminals = [subprocess.Popen(["xterm", "-title", f"bench {i}", "-geometry", f"60x10+{20 * i}+{15 * i}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i in range(count)]
try:
    deadline = time.monotonic() + 120
    while window_count() < count:
        if time.monotonic() > deadline:
            raise SystemExit(f"only {window_count()} of {count} windows appeared")
        time.sleep(0.1)
    listed = json.loads(subprocess.run([zelk, "windows"], capture_output=True, text=True, check=True).stdout)
    print(f"{len(listed['windows'])} windows, {len(listed['apps'])} applications, {len(listed['displays'])} display(s)")
    print(load())
    medians = compare([("zelk-screen windows", [zelk, "windows"]),
                       ("wmctrl -lG", ["wmctrl", "-lG"]),
                       ("xdotool search --name .", ["xdotool", "search", "--name", "."])], runs)
    base = medians["zelk-screen windows"]
    print(f"windows / wmctrl -lG = {base / medians['wmctrl -lG']:.2f} (target <= 0.60)")
    print(f"windows / xdotool search --name . = {base / medians['xdotool search --name .']:.2f}")
    print(load())
finally:
    for terminal in terminals:
        terminal.terminate()
    for terminal in terminals:
        terminal.wait()
