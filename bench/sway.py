#!/usr/bin/python3
"""On a headless sway: `windows` against `swaymsg -t get_tree` with 10 windows open (target: windows costs at
most 0.8 x get_tree), and typing 200 mixed characters (ASCII, accented Latin, Greek, CJK, emoji) into the test
application's entry, with the count of characters that arrived. Run it through bench/run sway [runs] (which
builds and starts the sway desktop)."""
import difflib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from common import ON_SWAY, App, sway_tree, wait_until  # noqa: E402
from test_input import MIXED  # noqa: E402
from timing import compare  # noqa: E402

if not ON_SWAY:
    raise SystemExit("this benchmark needs a sway desktop: run it through bench/run sway")
zelk = os.environ["ZELK_SCREEN"]
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 50
count = 10
TEXT = (MIXED * 3)[:200]


def views(node):
    return (1 if node.get("pid") else 0) + sum(views(child) for child in node.get("nodes", []) + node.get("floating_nodes", []))


def typed(app):
    """Types TEXT into the application's entry: seconds taken, characters that arrived as they were sent,
    characters that arrived besides."""
    app.ask("focus entry", "focused")
    start = time.perf_counter()
    subprocess.run([zelk, "type", "--pid", str(app.pid), "--text", TEXT, "--cps", "1000"], check=True,
                   stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    text = app.ask("text entry", "text")["text"]
    matcher = difflib.SequenceMatcher(None, TEXT, text, autojunk=False)
    kept = sum(block.size for block in matcher.get_matching_blocks())
    return elapsed, kept, len(text) - kept


windows = []
try:
    for i in range(count):
        windows.append(App.testapp("--fill", f"{i * 20:02x}4080", "--title", f"bench {i}", "--no-menu",
                                   "--width", 300, "--height", 200))
    wait_until(lambda: views(sway_tree()) >= count, timeout=120, what=f"{count} windows in sway's tree")
    listed = json.loads(subprocess.run([zelk, "windows"], capture_output=True, text=True, check=True).stdout)
    print(f"{views(sway_tree())} windows in sway's tree; zelk-screen windows lists {len(listed['windows'])} windows, "
          f"{len(listed['apps'])} applications, {len(listed['displays'])} display(s)")
    medians = compare([("zelk-screen windows", [zelk, "windows"]),
                       ("swaymsg -t get_tree", ["swaymsg", "-t", "get_tree"])], runs)
    ratio = medians["zelk-screen windows"] / medians["swaymsg -t get_tree"]
    load = ", ".join(f"{each:.2f}" for each in os.getloadavg())
    print(f"windows / swaymsg -t get_tree = {ratio:.2f} (target <= 0.80), load average {load}")
finally:
    for window in windows:
        window.stop()

app = App.testapp()
try:
    elapsed, arrived, extra = typed(app)
finally:
    app.stop()
print(f"type of {len(TEXT)} mixed characters into an entry: {arrived} of {len(TEXT)} arrived as sent, "
      f"{len(TEXT) - arrived} lost, {extra} extra, in {elapsed:.2f} s ({len(TEXT) / elapsed:.0f} chars/s)")
