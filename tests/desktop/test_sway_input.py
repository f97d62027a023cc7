"""Input on sway goes to its target or not at all, and a command that cannot be sure of that fails with one line
saying how much was sent: prompts of the compositor over the target, the focus taken during typing, a
compositor binding that takes a key, focus that cannot be had, a busy application on a fresh seat, and long
varied text."""
import json
import os
import random
import re
import subprocess
import socket
import struct
import tempfile
import threading
import unittest

from common import ON_SWAY, WAIT, ZELK, DesktopTest, wait_shown, wait_until, zelk
from test_backends import place


def swaymsg(*words):
    subprocess.run(["swaymsg", *map(str, words)], check=True, stdout=subprocess.DEVNULL, timeout=WAIT)


def workspace_top():
    """Where the focused workspace's usable area begins: below the prompts and bars that reserve the top edge."""
    answer = subprocess.run(["swaymsg", "-t", "get_workspaces"], capture_output=True, text=True, check=True,
                            timeout=WAIT).stdout
    return next(w["rect"]["y"] for w in json.loads(answer) if w["focused"])


@unittest.skipUnless(ON_SWAY, "sway's own prompts, bindings and focus rules")
class SwayInput(DesktopTest):
    def setUp(self):
        super().setUp()
        self.target = self.start(place(0, 0, "--title", "Target", "--width", 700, "--height", 420))
        wait_shown(self.target.pid)
        self.target.ask("focus entry", "focused")

    def text_of(self, app):
        return app.ask("text entry", "text")["text"]

    def assert_failed(self, result, pattern):
        self.assertEqual(result.status, 1, result.stdout)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertRegex(result.stderr, pattern)

    def test_a_prompt_over_the_target_takes_no_click(self):
        marker = os.path.join(tempfile.mkdtemp(), "pressed")
        nag = subprocess.Popen(["swaynag", "-m", "A prompt over the target", "-b", "Run it", f"touch {marker}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(nag.wait)
        self.addCleanup(nag.kill)
        wait_until(lambda: workspace_top() > 0, what="the prompt's reserved edge")
        top = workspace_top()
        # A floating window may lie under the prompt, as a window placed before it opened does.
        swaymsg(f"[pid={self.target.pid}]", "move", "absolute", "position", 0, 0)
        wait_until(lambda: wait_shown(self.target.pid)["y"] == 0, what="the target under the prompt")
        self.target.drain()
        # Along the prompt's strip, where its buttons are: each click refused, none reaching anything.
        for x in range(20, 700, 60):
            with self.subTest(x=x):
                self.assert_failed(zelk("click", "--pid", self.target.pid, "--x", x, "--y", top // 2),
                                   r"panel, bar or prompt of sway covers it; nothing was sent")
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.text_of(self.target), "")  # a round trip: a stray click would have come first
        self.assertFalse([e for e in self.target.seen if e["event"] in ("button", "clicked")], self.target.seen)

    def test_focus_taken_while_typing_stops_the_typing(self):
        other = self.start(place(720, 0, "--title", "Other", "--width", 500, "--height", 420))
        other.ask("focus entry", "focused")
        text = "".join(random.Random(7).choice("abcdefghijklmnopqrstuvwxyz") for _ in range(300))
        typing = subprocess.Popen([ZELK, "type", "--pid", str(self.target.pid), "--text", text, "--cps", "100"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(typing.kill)
        # Another client takes the focus once typing is under way.
        self.target.wait_event(lambda e: e["event"] == "text" and len(e["text"]) >= 10, what="typing under way")
        swaymsg(f"[pid={other.pid}]", "focus")
        _, errors = typing.communicate(timeout=WAIT)
        self.assertEqual(typing.returncode, 1, errors)
        said = re.search(rf"The keyboard focus moved to another window \(pid {other.pid}, \"Other\"\); "
                         r"(\d+) of 300 characters were typed before that, the rest was not sent", errors)
        self.assertIsNotNone(said, errors)
        sent = int(said.group(1))
        got, strayed = self.text_of(self.target), self.text_of(other)
        # What was sent went to the target, but for the one key that may have been on its way.
        self.assertLessEqual(len(strayed), 1, strayed)
        self.assertEqual(got + strayed, text[:sent])

    def test_a_compositor_binding_that_takes_a_key_fails_the_key(self):
        folder = tempfile.mkdtemp()
        os.chmod(folder, 0o777)  # sway runs as a user of its own
        marker = os.path.join(folder, "bound")
        swaymsg("bindsym", "Mod4+F9", "exec", "touch", marker)
        self.addCleanup(swaymsg, "unbindsym", "Mod4+F9")
        self.target.drain()
        self.assert_failed(zelk("key", "--pid", self.target.pid, "--key", "f9", "--modifiers", "cmd"),
                           r"^The sway binding Mod4\+F9 took the input \(it runs \"exec touch .*\"\); "
                           r"1 input event was sent before that")
        wait_until(lambda: os.path.exists(marker), what="the binding's command")
        # Keys no binding takes still arrive.
        self.zelk_ok("type", "--pid", self.target.pid, "--text", "ok")
        self.assertEqual(self.text_of(self.target), "ok")

    def test_focus_that_cannot_be_had_fails_the_command_once(self):
        # Another client takes the focus back whenever it leaves its window.
        other = self.start(place(720, 0, "--title", "Other", "--width", 500, "--height", 420))
        wait_shown(other.pid)
        stealer = FocusStealer(other.pid)
        self.addCleanup(stealer.stop)
        for words in (("type", "--text", "x" * 20), ("key", "--key", "a"), ("click", "--x", 100, "--y", 100)):
            with self.subTest(command=words[0]):
                result = zelk(words[0], "--pid", self.target.pid, *words[1:])
                self.assertEqual(result.status, 1, result.stdout)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, r"^(Sway did not give the keyboard focus to process \d+'s window "
                                                r"within a second|The keyboard focus (is on|moved to) another window)")
        # At most the one key that was on its way when the focus went.
        self.assertLessEqual(len(self.text_of(self.target)), 1)

    def test_a_busy_application_on_a_fresh_seat_gets_every_key(self):
        # Each command's keyboard is new to the seat; the application is busy when it appears.
        for text in ("first", "Ünïcödé ✓"):
            with self.subTest(text=text):
                self.target.ask("busy 600", "busy")
                self.zelk_ok("type", "--pid", self.target.pid, "--text", text)
                wait_until(lambda: self.text_of(self.target).endswith(text),
                           what=f"{text!r} typed; the entry has {self.text_of(self.target)!r}")

    def test_long_varied_text_arrives_exactly(self):
        # More different characters than there are free keys, so that keys are bound anew in batches.
        symbols = [chr(c) for c in range(0x100, 0x100 + 360)]
        text = "".join(random.Random(3).choice(symbols) for _ in range(1500))
        self.zelk_ok("type", "--pid", self.target.pid, "--text", text, "--cps", 2000, timeout=120)
        wait_until(lambda: self.text_of(self.target) == text, what="the whole text in the entry")


class FocusStealer:
    """Gives the focus back to process `pid`'s window whenever it leaves it, over sway's IPC."""

    def __init__(self, pid):
        self.pid = pid
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.connect(os.environ["SWAYSOCK"])
        self.send(2, json.dumps(["window"]))
        self.receive()
        self.send(0, f"[pid={pid}] focus")
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def send(self, kind, payload):
        body = payload.encode()
        self.socket.sendall(b"i3-ipc" + struct.pack("<II", len(body), kind) + body)

    def receive(self):
        header = self.exactly(14)
        length, kind = struct.unpack("<II", header[6:])
        return kind, json.loads(self.exactly(length))

    def exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.socket.recv(size - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def run(self):
        try:
            while True:
                kind, body = self.receive()
                if not kind & 0x80000000:
                    continue  # the answer to a command of its own
                container = body.get("container") or {}
                if body.get("change") == "focus" and container.get("pid") != self.pid:
                    self.send(0, f"[pid={self.pid}] focus")
        except (OSError, EOFError, ValueError):
            pass

    def stop(self):
        self.socket.shutdown(socket.SHUT_RDWR)
        self.thread.join(WAIT)
        self.socket.close()


if __name__ == "__main__":
    unittest.main()
