#!/usr/bin/python3
"""`record` of a headless sway output: the CPU it takes while the output is idle against while a full-screen
window repaints every frame, 10 s each at 60 fps (target: idle ≤ 0.05 × busy). The CPU is counted while the
recording runs, from one second after its first frame to the stop (start-up and finishing cost the same either
way), and for the whole process as well. Prints frames appended and the pictures the capture saw change. Run it
through bench/run sway_record [seconds]; it starts a sway desktop of its own when it was given none
(scripts/desktop run --sway)."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from busy_window import ANIMATOR, cpu_seconds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
zelk = os.environ["ZELK_SCREEN"]
seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
FPS = 60
READY_BOUND = 30  # seconds for the busy window to come up


def record(movie):
    """Records from the first frame for `seconds`, then stops with SIGINT: the CPU per second while it ran and
    for the whole process, and its summary."""
    process = subprocess.Popen([zelk, "record", "--output", movie, "--fps", str(FPS)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    for line in process.stdout:
        lines.append(line)
        if '"started"' in line:
            break
    else:
        sys.exit("record ended before its first frame: " + "".join(lines) + process.stderr.read())
    time.sleep(1)
    before, since = cpu_seconds(process.pid), time.monotonic()
    time.sleep(seconds)
    running = (cpu_seconds(process.pid) - before) / (time.monotonic() - since)
    process.send_signal(signal.SIGINT)
    lines += process.stdout.readlines()
    _, _, usage = os.wait4(process.pid, 0)
    summary = [json.loads(line) for line in lines if '"stopped"' in line][-1]
    recorded = summary.get("seconds") or seconds
    statuses = dict(entry.split(":") for entry in summary["statuses"])
    return {"frames": summary["frames"], "seconds": recorded, "running": running,
            "whole": (usage.ru_utime + usage.ru_stime) / recorded, "changed": int(statuses.get("0", 0)),
            "unchanged": int(statuses.get("1", 0)), "status": summary["status"]}


def busy_window():
    """The animator, returned once it drew its first picture."""
    app = subprocess.Popen(["/usr/bin/python3", "-P", "-c", ANIMATOR], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, env={**os.environ, "GDK_BACKEND": "wayland"})
    deadline = time.monotonic() + READY_BOUND
    for line in app.stdout:
        if line.strip() == "ready":
            return app
        if time.monotonic() > deadline:
            break
    app.kill()
    sys.exit("the busy window did not come up")


def show(label, result):
    print(f"{label}: {result['frames']} frames appended in {result['seconds']:.1f} s, the capture saw "
          f"{result['changed']} changed and {result['unchanged']} unchanged pictures; CPU s per s "
          f"{result['running']:.4f} while recording, {result['whole']:.4f} for the whole process; "
          f"status {result['status']}")


if not (os.environ.get("WAYLAND_DISPLAY") and os.environ.get("SWAYSOCK")):
    desktop = os.path.join(ROOT, "scripts", "desktop")
    os.execv(desktop, [desktop, "run", "--sway", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])

with tempfile.TemporaryDirectory() as folder:
    idle = record(os.path.join(folder, "idle.mov"))
    show("idle output", idle)
    app = busy_window()
    try:
        busy = record(os.path.join(folder, "busy.mov"))
    finally:
        app.kill()
        app.wait()
    show("window repainting every frame", busy)
    print(f"CPU while recording, idle / busy: {idle['running'] / busy['running']:.4f} (target ≤ 0.05); "
          f"whole processes: {idle['whole'] / busy['whole']:.4f}")
