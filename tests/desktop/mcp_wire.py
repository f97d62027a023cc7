"""The agents' server spoken to line by line, without an SDK: for the tests of what a client may send wrong and
for the benchmark, which must not time a client library."""
import base64
import itertools
import json
import os
import queue
import subprocess
import tempfile
import threading

from common import ZELK, as_desktop_user

SERVER = os.environ.get("ZELK_SCREEN_MCP", os.path.join(os.path.dirname(ZELK), "zelk-screen-mcp"))
HANDSHAKE_VERSION = "2025-11-25"
STATELESS_VERSION = "2026-07-28"
WAIT = 60.0


class Wire:
    """A running server. Every line it writes must be one JSON-RPC 2.0 message; anything else fails the
    reading, so that a stray diagnostic on standard output is caught."""

    def __init__(self, *options, env=None):
        argv, env = as_desktop_user([SERVER, *options], env)
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.stray = []
        self.ids = itertools.count(1)
        self.stderr = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.errors = threading.Thread(target=self._read_errors, daemon=True)
        self.errors.start()

    def _read(self):
        for raw in self.process.stdout:
            try:
                message = json.loads(raw)
            except ValueError:
                self.stray.append(raw)
                continue
            if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
                self.stray.append(raw)
                continue
            self.lines.put(message)
        self.lines.put(None)

    def _read_errors(self):
        self.stderr = self.process.stderr.read()

    def send_raw(self, data):
        """Writes bytes as they are, with a line feed after them."""
        self.process.stdin.write(data + b"\n")
        self.process.stdin.flush()

    def send(self, message):
        self.send_raw(json.dumps(message).encode())

    def next(self, timeout=WAIT):
        """The next message the server wrote; fails on timeout or when its output ended."""
        try:
            message = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the server wrote nothing within {timeout} s") from None
        if message is None:
            self.lines.put(None)
            raise AssertionError(f"the server's output ended; stderr: {self.stderr[-2000:]!r}")
        return message

    def answer_to(self, id, timeout=WAIT):
        """The answer with this id; notifications before it are skipped."""
        while True:
            message = self.next(timeout)
            if "method" not in message and message.get("id") == id:
                return message

    def request(self, method, params=None, timeout=WAIT):
        id = next(self.ids)
        message = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return self.answer_to(id, timeout)

    def initialize(self, version=HANDSHAKE_VERSION):
        answer = self.request("initialize", {"protocolVersion": version, "capabilities": {},
                                             "clientInfo": {"name": "wire", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return answer

    def call(self, name, arguments=None, timeout=WAIT):
        """The result of tools/call (failing on a JSON-RPC error)."""
        answer = self.request("tools/call", {"name": name, "arguments": arguments or {}}, timeout)
        if "error" in answer:
            raise AssertionError(f"{name}: {answer['error']}")
        return answer["result"]

    def close(self, timeout=WAIT):
        """Ends the server's input and answers its exit status (None when it did not end in time; it is then
        killed)."""
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        self.reader.join(timeout=5)
        self.errors.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()
        return status


def started(*options, env=None):
    """A server past the handshake."""
    wire = Wire(*options, env=env)
    wire.initialize()
    return wire


def image_of(result):
    """The bytes and MIME type of the result's image block."""
    block = next(b for b in result["content"] if b["type"] == "image")
    return base64.b64decode(block["data"]), block["mimeType"]


def decode(picture):
    """Width, height and RGB bytes of a PNG or JPEG picture, through ffmpeg."""
    with tempfile.NamedTemporaryFile(suffix=".img") as file:
        file.write(picture)
        file.flush()
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "json", file.name],
                               capture_output=True, text=True, check=True)
        stream = json.loads(probe.stdout)["streams"][0]
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", file.name, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             capture_output=True, check=True).stdout
    return stream["width"], stream["height"], raw
