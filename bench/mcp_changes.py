#!/usr/bin/python3
"""What an agent reads to do a five-step task, with and without the change lists of acting tools' answers.

Without them an agent takes a snapshot after every action to learn what it did; with them it reads one
snapshot and then the actions' answers, which say what changed. The characters counted are the text blocks the
agent reads (the answers' structured copies are left out of both). Each way runs on a fresh instance of the
application, gtk3-widget-factory (check boxes, a radio button, a text field) and mousepad (typing, the search
bar). Target: with the change lists, half or less. Run it through bench/run mcp_changes."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from common import App, wait_until  # noqa: E402
from mcp_wire import started  # noqa: E402


def text_of(result, what):
    if result.get("isError"):
        raise SystemExit(f"{what} failed: {result['content'][0]['text']}")
    return result["content"][0]["text"]


def snapshot(wire, pid):
    return text_of(wire.call("snapshot", {"pid": pid}, timeout=120), "snapshot")


def nth(listing, role, n=0, name=None):
    """The reference of the n-th enabled element of this role (and name) in the listing."""
    found = [e for e in listing["elements"] if e["role"] == role and "disabled" not in e.get("states", [])
             and (name is None or e.get("name") == name)]
    if len(found) <= n:
        raise SystemExit(f"no enabled {role} {name or ''} number {n} in the first snapshot")
    return found[n]["ref"]


def factory_steps(listing):
    return [("press", {"ref": nth(listing, "AXCheckBox", 0, "checkbutton")}),
            ("press", {"ref": nth(listing, "AXRadioButton", 0, "radiobutton")}),
            ("setvalue", {"ref": nth(listing, "AXTextField", 0), "text": "hello"}),
            ("press", {"ref": nth(listing, "AXCheckBox", 1, "checkbutton")}),
            ("press", {"ref": nth(listing, "AXCheckBox", 0, "checkbutton")})]


def editor_steps(listing):
    return [("focus", {"ref": nth(listing, "AXTextArea", 0)}),
            ("type", {"pid": listing["pid"], "text": "hello world", "cps": 200}),
            ("key", {"pid": listing["pid"], "key": "ctrl+f"}),
            ("type", {"pid": listing["pid"], "text": "world", "cps": 200}),
            ("key", {"pid": listing["pid"], "key": "escape"})]


def run_task(argv, ready_role, steps, with_changes):
    """Characters read and seconds taken for the task on a fresh instance of the application."""
    # A fresh profile: an editor that finds the last run's session offers to restore it first.
    profile = tempfile.mkdtemp(prefix="zelk-bench-profile.")
    env = dict(os.environ, GSETTINGS_BACKEND="memory", XDG_CONFIG_HOME=profile, XDG_DATA_HOME=profile,
               XDG_CACHE_HOME=profile, XDG_STATE_HOME=profile)
    app = App(argv, env=env)
    wire = started()
    try:
        first = wait_until(lambda: (lambda r: not r.get("isError") and ready_role in r["content"][0]["text"] and r)(
            wire.call("snapshot", {"pid": app.pid}, timeout=120)), timeout=120, what=f"{argv[0]}'s tree")
        read = len(first["content"][0]["text"])
        listing = dict(json.loads(first["content"][0]["text"]), pid=app.pid)
        start = time.perf_counter()
        for tool, arguments in steps(listing):
            answer = text_of(wire.call(tool, arguments, timeout=120), tool)
            if with_changes:
                read += len(answer)
            else:
                plain = json.loads(answer)
                plain.pop("changes", None)
                read += len(json.dumps(plain, separators=(",", ":"), ensure_ascii=False))
                read += len(snapshot(wire, app.pid))
        return read, time.perf_counter() - start
    finally:
        wire.close()
        app.stop()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    tasks = [(["gtk3-widget-factory"], "AXCheckBox", factory_steps),
             (["mousepad", "--disable-server"], "AXTextArea", editor_steps)]
    print(f"load average: {os.getloadavg()[0]:.2f}")
    for argv, ready_role, steps in tasks:
        if shutil.which(argv[0]) is None:
            print(f"{argv[0]} is not installed: skipped")
            continue
        without, slow = run_task(argv, ready_role, steps, with_changes=False)
        with_lists, fast = run_task(argv, ready_role, steps, with_changes=True)
        print(f"{argv[0]:<22} snapshot after each action: {without:7d} characters ({slow:5.1f} s)   "
              f"change lists: {with_lists:7d} characters ({fast:5.1f} s)   ratio {with_lists / without:.2f} "
              f"(target <= 0.50)")


if __name__ == "__main__":
    main()
