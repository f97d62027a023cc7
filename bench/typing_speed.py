#!/usr/bin/python3
"""`type --cps 1000` of 200 mixed characters (ASCII, accented Latin with capitals, Greek, CJK, emoji) into the
project's test application, plain and with 400 buttons: characters per second and characters lost, read back
from the application. Run it through bench/run typing_speed [runs] (which builds and starts the desktop)."""
import difflib
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from common import App  # noqa: E402

zelk = os.environ["ZELK_SCREEN"]
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
POOLS = (("abcdefghijklmnopqrstuvwxyz", 30), ("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 8), ("0123456789 .,;:-!?", 12),
         ("éèàçüöñÉÀÇÜÖÑßøåæ", 15), ("αβγδεζηθλμπσωΔΘΛΠΣΩ", 12), ("日本語中文字東京大阪漢字", 10), ("😀😁🎉🚀👍", 5))


def mixed(seed, length=200):
    chooser = random.Random(seed)
    pools = [pool for pool, _ in POOLS]
    weights = [weight for _, weight in POOLS]
    return "".join(chooser.choice(chooser.choices(pools, weights)[0]) for _ in range(length))


def measure(options, text):
    """Types the text into a fresh application: characters per second, characters lost, characters extra."""
    app = App.testapp(*options)
    try:
        app.ask("focus textview", "focused")
        start = time.perf_counter()
        subprocess.run([zelk, "type", "--pid", str(app.pid), "--text", text, "--cps", "1000"], check=True,
                       stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        # The tool ends only after the application has taken in every key, so the text is complete now.
        typed = app.ask("text textview", "text")["text"]
    finally:
        app.stop()
    matcher = difflib.SequenceMatcher(None, text, typed, autojunk=False)
    kept = sum(block.size for block in matcher.get_matching_blocks())
    return len(text) / elapsed, len(text) - kept, len(typed) - kept


for label, options in (("test application", ()), ("test application with 400 buttons", ("--buttons", 400))):
    results = [measure(options, mixed(run)) for run in range(runs)]
    speeds = [speed for speed, _, _ in results]
    print(f"{label}: {sum(speeds) / runs:.0f} chars/s on average over {runs} runs of 200 characters "
          f"(slowest {min(speeds):.0f}), {sum(lost for _, lost, _ in results)} lost, "
          f"{sum(extra for _, _, extra in results)} extra")
