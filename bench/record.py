#!/usr/bin/python3
"""`record` against `ffmpeg -f x11grab` on one 1920×1080 virtual desktop, 60 fps for 20 s, the same codec
(H.264), bit rate (31 104 000), key-frame interval (120) and preset class: once while the whole screen changes
every frame, once on an idle screen. Prints frames appended against frames due, CPU seconds per recorded second,
and the ratios. Run it through bench/run record [seconds]; it starts a 1920×1080 desktop of its own when the
one it was given is another size."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
zelk = os.environ["ZELK_SCREEN"]
seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
WIDTH, HEIGHT, FPS = 1920, 1080, 60
BIT_RATE, KEY_INTERVAL = WIDTH * HEIGHT * FPS // 4, 2 * FPS

# Fills the screen with a colour and a pattern that move every frame, as fast as the display takes them.
# Repaints the whole screen twice per frame of 60 fps, so that every grab finds a new picture: a window of its
# own outside the window manager, plain X11 fills, no toolkit frame clock to slow it down.
ANIMATOR = r"""
import time
from Xlib import X, display
d = display.Display()
screen = d.screen()
width, height = screen.width_in_pixels, screen.height_in_pixels
window = screen.root.create_window(0, 0, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                   override_redirect=True, background_pixel=screen.black_pixel)
window.map()
gc = window.create_gc()
n = 0
next_time = time.monotonic()
while True:
    n += 1
    gc.change(foreground=((n * 5) % 256) << 16 | ((n * 11) % 256) << 8 | (n * 17) % 256)
    window.fill_rectangle(gc, 0, 0, width, height)
    gc.change(foreground=0xffffff)
    window.poly_fill_rectangle(gc, [((n * 9 + i * 97) % width, (i * 53 + n * 3) % height, 120, 40) for i in range(40)])
    d.sync()
    next_time += 1 / 120
    time.sleep(max(0.0, next_time - time.monotonic()))
"""


def screen_size():
    output = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
    match = re.search(r"dimensions:\s+(\d+)x(\d+)", output)
    return (int(match.group(1)), int(match.group(2))) if match else None


def timed(argv, **options):
    """Runs a command to its end: its stdout and the CPU seconds it and its children used."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **options)
    output = process.stdout.read()
    _, _, usage = os.wait4(process.pid, 0)
    return output.decode(), usage.ru_utime + usage.ru_stime


def frames_in(movie):
    output = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                             "stream=nb_read_packets", "-of", "csv=p=0", movie], capture_output=True, text=True)
    return int(output.stdout.strip() or 0)


def zelk_record(movie):
    """Records from the first frame for `seconds`, then stops it with SIGINT and times the stop."""
    process = subprocess.Popen([zelk, "record", "--output", movie, "--fps", str(FPS)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = []
    for line in process.stdout:
        lines.append(line)
        if '"started"' in line:
            break
    time.sleep(seconds)
    asked = time.monotonic()
    process.send_signal(signal.SIGINT)
    lines += process.stdout.readlines()
    _, _, usage = os.wait4(process.pid, 0)
    stop = time.monotonic() - asked
    cpu = usage.ru_utime + usage.ru_stime
    summary = [json.loads(line) for line in lines if '"stopped"' in line][-1]
    recorded = summary.get("seconds", seconds)
    statuses = dict(entry.split(":") for entry in summary["statuses"])
    return {"frames": summary["frames"], "due": recorded * FPS, "cpu": cpu / recorded, "status": summary["status"],
            "changed": int(statuses.get("0", 0)), "unchanged": int(statuses.get("1", 0)), "stop": stop}


def ffmpeg_record(movie):
    _, cpu = timed(["ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "x11grab", "-framerate", str(FPS),
                    "-video_size", f"{WIDTH}x{HEIGHT}", "-i", os.environ["DISPLAY"], "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", str(BIT_RATE),
                    "-g", str(KEY_INTERVAL), "-pix_fmt", "yuv420p", movie])
    return {"frames": frames_in(movie), "due": seconds * FPS, "cpu": cpu / seconds, "status": "ok"}


def measure(label, animated, folder):
    animator = subprocess.Popen(["/usr/bin/python3", "-P", "-c", ANIMATOR]) if animated else None
    try:
        if animator:
            time.sleep(2)  # the animator's window is up and drawing; both tools see the same screen
        ours = zelk_record(os.path.join(folder, "zelk.mov"))
        theirs = ffmpeg_record(os.path.join(folder, "ffmpeg.mov"))
    finally:
        if animator:
            animator.terminate()
            animator.wait()
    print(f"{label}:")
    for name, result in (("zelk-screen record", ours), ("ffmpeg x11grab", theirs)):
        print(f"  {name}: {result['frames']} frames of {result['due']:.0f} due "
              f"({100 * result['frames'] / result['due']:.1f} %), {result['cpu']:.2f} CPU s per recorded s, "
              f"status {result['status']}")
    print(f"  zelk-screen saw {ours['changed']} changed and {ours['unchanged']} unchanged pictures (the screen "
          f"changed {ours['changed'] / (ours['due'] / FPS):.1f} times a second); it appended "
          f"{100 * ours['frames'] / max(ours['changed'], 1):.1f} % of the changed ones")
    print(f"  CPU ratio zelk/ffmpeg: {ours['cpu'] / theirs['cpu']:.2f}; zelk-screen stopped {ours['stop']:.2f} s "
          f"after SIGINT")
    return ours, theirs


if screen_size() != (WIDTH, HEIGHT):
    environment = {**os.environ, "ZELK_DESKTOP_GEOMETRY": f"{WIDTH}x{HEIGHT}x24"}
    os.execvpe(os.path.join(ROOT, "scripts", "desktop"),
               [os.path.join(ROOT, "scripts", "desktop"), "run", "/usr/bin/python3", os.path.abspath(__file__),
                *sys.argv[1:]], environment)

with tempfile.TemporaryDirectory() as folder:
    busy, busy_ffmpeg = measure(f"screen changing every frame, {WIDTH}×{HEIGHT} at {FPS} fps for {seconds:g} s",
                                True, folder)
    idle, idle_ffmpeg = measure("idle screen", False, folder)
    print(f"frames appended / due while busy: {busy['frames'] / busy['due']:.3f} (target ≥ 0.99)")
    print(f"CPU per recorded second, busy, zelk/ffmpeg: {busy['cpu'] / busy_ffmpeg['cpu']:.2f} (target ≤ 0.9)")
    print(f"CPU per recorded second, idle, zelk/ffmpeg: {idle['cpu'] / idle_ffmpeg['cpu']:.2f} (target ≤ 0.05)")
    print(f"stop after SIGINT, busy / idle: {busy['stop']:.2f} s / {idle['stop']:.2f} s (target ≤ 0.2)")
