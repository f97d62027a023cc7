#!/usr/bin/python3
"""The X11 capture alone, through the capture probe: a full-screen window that changes every frame, read at
60 fps for 20 s, then the same display standing still. Prints the complete pictures against the frames due
(target >= 98 %) and the probe's CPU seconds per recorded second, busy and idle (nothing changed: nothing is
read). Run it at 1080p: ZELK_DESKTOP_GEOMETRY=1920x1080x24 bench/run capture [seconds]."""
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from common import App, zelk  # noqa: E402

PROBE = os.path.join(os.path.dirname(os.environ["ZELK_SCREEN"]), "zelk-capture-probe")
seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
fps = 60


def record(display_id):
    """Runs the probe for `seconds`; answers its samples and CPU seconds."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    probe = subprocess.Popen([PROBE, "--display", str(display_id), "--fps", str(fps)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    time.sleep(seconds)
    out, _ = probe.communicate("stop\n", timeout=60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    samples = [line for line in map(json.loads, out.splitlines()) if "status" in line]
    return samples, cpu


def report(label, samples, cpu):
    complete = sum(1 for s in samples if s["status"] == 0)
    print(f"{label}: {len(samples)} samples, {complete} pictures of {int(seconds * fps)} due "
          f"({complete / (seconds * fps) * 100:.1f} %), CPU {cpu / seconds:.3f} s per second")


display = zelk("windows").value["displays"][0]
print(f"display {display['width']:.0f} x {display['height']:.0f}, {fps} fps, {seconds:.0f} s")
app = App.testapp("--fill", "3060a0", "--flicker", "--fullscreen", "--no-menu")
try:
    app.process.stdin.write("ticks\n")
    app.process.stdin.flush()
    first = app.wait_event(lambda e: e.get("request") == "ticks")["ticks"]
    busy, busy_cpu = record(display["id"])
    app.process.stdin.write("ticks\n")
    app.process.stdin.flush()
    drawn = app.wait_event(lambda e: e.get("request") == "ticks")["ticks"] - first
    print(f"the window drew {drawn / seconds:.1f} pictures per second (at most {drawn} could be new)")
    report("changing every frame", busy, busy_cpu)
finally:
    app.stop()
idle, idle_cpu = record(display["id"])
report("standing still", idle, idle_cpu)
print(f"idle CPU / busy CPU = {idle_cpu / busy_cpu:.3f}")
