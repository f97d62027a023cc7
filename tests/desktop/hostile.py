"""Hostile command lines against the built tool: a seeded generator and the rules every run must keep.

Run on its own for a long run (inside `scripts/desktop run`, from tests/desktop/):

    python3 hostile.py --lines 3000 --seed 7

It starts the project's test application, so that some command lines reach a real process, and prints every
command line that broke a rule, with what happened. test_hostile.py runs a short stretch of it."""
import argparse
import atexit
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from common import ZELK, App

LIMIT = 10.0  # a run that takes longer than this is a hang

# The options each command reads, by kind. Adding a command is one line here.
COMMANDS = {
    "permissions": {},
    "request": {},
    "windows": {},
    "apppath": {"bundle": "text"},
    "elements": {"pid": "pid", "title": "text", "limit": "number"},
    "find": {"pid": "pid", "name": "text", "role": "text", "index": "number", "title": "text"},
    "press": {"pid": "pid", "name": "text", "role": "text", "index": "number", "title": "text", "action": "text"},
    "focus": {"pid": "pid", "name": "text", "role": "text", "index": "number", "title": "text"},
    "setvalue": {"pid": "pid", "name": "text", "role": "text", "index": "number", "title": "text",
                 "text": "typed", "cps": "rate", "append": "switch"},
    "frame": {"pid": "pid", "title": "text", "x": "number", "y": "number", "width": "number", "height": "number"},
    "restore": {"pid": "pid"},
    "menu": {"pid": "pid", "path": "text"},
    "click": {"pid": "pid", "x": "number", "y": "number", "button": "text", "count": "count",
              "modifiers": "text"},
    "drag": {"pid": "pid", "x": "number", "y": "number", "to-x": "number", "to-y": "number", "ms": "duration",
             "modifiers": "text"},
    "scroll": {"pid": "pid", "x": "number", "y": "number", "dx": "number", "dy": "number", "ms": "duration"},
    "key": {"pid": "pid", "key": "text", "repeat": "count", "modifiers": "text"},
    "type": {"pid": "pid", "text": "typed", "cps": "rate"},
    "record": {"output": "file", "fps": "rate", "window-id": "text", "display": "number", "max": "number"},
}

TEXT = [
    b"", b"\xc3", b"\xff\xfe", b"a\x80z", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\x01\x02\x1b[31m\x7f", b"\n",
    b"\r\n", b"\t", b" ", b"-", b"--", b"--pid", b"--name", b"--x", b"%s%n%x", b"../../etc/passwd", b"/", b".",
    b"..", b"a/b", b"*", b"\\", b'"', b"{}", b"null", b"File > > Quit >", b">", b"Save", b"OK", b"AXButton",
    b"showMenu", b"return", b"shift+cmd,ctrl", b"right", b"middle", b"org.gnome.gedit", "é€😀👩‍👩‍👧".encode(),
    "\u202eevil\u200d\ufeff".encode(), "ǅ ß İ ﬃ".encode(), b"x" * 100_000, "é".encode() * 30_000,
    b"\xc3" * 50_000,
]
# Words that mean something to the test application, so that some lines get past the lookups and act.
PLAUSIBLE = [b"OK", b"save", b"Name field", b"Check me", b"button", b"AXButton", b"AXTextField", b"press",
             b"showMenu", b"File > Recent > second", b"Edit >  Paste", b"File", b"Test", b"a", b"Return", b"F1",
             b"cmd+shift", b"right"]
NUMBER = [
    b"1e309", b"-1e309", b"inf", b"-inf", b"nan", b"-nan", b"NaN(0x1)", b"1e300", b"-1e300", b"3e9",
    b"2147483647", b"-2147483648", b"9223372036854775808", b"-9223372036854775809", b"0x7fffffffffffffff",
    b"4294967296", b"1e-320", b"-0", b"0", b"-1", b"12", b"0.5", b" 5", b"5 ", b"12px", b"", b"0x", b"--y",
    b"\xc3", b"9" * 5000,
]
# Pacing options: a huge value asks for a long run and gets it, so these stay short.
RATE = [b"inf", b"1e300", b"1e9", b"100000", b"0x1p40"]
DURATION = [b"nan", b"inf", b"-inf", b"-1", b"0", b"1e-300", b"-1e300", b"50", b"", b"ms", b"\xff"]
COUNT = [b"nan", b"inf", b"-inf", b"-1", b"0", b"1", b"2", b"1.9", b"1e-300", b"-9e18", b"", b"\xc3"]
TYPED = [b"", b"\xc3", b"a\xffb", b"\x01\x08\x1b\x7f", b"\n\r\n\t", "é€😀👩‍👩‍👧".encode(), "ǅßİﬃ".encode(),
         "\u0301\u202e".encode(), b"--text", b"x" * 40]


def pid_of_no_process():
    with open("/proc/sys/kernel/pid_max") as f:
        pid = int(f.read()) - 1
    while os.path.exists(f"/proc/{pid}"):
        pid -= 1
    return pid


REAL = b"{real pid}"  # replaced, when a line runs, by the pid of the real application of that moment


def pid_values():
    real = REAL
    return [real] * 8 + [b"1", str(pid_of_no_process()).encode(), b"0", b"-1", b"2147483647",
            b"-2147483648", b"2147483648", b"0000" + real, b"+" + real, real + b" ", b"", b"--pid", b"\xc3"]


def command_lines(seed, count):
    """`count` hostile command lines (lists of bytes), the same for the same seed; the commands take turns."""
    rng = random.Random(seed)
    pids = pid_values()
    values = {"text": TEXT + PLAUSIBLE * 2, "number": NUMBER, "rate": RATE, "duration": DURATION, "count": COUNT,
              "typed": TYPED, "pid": pids, "file": [word for word in TEXT + PLAUSIBLE if b"/" not in word]}
    names = sorted(COMMANDS)
    every_option = sorted({name for options in COMMANDS.values() for name in options})
    lines = []
    for n in range(count):
        command = names[n % len(names)]
        pairs = []
        for name, kind in COMMANDS[command].items():
            roll = rng.random()
            if roll < 0.2:
                continue  # missing
            key = b"--" + name.encode()
            if kind == "switch":
                pairs.append([key])
                continue
            pairs.append([key, rng.choice(values[kind])])
            if roll > 0.9:  # duplicate, with another value; the first one counts
                pairs.append([key, rng.choice(values[kind] + TEXT[:20])])
        rng.shuffle(pairs)
        words = [word for pair in pairs for word in pair]
        roll = rng.random()
        if roll < 0.1:  # a stray word somewhere
            words.insert(rng.randrange(len(words) + 1), rng.choice(TEXT[:40]))
        elif roll < 0.2:  # an option word standing where a value should
            words.insert(rng.randrange(len(words) + 1), b"--" + rng.choice(every_option).encode())
        elif roll < 0.25:  # an option as the last word, without its value
            words.append(b"--" + rng.choice(list(COMMANDS[command]) or ["pid"]).encode())
        lines.append([command.encode(), *words])
    return lines


def keys_sorted_without_null(value):
    if value is None:
        return False
    if isinstance(value, dict):
        keys = [key.encode() for key in value]
        return keys == sorted(keys) and all(keys_sorted_without_null(item) for item in value.values())
    if isinstance(value, list):
        return all(keys_sorted_without_null(item) for item in value)
    return True


def broken_rules(status, stdout, stderr, command=b""):
    """What the outcome of one run breaks, as a list of short texts (empty when it keeps every rule)."""
    if status is None:
        return [f"hang: still running after {LIMIT:.0f} s"]
    if status < 0:
        return [f"signal {-status}"]
    if status == 1:
        broken = []
        if stdout:
            broken.append("a failure wrote on standard output")
        if not stderr.endswith(b"\n") or stderr.count(b"\n") != 1:
            broken.append("a failure must write exactly one line on standard error")
        try:
            stderr.decode()
        except UnicodeDecodeError:
            broken.append("the failure line is not UTF-8")
        return broken
    if status != 0:
        return [f"exit status {status}"]
    broken = []
    if stderr:
        broken.append("an answer wrote on standard error")
    lines = stdout.split(b"\n")
    if command == b"record":  # events and a summary, or nothing when stopped before it started
        if lines[-1] != b"":
            broken.append("the last event must end with a line feed")
        elif len(lines) > 1 and b'"event":"stopped"' not in lines[-2]:
            broken.append("a recording must end with its summary")
    elif len(lines) != 2 or lines[1] != b"":
        broken.append("an answer must be exactly one line")
    for line in lines[:-1]:
        try:
            value = json.loads(line.decode())
        except (UnicodeDecodeError, ValueError):
            broken.append("an answer line is not JSON in UTF-8")
            continue
        if not isinstance(value, dict) or not keys_sorted_without_null(value):
            broken.append("an answer is not an object with sorted keys and no null")
    return broken


SCRATCH = tempfile.mkdtemp(prefix="zelk-hostile-")
atexit.register(shutil.rmtree, SCRATCH, ignore_errors=True)


def run_line(words, real_pid):
    """Runs one command line; answers (status or None on a hang, stdout, stderr, seconds)."""
    words = [word.replace(REAL, str(real_pid).encode()) for word in words]
    if words[0] == b"record" and b"--output" in words:
        # The run is root on a real machine: a movie path never leaves the scratch folder.
        at = words.index(b"--output") + 1
        if at < len(words) and b"/" in words[at]:
            words[at] = b"movie.mov"
    started = time.monotonic()
    # In a folder of its own: a movie path from the table must not name a file of the project.
    process = subprocess.Popen([ZELK.encode(), *words], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=SCRATCH)
    try:
        stdout, stderr = process.communicate(timeout=LIMIT)
        status = process.returncode
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate()
        status = None
    return status, stdout, stderr, time.monotonic() - started


def shown(words):
    def one(word):
        text = repr(word)[2:-1]
        return text if len(text) <= 60 else f"{text[:40]}...({len(word)} bytes)"
    return " ".join(one(word) for word in words)


def run_all(lines, real_app, out=None):
    """Runs the lines and answers the list of (command line, broken rules). `real_app` answers the pid of the
    real application before each line; it may start one anew (a pressed button may have closed it)."""
    faults = []
    for words in lines:
        status, stdout, stderr, _ = run_line(words, real_app())
        broken = broken_rules(status, stdout, stderr, words[0])
        if broken:
            faults.append((words, broken))
            if out is not None:
                print(f"{shown(words)}\n    {'; '.join(broken)}\n    stderr: {stderr[:300]!r}", file=out,
                      flush=True)
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=7)
    options = parser.parse_args()
    apps = []

    def real_app():
        if not apps or apps[-1].process.poll() is not None:
            apps.append(App.testapp("--buttons", 4))
        return apps[-1].pid

    started = time.monotonic()
    lines = command_lines(options.seed, options.lines)
    try:
        faults = run_all(lines, real_app, sys.stdout)
    finally:
        for app in apps:
            app.stop()
    print(f"{len(lines)} command lines, {len(faults)} broke a rule, {time.monotonic() - started:.0f} s")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
