"""Recordings whose display changes or freezes under them: each ends with its summary and a movie that
decodes, instead of stalling without a word."""
import contextlib
import os
import re
import signal
import subprocess
import tempfile
import time

from common import DesktopTest, zelk
from test_record import Recording, decode_errors, probe


def xrandr(*words):
    return subprocess.run(["xrandr", *words], check=True, capture_output=True, text=True, timeout=30).stdout


def output_and_mode():
    """The connected output of the test's display and its current mode, as xrandr names them."""
    found = re.search(r"^(\S+) connected (?:primary )?(\d+x\d+)\+", xrandr("--query"), re.MULTILINE)
    if found is None:
        raise AssertionError("no connected output: " + xrandr("--query"))
    return found.group(1), found.group(2)


def xvfb_pid():
    """The X server of the test's display: the first process that `scripts/desktop` started."""
    folder = os.environ.get("ZELK_DESKTOP_DIR")
    if not folder:
        return None
    with open(os.path.join(folder, "pids")) as pids:
        pid = int(pids.readline())
    with open(f"/proc/{pid}/comm") as comm:
        return pid if comm.read().strip() == "Xvfb" else None


class RecordStalls(DesktopTest):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "movie.mov")

    def record(self, *words):
        recording = Recording("--output", self.path, *words)
        self.addCleanup(recording.kill)
        return recording

    def assert_finished_with_a_movie(self, recording, status, events, error):
        self.assertEqual(status, 0, error)
        self.assertEqual(events[-1]["event"], "stopped", events)
        self.assertEqual([e["event"] for e in events].count("stopped"), 1, events)
        self.assertEqual(events[-1]["status"], "ok", events)
        self.assertIsNotNone(probe(self.path))
        self.assertEqual(decode_errors(self.path), "")

    def test_a_display_that_shrinks_ends_the_recording_with_an_error(self):
        display = zelk("windows").value["displays"][0]
        output, mode = output_and_mode()
        # Xvfb's one output takes any mode added to it; choosing a smaller one shrinks the screen.
        subprocess.run(["xrandr", "--newmode", "800x600", "0", "800", "0", "0", "0", "600", "0", "0", "0"],
                       capture_output=True, timeout=30)  # fails harmlessly when the mode exists
        subprocess.run(["xrandr", "--addmode", output, "800x600"], capture_output=True, timeout=30)
        recording = self.record("--fps", 30)
        recording.wait_event("started")
        try:
            xrandr("--output", output, "--mode", "800x600")
            failure = recording.wait_event("error")
        finally:
            xrandr("--output", output, "--mode", mode)
        self.assertIn(str(display["id"]), failure["message"])
        self.assertIn("800×600", failure["message"])
        self.assertNotIn("\n", failure["message"])
        status, events, error = recording.end()
        self.assert_finished_with_a_movie(recording, status, events, error)
        self.assertEqual([e["event"] for e in events][-2:], ["error", "stopped"], events)

    @contextlib.contextmanager
    def frozen_x_server(self):
        """The test's X server stopped (SIGSTOP) for the time of the block."""
        pid = xvfb_pid()
        if pid is None:
            self.skipTest("the test's X server is not known: run under scripts/desktop")
        os.kill(pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(pid, signal.SIGCONT)

    def test_a_stop_completes_while_the_x_server_is_frozen(self):
        # The pointer is read on every tick, so the capture is in a round trip whenever the server stops.
        recording = self.record("--fps", 30, "--cursor")
        recording.wait_event("started")
        with self.frozen_x_server():
            # Not a wait for readiness: a few ticks, so that the capture is stuck when the stop comes.
            time.sleep(0.3)
            asked = time.monotonic()
            recording.say("stop")
            recording.wait_event("stopped")
            took = time.monotonic() - asked
        self.assertLess(took, 6, "the stop waited for the frozen server")
        status, events, error = recording.end()
        self.assert_finished_with_a_movie(recording, status, events, error)
        self.assertNotIn("error", [e["event"] for e in events], events)

    def test_an_x_server_that_stops_answering_ends_the_recording_with_an_error(self):
        recording = self.record("--fps", 30, "--cursor")
        recording.wait_event("started")
        with self.frozen_x_server():
            failure = recording.wait_event("error")
        self.assertEqual(failure["message"], "The connection to the X display was lost")
        status, events, error = recording.end()
        self.assert_finished_with_a_movie(recording, status, events, error)
