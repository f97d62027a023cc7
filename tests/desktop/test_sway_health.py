"""The sway backend when sway is not well: a stopped compositor fails each command with one line that names
it, the doctor asks the socket a real question, a recorded window that sway hides gives no one else's
pixels, and scripts/desktop stop cleans up whatever became of the desktop it started. Sway only: on X11 the
file skips itself."""
import ctypes
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from common import ON_SWAY, ROOT, WAIT, App, DesktopTest, shown_windows, wait_shown, wait_until, zelk
from mcp_wire import started
from test_record import Recording, probe

DESKTOP = os.path.join(ROOT, "scripts", "desktop")
PR_SET_CHILD_SUBREAPER = 36
# A command against a silent compositor waits one bound (2 s) per connection it makes; far below this.
SILENT_BOUND = 20


def sway_pid():
    """sway's process id, which its IPC socket's name carries (sway-ipc.UID.PID.sock)."""
    return int(re.search(r"\.(\d+)\.sock$", os.environ["SWAYSOCK"]).group(1))


def move(window_id, *command):
    subprocess.run(["swaymsg", f"[con_id={window_id}]", *command], check=True, stdout=subprocess.DEVNULL,
                   timeout=WAIT)


def centre_colours(path):
    """The RGB colour of the centre pixel of every frame of the movie, in order."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-vf",
                          "crop=2:2:iw/2:ih/2", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, timeout=120).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 12)]


@unittest.skipUnless(ON_SWAY, "the sway backend's failures")
class SilentCompositor(DesktopTest):
    """sway stopped (SIGSTOP) after the test application is shown and readable; resumed after every test."""

    def setUp(self):
        super().setUp()
        self.app = self.start(App.testapp("--title", "Patient"))
        wait_shown(self.app.pid)
        wait_until(lambda: zelk("find", "--pid", self.app.pid, "--name", "OK").status == 0,
                   what="the application's accessibility tree")
        self.sway = sway_pid()

    def stop_sway(self):
        os.kill(self.sway, signal.SIGSTOP)
        self.addCleanup(os.kill, self.sway, signal.SIGCONT)

    def assert_names_sway(self, line):
        self.assertIn("sway", line)
        self.assertIn(os.environ["SWAYSOCK"], line)
        self.assertEqual(line.strip().count("\n"), 0, line)

    def test_every_command_that_reads_the_compositor_fails_with_one_line(self):
        pid = self.app.pid
        commands = (("windows",), ("find", "--pid", pid, "--name", "OK"), ("elements", "--pid", pid),
                    ("press", "--pid", pid, "--name", "OK"), ("focus", "--pid", pid, "--name", "Entry"),
                    ("frame", "--pid", pid, "--x", 10, "--y", 10), ("restore", "--pid", pid),
                    ("click", "--pid", pid, "--x", 50, "--y", 50), ("type", "--pid", pid, "--text", "hi"),
                    ("key", "--pid", pid, "--key", "a"))
        self.stop_sway()
        for words in commands:
            with self.subTest(words[0]):
                began = time.monotonic()
                result = zelk(*words, timeout=SILENT_BOUND)
                self.assertLess(time.monotonic() - began, SILENT_BOUND)
                self.assertEqual((result.status, result.stdout), (1, ""), result.stderr)
                self.assert_names_sway(result.stderr)
        with self.subTest("record"), tempfile.TemporaryDirectory() as folder:
            recording = Recording("--output", os.path.join(folder, "silent.mov"), "--max", 2)
            try:
                status, events, error = recording.end()
            finally:
                recording.kill()
            self.assertEqual((status, events), (1, []), error)
            self.assert_names_sway(error)

    def test_a_recording_ends_with_its_movie_when_the_compositor_falls_silent(self):
        [window] = wait_until(lambda: [w for w in zelk("windows").value["windows"] if w["pid"] == self.app.pid],
                              what="the window in the window list")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "window.mov")
            recording = Recording("--output", path, "--fps", 10, "--window-id", window["id"])
            try:
                recording.wait_event("started")  # its first frame is in the movie
                self.stop_sway()
                status, events, error = recording.end()
            finally:
                recording.kill()
            names = [e["event"] for e in events]
            self.assertEqual((status, names[-2:], events[-1]["status"]), (0, ["error", "stopped"], "ok"),
                             (events, error))
            self.assertIsNotNone(probe(path), events)

    def test_the_server_fails_the_call_and_answers_the_next_once_sway_is_back(self):
        server = started()
        try:
            self.stop_sway()
            failed = server.call("windows", timeout=SILENT_BOUND)
            self.assertTrue(failed.get("isError"), failed)
            self.assert_names_sway(failed["content"][0]["text"])
            checks = {c["name"]: c for c in server.call("doctor")["structuredContent"]["checks"]}
            self.assertFalse(checks["compositor"]["ok"], checks["compositor"])
            self.assert_names_sway(checks["compositor"]["detail"])
            os.kill(self.sway, signal.SIGCONT)
            answered = server.call("windows")
            self.assertFalse(answered.get("isError"), answered)
            self.assertIn(self.app.pid, [w["pid"] for w in answered["structuredContent"]["windows"]])
        finally:
            self.assertEqual(server.close(), 0)


class SilentSocket:
    """A socket that takes every connection and never says a word."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


@unittest.skipUnless(ON_SWAY, "the sway backend's doctor")
class Doctor(unittest.TestCase):
    def test_the_compositor_check_needs_an_answer(self):
        with tempfile.TemporaryDirectory() as folder:
            silent_path = os.path.join(folder, "silent.sock")
            silent = SilentSocket(silent_path)
            self.addCleanup(silent.close)
            for label, path, says in (("silent", silent_path, "does not answer"),
                                      ("missing", os.path.join(folder, "missing.sock"), "cannot be reached")):
                with self.subTest(label):
                    server = started(env=dict(os.environ, SWAYSOCK=path))
                    try:
                        checks = {c["name"]: c for c in server.call("doctor")["structuredContent"]["checks"]}
                    finally:
                        server.close()
                    compositor = checks["compositor"]
                    self.assertFalse(compositor["ok"], compositor)
                    self.assertIn(says, compositor["detail"])
                    self.assertIn(path, compositor["detail"])


@unittest.skipUnless(ON_SWAY, "sway's workspaces")
class HiddenRecordedWindow(DesktopTest):
    def test_a_window_moved_to_a_hidden_workspace_records_none_of_what_is_left_at_its_place(self):
        green = self.start(App.testapp("--title", "Behind", "--fill", "1ec81e", "--width", 900, "--height", 700))
        move(wait_shown(green.pid)["id"], "move", "absolute", "position", "0", "0")
        red = self.start(App.testapp("--title", "Leaving", "--fill", "e61e1e", "--width", 300, "--height", 200))
        leaving = wait_shown(red.pid)["id"]
        move(leaving, "move", "absolute", "position", "100", "100")
        wait_until(lambda: (wait_shown(red.pid)["x"], wait_shown(red.pid)["focused"]) == (100, True),
                   what="the red window in front at its place")
        [window] = wait_until(lambda: [w for w in zelk("windows").value["windows"] if w["pid"] == red.pid],
                              what="the red window in the window list")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "leaving.mov")
            # Long enough that most of it comes after the move.
            recording = Recording("--output", path, "--fps", 20, "--max", 4, "--window-id", window["id"])
            try:
                recording.wait_event("started")  # its first frame is in the movie
                move(leaving, "move", "to", "workspace", "9")
                wait_until(lambda: not shown_windows(red.pid), what="the red window hidden")
                status, events, error = recording.end()
            finally:
                recording.kill()
            self.assertEqual((status, [e["event"] for e in events][-1], events[-1]["status"]), (0, "stopped", "ok"),
                             (events, error))
            self.assertNotIn("error", [e["event"] for e in events])
            colours = centre_colours(path)
            self.assertTrue(colours, events)
            # What stayed at the window's place is the green window: none of it may be recorded.
            self.assertFalse([c for c in colours if c[1] > 150 and c[0] < 100], colours)


@unittest.skipUnless(ON_SWAY and os.geteuid() == 0, "the sway desktop's own script; it runs as root")
class DesktopStop(unittest.TestCase):
    """A nested sway desktop, started and stopped by the script itself, in each state a test run can leave."""

    def setUp(self):
        # What the script leaves running becomes this process's child, so that a test can reap what it kills: a
        # process killed and gone, not a zombie that still counts as its user's.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

    def start_desktop(self):
        started = subprocess.run([DESKTOP, "start", "--sway"], capture_output=True, text=True, timeout=3 * WAIT)
        self.assertEqual(started.returncode, 0, started.stderr)
        environment = dict(re.findall(r"^export (\w+)=(.*)$", started.stdout, re.M))
        folder = environment["ZELK_DESKTOP_DIR"]
        self.addCleanup(subprocess.run, [DESKTOP, "stop", folder], capture_output=True, timeout=3 * WAIT)
        with open(os.path.join(folder, "user")) as file:
            user = file.read().strip()
        with open(os.path.join(folder, "pids")) as file:
            pids = [int(line) for line in file if line.strip()]
        return folder, user, pids

    def reap(self):
        """Waits for the children that ended: a zombie keeps its user id, which the next desktop's user may get."""
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as file:
                    fields = file.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[0] == "Z" and int(fields[1]) == os.getpid():
                try:
                    os.waitpid(int(entry), 0)
                except ChildProcessError:
                    pass

    def leftovers(self, folder):
        """Processes whose environment still names the desktop's folder."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != os.getpid():
                try:
                    with open(f"/proc/{entry}/environ", "rb") as file:
                        if (folder + "/").encode() in file.read():
                            found.append(int(entry))
                except OSError:
                    pass
        return found

    def test_stop_removes_everything_whatever_died_before(self):
        def kill(pid):
            os.kill(pid, signal.SIGKILL)
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass  # reaped by someone else

        def kill_sway(pids):
            kill(pids[0])  # sway is the first it started

        def kill_everything(pids):
            for pid in pids:
                kill(pid)

        for label, damage in (("intact", lambda pids: None), ("sway killed", kill_sway),
                              ("sway and buses killed", kill_everything)):
            with self.subTest(label):
                folder, user, pids = self.start_desktop()
                damage(pids)
                stopped = subprocess.run([DESKTOP, "stop", folder], capture_output=True, text=True,
                                         timeout=3 * WAIT)
                self.reap()
                self.assertEqual(stopped.returncode, 0, stopped.stderr)
                self.assertFalse(os.path.exists(folder))
                self.assertNotEqual(subprocess.run(["id", "-u", user], capture_output=True).returncode, 0,
                                    f"the user {user} is left")
                self.assertEqual(self.leftovers(folder), [])


if __name__ == "__main__":
    unittest.main()
