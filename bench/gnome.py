#!/usr/bin/python3
"""On a headless GNOME Shell with the build's Shell extension: `windows` against a `gdbus call` of the
extension's own list method with 10 windows open (target: windows costs at most 1.0 x the call); typing 200
mixed characters (ASCII, accented Latin, Greek, CJK, emoji) into the test application's entry, with the count
that arrived as sent; and recording the monitor at 30 fps while a full-screen window repaints every frame, then
while it is idle: frames appended against frames due (target: at least 99 %) and the CPU of each (target: idle at
most 0.05 x busy). Run it through bench/run gnome [runs]."""
import difflib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from common import ON_GNOME, PYTHON, App, as_desktop_user, gnome_windows, wait_until  # noqa: E402
from busy_window import ANIMATOR, cpu_seconds  # noqa: E402
from test_input import MIXED  # noqa: E402
from timing import compare, load  # noqa: E402

if not ON_GNOME:
    raise SystemExit("this benchmark needs a GNOME desktop: run it through bench/run gnome")
zelk = os.environ["ZELK_SCREEN"]
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 50
count = 10
TEXT = (MIXED * 3)[:200]
FPS = 30
SECONDS = 10


def typed(app):
    app.ask("focus entry", "focused")
    argv, env = as_desktop_user([zelk, "key", "--pid", str(app.pid), "--key", "delete"])
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    argv, env = as_desktop_user([zelk, "type", "--pid", str(app.pid), "--text", TEXT, "--cps", "1000"])
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    text = app.ask("text entry", "text")["text"]
    matcher = difflib.SequenceMatcher(None, TEXT, text, autojunk=False)
    kept = sum(block.size for block in matcher.get_matching_blocks())
    return elapsed, kept, len(text) - kept


def record(folder, name):
    """Records the monitor for SECONDS from one second after its first frame: frames appended, frames due, and
    the CPU per second while it ran."""
    argv, env = as_desktop_user([zelk, "record", "--output", os.path.join(folder, name), "--fps", str(FPS)])
    process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    lines = []
    for line in process.stdout:
        lines.append(line)
        if '"started"' in line:
            break
    else:
        raise SystemExit("record ended before its first frame: " + "".join(lines) + process.stderr.read())
    time.sleep(1)
    before, since = cpu_seconds(process.pid), time.monotonic()
    time.sleep(SECONDS)
    ran = time.monotonic() - since
    cpu = (cpu_seconds(process.pid) - before) / ran
    process.send_signal(signal.SIGINT)
    lines += process.stdout.readlines()
    process.wait()
    summary = [json.loads(line) for line in lines if '"stopped"' in line][-1]
    return summary["frames"], summary["seconds"] * FPS, cpu


windows = []
try:
    for i in range(count):
        windows.append(App.testapp("--fill", f"{i * 20:02x}4080", "--title", f"bench {i}", "--no-menu",
                                   "--width", 300, "--height", 200))
    wait_until(lambda: len([w for w in gnome_windows() if w["title"].startswith("bench ")]) >= count, timeout=120,
               what=f"{count} windows")
    print(load())
    zelk_argv, env = as_desktop_user([zelk, "windows"])
    gdbus_argv, _ = as_desktop_user(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                                     "/org/zelk/Screen/Shell", "--method", "org.zelk.Screen.Shell1.ListWindows"])
    medians = compare([("zelk-screen windows", zelk_argv), ("gdbus call ListWindows", gdbus_argv)], runs, env=env)
    ratio = medians["zelk-screen windows"] / medians["gdbus call ListWindows"]
    print(f"windows / gdbus call ListWindows = {ratio:.2f} (target <= 1.00)")
finally:
    for window in windows:
        window.stop()

app = App.testapp()
try:
    elapsed, kept, extra = typed(app)
finally:
    app.stop()
print(f"type of {len(TEXT)} mixed characters into an entry: {kept} of {len(TEXT)} arrived as sent, "
      f"{len(TEXT) - kept} lost, {extra} extra, in {elapsed:.2f} s")

with tempfile.TemporaryDirectory() as folder:
    os.chmod(folder, 0o777)
    busy = subprocess.Popen([PYTHON, "-c", ANIMATOR], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, GDK_BACKEND="wayland"))
    try:
        if busy.stdout.readline().strip() != "ready":
            raise SystemExit("the busy window did not come up")
        frames, due, busy_cpu = record(folder, "busy.mov")
    finally:
        busy.terminate()
        busy.wait()
    print(f"busy monitor at {FPS} fps: {frames} frames of {due:.0f} due ({100 * frames / due:.1f} %, "
          f"target >= 99 %), {busy_cpu * 1000:.0f} ms of CPU a second")
    _, _, idle_cpu = record(folder, "idle.mov")
    print(f"idle monitor: {idle_cpu * 1000:.0f} ms of CPU a second; idle / busy = {idle_cpu / busy_cpu:.3f} "
          f"(target <= 0.05)")
print(load())
