"""A session or accessibility bus whose daemon accepts connections and never answers (a hung bus daemon)."""
import os
import socket
import tempfile
import threading
import time

from common import DesktopTest, zelk

UNREACHABLE = "Cannot reach the accessibility bus\n"
LIMIT = 10.0  # no command may hang past this


class SilentListener:
    """A unix socket that accepts every connection and never writes a byte."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "bus")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(64)
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return f"unix:path={self.path}"

    def _accept(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def close(self):
        self.server.close()
        for connection in self.accepted:
            connection.close()
        self.folder.cleanup()


class SilentBus(DesktopTest):
    def setUp(self):
        super().setUp()
        self.listener = SilentListener()
        self.addCleanup(self.listener.close)

    def run_bounded(self, words, env):
        start = time.monotonic()
        result = zelk(*words, env=env, timeout=LIMIT + 5)
        elapsed = time.monotonic() - start
        self.assertLess(elapsed, LIMIT, words)
        self.assertIn(result.status, (0, 1), f"{words}: ended by a signal")
        return result

    def check(self, env):
        for command in ("permissions", "request"):
            with self.subTest(command=command):
                result = self.run_bounded([command], env)
                self.assertEqual((result.status, result.stderr), (0, ""))
                self.assertFalse(result.value["accessibility"])
        for words in (["elements"], ["find", "--name", "OK"], ["press", "--name", "OK"],
                      ["menu", "--path", "File > New"]):
            with self.subTest(command=words[0]):
                result = self.run_bounded([*words, "--pid", os.getpid()], env)
                self.assertEqual((result.status, result.stderr, result.stdout), (1, UNREACHABLE, ""))
        self.assertTrue(self.listener.accepted, "the tool never knocked on the silent bus")

    def test_a_silent_session_bus(self):
        env = {key: value for key, value in os.environ.items() if key != "AT_SPI_BUS_ADDRESS"}
        env["DBUS_SESSION_BUS_ADDRESS"] = self.listener.address
        self.check(env)

    def test_a_silent_accessibility_bus(self):
        env = dict(os.environ, AT_SPI_BUS_ADDRESS=self.listener.address)
        self.check(env)
