"""A small MCP client for the desktop tests and benchmarks: starts the built server and speaks JSON-RPC lines
to it over its standard input and output."""
import base64
import json
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ZELK = os.environ.get("ZELK_SCREEN", os.path.join(ROOT, "build", "zelk-screen"))
SERVER = os.environ.get("ZELK_SCREEN_MCP", os.path.join(os.path.dirname(ZELK), "zelk-screen-mcp"))


class Server:
    def __init__(self, *options, env=None):
        self.process = subprocess.Popen([SERVER, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, env=env)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                    "clientInfo": {"name": "desktop-test", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()

    def request(self, method, params):
        """Sends one request and answers its response; notifications on the way are skipped."""
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError(f"the server ended before it answered {method}")
            message = json.loads(line)
            if message.get("id") == self.next_id:
                return message

    def call(self, tool, arguments=None):
        """The result of tools/call."""
        return self.request("tools/call", {"name": tool, "arguments": arguments or {}})["result"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.process.stdout.close()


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
