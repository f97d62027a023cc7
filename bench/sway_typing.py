#!/usr/bin/python3
"""`type --cps 2000` of 1,500 characters drawn from 360 symbols (more than there are free keys, so keys are bound
anew as the text goes) into the project's test application on sway: seconds taken against the 2 s target, and
characters lost, read back from the application. A GTK application on Wayland takes one event from its queue per
turn of its main loop, so at this speed it may still be reading keys when the command ends: the time until the
whole text is in the application is measured too. Run it through bench/run sway_typing [runs]."""
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from common import App  # noqa: E402

zelk = os.environ["ZELK_SCREEN"]
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
SYMBOLS = [chr(c) for c in range(0x100, 0x100 + 360)]

print(f"load: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
for run in range(runs):
    text = "".join(random.Random(run).choice(SYMBOLS) for _ in range(1500))
    app = App.testapp()
    try:
        app.ask("focus textview", "focused")
        start = time.perf_counter()
        subprocess.run([zelk, "type", "--pid", str(app.pid), "--text", text, "--cps", "2000"], check=True,
                       stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        typed = app.ask("text textview", "text")["text"]
        while typed != text and time.perf_counter() - start < elapsed + 10:
            typed = app.ask("text textview", "text")["text"]
        complete = time.perf_counter() - start
    finally:
        app.stop()
    lost = sum(1 for a, b in zip(text, typed) if a != b) + abs(len(text) - len(typed))
    print(f"run {run}: {elapsed:.2f} s for {len(text)} characters (target under 2 s), all in the application after "
          f"{complete:.2f} s, {lost} differing")
