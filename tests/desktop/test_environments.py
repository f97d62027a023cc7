"""Broken surroundings: no display, a display that names nothing, an X server that never answers, standard
streams that are closed, full or gone. Every command ends within the bound, by status, never by signal."""
import concurrent.futures
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading

from common import ZELK, App, DesktopTest, wait_until, zelk
from test_input import held, keymap

BOUND = 10  # seconds any command may take here


def command_lines(pid):
    """Every command word with the options it needs, aimed at a real application."""
    p = ["--pid", str(pid)]
    return [["permissions"], ["request"], ["windows"], ["apppath", "--bundle", "org.example.none"],
            ["elements", *p], ["find", *p, "--name", "OK"], ["press", *p, "--name", "click area"],
            ["focus", *p, "--name", "entry"], ["setvalue", *p, "--name", "entry", "--text", "x"],
            ["frame", *p, "--x", "10", "--y", "10"], ["restore", *p], ["menu", *p, "--path", "File > New"],
            ["click", *p, "--x", "5", "--y", "5"], ["drag", *p, "--to-x", "9", "--to-y", "9", "--ms", "50"],
            ["scroll", *p, "--dy", "100", "--ms", "50"], ["key", *p, "--key", "a"],
            ["type", *p, "--text", "aé", "--cps", "100"], ["record"]]


class SilentServer:
    """Accepts X connections on 127.0.0.1:6000+N and then says nothing, or, with `setup`, answers the
    connection set-up and says nothing after it."""

    def __init__(self, setup=False):
        self.setup = setup
        self.listener = socket.socket()
        for number in range(60, 200):
            try:
                self.listener.bind(("127.0.0.1", 6000 + number))
                break
            except OSError:
                continue
        self.display = f"127.0.0.1:{number}"
        self.listener.listen(64)
        self.accepted = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(peer)
            if self.setup:
                threading.Thread(target=self._answer_setup, args=(peer,), daemon=True).start()

    def _answer_setup(self, peer):
        try:
            request = peer.recv(12)
            if len(request) < 12:
                return
            authorization = sum((n + 3) & ~3 for n in struct.unpack("<HH", request[6:10]))
            if authorization:
                peer.recv(authorization)
            peer.sendall(setup_reply())
            while peer.recv(4096):  # read requests, answer none
                pass
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for peer in self.accepted:
            peer.close()


def setup_reply():
    """A little-endian X11 connection set-up reply: one 64×48 screen of depth 24."""
    vendor = b"mute"
    visual = struct.pack("<IBBHIIIxxxx", 0x21, 4, 8, 256, 0xff0000, 0xff00, 0xff)
    depth = struct.pack("<BxHxxxx", 24, 1) + visual
    screen = struct.pack("<IIIIIHHHHHHIBBBB", 0x100, 0x20, 0xffffff, 0, 0, 64, 48, 17, 13, 1, 1, 0x21, 0, 0, 24, 1)
    formats = struct.pack("<BBBxxxxx", 24, 32, 32)
    body = struct.pack("<IIIIHHBBBBBBBBxxxx", 1, 0x00200000, 0x001fffff, 0, len(vendor), 0xffff, 1, 1, 0, 0,
                       32, 32, 8, 255) + vendor + formats + screen + depth
    return struct.pack("<BxHHH", 1, 11, 0, len(body) // 4) + body


class Environments(DesktopTest):
    def setUp(self):
        super().setUp()
        self.app = self.start(App.testapp())

    def assert_sound(self, words, completed):
        """One line on standard error and nothing on standard output, or JSON lines and nothing on error."""
        shown = f"{words}: status {completed.returncode}, out {completed.stdout!r}, err {completed.stderr!r}"
        self.assertIn(completed.returncode, (0, 1), shown)
        if completed.returncode == 1:
            self.assertEqual(completed.stdout, "", shown)
            self.assertEqual(completed.stderr.count("\n"), 1, shown)
            self.assertTrue(completed.stderr.endswith("\n"), shown)
        else:
            self.assertEqual(completed.stderr, "", shown)
            self.assertTrue(completed.stdout, shown)
            for line in completed.stdout.splitlines():
                json.loads(line)

    def run_everything(self, display, **extra):
        """Runs every command line at once under `display` (None: no DISPLAY) and the `extra` variables; answers
        the results by words."""
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        if display is not None:
            env["DISPLAY"] = display
        env.update(extra)

        def run(words):
            return subprocess.run([ZELK, *words], capture_output=True, text=True, env=env, timeout=BOUND)

        lines = command_lines(self.app.pid)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(lines)) as pool:
            results = dict(zip(map(tuple, lines), pool.map(run, lines)))
        for words, completed in results.items():
            with self.subTest(display=display, words=words):
                self.assert_sound(words, completed)
        return results

    def assert_without_display(self, results):
        self.assertEqual(json.loads(results[("windows",)].stdout), {"apps": [], "displays": [], "windows": []})
        self.assertEqual(json.loads(results[("permissions",)].stdout)["screenRecording"], False)
        for words in (("restore", "--pid", str(self.app.pid)),):
            self.assertEqual(json.loads(results[words].stdout), {"frontmost": False})
        for words, completed in results.items():
            if words[0] in ("click", "drag", "scroll", "key", "type"):
                self.assertEqual(json.loads(completed.stdout), {"ok": True}, words)

    def test_without_a_display_every_command_answers_or_fails_in_one_line(self):
        for display in (None, ":" + str(4000 + os.getpid() % 1000), "garbage::x", ""):
            with self.subTest(display=display):
                self.assert_without_display(self.run_everything(display))

    def test_a_silent_x_server_counts_as_no_display(self):
        for setup in (False, True):
            server = SilentServer(setup)
            try:
                with self.subTest(answers_setup=setup):
                    self.assert_without_display(self.run_everything(server.display))
            finally:
                server.close()

    def test_a_silent_sway_socket_fails_what_needs_sway_in_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "sway-ipc.sock")
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(path)
            listener.listen(64)
            accepted = []

            def serve():
                while True:
                    try:
                        accepted.append(listener.accept()[0])  # and never answered
                    except OSError:
                        return
            threading.Thread(target=serve, daemon=True).start()
            try:
                results = self.run_everything(None, SWAYSOCK=path, WAYLAND_DISPLAY=os.path.join(folder, "no-wayland"))
                # A desktop that does not answer is not an empty one: what reads the compositor fails, naming it.
                # (`menu` presses its items through the accessibility bus alone.)
                for words, completed in results.items():
                    if words[0] in ("permissions", "request", "apppath", "record", "menu"):
                        continue
                    with self.subTest(words=words):
                        self.assertEqual(completed.returncode, 1, completed.stdout)
                        self.assertRegex(completed.stderr, "sway|WAYLAND_DISPLAY=" + re.escape(folder))
            finally:
                listener.close()
                for peer in accepted:
                    peer.close()

    def test_closed_standard_streams_are_never_taken_by_a_connection(self):
        app = self.app
        app.ask("focus entry", "focused")
        before = keymap()
        for words in (["key", "--key", "a"], ["type", "--text", "é€"]):
            with self.subTest(words=words):
                app.drain()
                completed = subprocess.run(
                    ["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh", ZELK, words[0], "--pid", str(app.pid), *words[1:]],
                    timeout=BOUND)
                self.assertEqual(completed.returncode, 0)
                self.assertEqual(held(), [])
                self.assertEqual(keymap(), before, "the keyboard mapping was not restored")
        wait_until(lambda: app.ask("text entry", "text")["text"] == "aé€", what="the keys in the entry")

    def test_output_that_cannot_be_written(self):
        with open("/dev/full", "w") as full:
            completed = subprocess.run([ZELK, "windows"], stdout=full, stderr=subprocess.PIPE, text=True,
                                       timeout=BOUND)
        self.assertEqual(completed.returncode, 1)
        self.assertEqual(completed.stderr.count("\n"), 1, completed.stderr)
        self.assertIn("No space left on device", completed.stderr)

        reading, writing = os.pipe()
        os.close(reading)  # the reader went away before the answer
        try:
            completed = subprocess.run([ZELK, "windows"], stdout=writing, stderr=subprocess.PIPE, text=True,
                                       timeout=BOUND)
        finally:
            os.close(writing)
        self.assertEqual((completed.returncode, completed.stderr), (1, ""))
