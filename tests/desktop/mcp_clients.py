"""The official MCP clients (tests/mcp-clients/, installed by scripts/setup) driving the agents' server: a named
scenario run whole, or a session whose steps the test sends one at a time."""
import itertools
import json
import os
import queue
import shutil
import subprocess
import threading

from common import ROOT
from mcp_wire import SERVER

CLIENTS = os.path.join(ROOT, "tests", "mcp-clients")
NODE = shutil.which("node") or "/usr/bin/node"
# The 1.x client speaks the initialize handshake, the 2.x client the stateless revision.
KINDS = ("handshake", "stateless")
WAIT = 120.0


def driver(kind):
    return [NODE, os.path.join(CLIENTS, kind + ".mjs")]


def run(kind, scenario, arguments=None, server_options=(), timeout=WAIT):
    """Runs one scenario and answers its verdict (the JSON object it printed)."""
    completed = subprocess.run([*driver(kind), scenario, json.dumps(arguments or {}), "--", SERVER,
                                *server_options], capture_output=True, text=True, timeout=timeout)
    lines = [line for line in completed.stdout.splitlines() if line.strip()]
    if not lines:
        raise AssertionError(f"{kind} {scenario}: no verdict (status {completed.returncode}); "
                             f"stderr: {completed.stderr[-2000:]}")
    verdict = json.loads(lines[-1])
    verdict["stderr"] = completed.stderr
    return verdict


class Session:
    """One client connected to one server for the whole test; each step is answered by one line."""

    def __init__(self, kind, server_options=()):
        self.kind = kind
        self.process = subprocess.Popen([*driver(kind), "session", "{}", "--", SERVER, *server_options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.answers = queue.Queue()
        self.pending = {}
        self.tags = itertools.count(1)
        self.stderr = ""
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_errors, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self):
        for line in self.process.stdout:
            if line.strip():
                self.answers.put(json.loads(line))
        self.answers.put(None)

    def _read_errors(self):
        self.stderr = self.process.stderr.read()

    def send(self, op, **fields):
        tag = next(self.tags)
        self.process.stdin.write(json.dumps({"op": op, "tag": tag, **fields}) + "\n")
        self.process.stdin.flush()
        return tag

    def wait(self, tag, timeout=WAIT):
        """The answer of the step with this tag."""
        if tag in self.pending:
            return self.pending.pop(tag)
        while True:
            try:
                answer = self.answers.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"{self.kind} client: no answer to step {tag} within {timeout} s") from None
            if answer is None:
                self.answers.put(None)
                raise AssertionError(f"{self.kind} client ended before answering step {tag}: {self.stderr[-2000:]}")
            if answer.get("tag") == tag:
                return answer
            self.pending[answer.get("tag")] = answer

    def step(self, op, timeout=WAIT, **fields):
        return self.wait(self.send(op, **fields), timeout)

    def call(self, name, arguments=None, **fields):
        """A call's answer: {"ok", "result", "problems", ...} or {"ok": false, "error", "cancelled"}."""
        return self.step("call", name=name, arguments=arguments or {}, **fields)

    def start(self, name, arguments=None, **fields):
        """Starts a call in the background; wait(tag) answers it later."""
        tag = self.send("call", name=name, arguments=arguments or {}, background=True, **fields)
        started = self.wait(tag)
        if not started.get("started"):
            raise AssertionError(f"{name} did not start: {started}")
        return tag

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for reader in self.readers:
            reader.join(timeout=10)  # each ends at the end of the driver's output
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                pipe.close()
            except OSError:
                pass
