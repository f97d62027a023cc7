"""The agents' server's life on a desktop: the ends a client gives it (its input closed, then a signal) cancel
the running call and release what it holds, and a keep-alive ping is answered while a call runs."""
import signal
import time

from common import WAIT, App, DesktopTest, wait_until
from mcp_wire import Wire
from test_input import held


def rest_of(wire):
    """Every message the server wrote until its output ended."""
    messages = []
    while True:
        message = wire.lines.get(timeout=WAIT)
        if message is None:
            return messages
        messages.append(message)


class Ends(DesktopTest):
    def test_the_end_of_input_and_each_stop_signal_cancel_a_drag_and_release_its_button_and_shift(self):
        app = self.start(App.testapp())
        box, (_, y) = app.where("slider")
        drag = {"pid": app.pid, "x": box["x"] + 15, "y": y, "to-x": box["x"] + box["width"] - 5, "to-y": y,
                "ms": 120000, "modifiers": "shift"}
        for end in ("end of input", signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(end=getattr(end, "name", end)):
                wire = Wire()
                try:
                    wire.initialize()
                    wire.send({"jsonrpc": "2.0", "id": 50, "method": "tools/call",
                               "params": {"name": "drag", "arguments": drag}})
                    wait_until(lambda: any("button[1]=down" in key for key in held()) and len(held()) >= 2,
                               what="the drag to hold the left button and Shift")
                    ending = time.monotonic()
                    if end == "end of input":
                        wire.process.stdin.close()
                    else:
                        wire.process.send_signal(end)
                    # The drag would run for two minutes: an end within WAIT is its cancellation.
                    status = wire.process.wait(timeout=WAIT)
                    print(f"\n{getattr(end, 'name', end)}: the server ended {time.monotonic() - ending:.3f} s after")
                    self.assertEqual(status, 0 if end == "end of input" else -end, wire.stderr[-2000:])
                    self.assertEqual(held(), [])
                    self.assertNotIn(50, [message.get("id") for message in rest_of(wire)],
                                     "the cancelled call is never answered")
                finally:
                    wire.close()

    def test_a_ping_is_answered_while_a_wait_runs(self):
        app = self.start(App.testapp())
        wire = Wire()
        try:
            wire.initialize()
            wire.send({"jsonrpc": "2.0", "id": 60, "method": "tools/call",
                       "params": {"name": "wait_for", "_meta": {"progressToken": "w"},
                                  "arguments": {"pid": app.pid, "name": "Nothing by this name", "timeoutMs": 100000}}})
            self.assertEqual(wire.next().get("method"), "notifications/progress", "the wait runs")
            asked = time.monotonic()
            wire.send({"jsonrpc": "2.0", "id": 61, "method": "ping"})
            while True:
                message = wire.next()
                self.assertNotEqual(message.get("id"), 60, "the wait ended before the ping was answered")
                if message.get("id") == 61:
                    break
            print(f"\nping answered {1000 * (time.monotonic() - asked):.1f} ms after it was sent, during the wait")
            self.assertEqual(message, {"jsonrpc": "2.0", "id": 61, "result": {}})
            wire.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 60}})
            self.assertEqual(wire.request("tools/call", {"name": "windows", "arguments": {}})["result"]["isError"],
                             False)
        finally:
            self.assertEqual(wire.close(), 0)
