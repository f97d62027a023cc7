import json
import os
import queue
import random
import signal
import subprocess
import tempfile
import threading
import time

from common import WAIT, ZELK, App, DesktopTest, as_desktop_user, check_answer, wait_until, zelk


def probe(path):
    """codec, size, duration and decoded frame count of the movie's video, or None when it cannot be read."""
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                           "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json", path],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        return None
    answer = json.loads(done.stdout)
    if not answer.get("streams"):
        return None
    stream = answer["streams"][0]
    return {"codec": stream["codec_name"], "width": stream["width"], "height": stream["height"],
            "frames": int(stream.get("nb_read_frames", 0)),
            "duration": float(answer.get("format", {}).get("duration", 0))}


def decode_errors(path):
    """What ffmpeg says while decoding the whole movie: empty for a movie without faults. Every frame keeps its
    own time: the movie's rate is variable, and a stop right after a frame repeats it a moment later."""
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-enc_time_base", "-1",
                           "-f", "null", "-"], capture_output=True, text=True, timeout=300)
    return done.stderr.strip() if done.returncode == 0 else f"status {done.returncode}: {done.stderr.strip()}"


def centre_colour(path, width, height, at):
    picture = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(at), "-i", path, "-frames:v", "1", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=60).stdout
    offset = ((height // 2) * width + width // 2) * 3
    return tuple(picture[offset:offset + 3])


class Recording:
    """A running record command whose output lines are collected as they come."""

    def __init__(self, *words, stdin=subprocess.PIPE):
        argv, env = as_desktop_user([ZELK, "record", *map(str, words)])
        self.process = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=env)
        self.lines = queue.Queue()
        self.events = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.ended = None

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))

    def wait_event(self, name):
        while True:
            try:
                event = self.lines.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError(f"no {name} event; seen {self.events}; {self.stderr_if_ended()}")
            self.events.append(event)
            if event["event"] == name:
                return event

    def stderr_if_ended(self):
        return self.process.stderr.read() if self.process.poll() is not None else "still running"

    def say(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def end(self):
        """Waits for the process to end; answers its status, every event in order, and standard error."""
        if self.ended is not None:
            return self.ended
        status = self.process.wait(timeout=WAIT)
        self.reader.join(timeout=WAIT)
        while not self.lines.empty():
            self.events.append(self.lines.get_nowait())
        error = self.process.stderr.read()
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            if pipe is not None:
                pipe.close()
        for event in self.events:
            check_answer("record", event)
        self.ended = (status, self.events, error)
        return self.ended

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.end()


def holds_stop_signals(pid):
    """Whether the process has its own say over SIGINT yet (held or handled): before its first instruction the
    kernel's default would end it, which no program can prevent."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
    except (FileNotFoundError, ProcessLookupError):
        return True  # already ended
    bit = 1 << (signal.SIGINT - 1)
    return bool((int(fields["SigBlk"], 16) | int(fields["SigCgt"], 16)) & bit)


def summary_lines(test, stdout):
    """The parsed lines of a record command that stopped: none, or lines that end in its one summary."""
    lines = [json.loads(line) for line in stdout.splitlines()]
    for line in lines:
        check_answer("record", line)
    if lines:
        names = [line["event"] for line in lines]
        test.assertEqual(names[-1], "stopped", lines)
        test.assertEqual(names.count("stopped"), 1, lines)
    return lines


class Record(DesktopTest):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.TemporaryDirectory()
        self.recordings = []
        self.changers = []
        self.changing = threading.Event()
        self.changing.set()

    def keep_changing(self, app):
        colours = ["e61e1e", "1e1ee6", "1ec81e", "e6e61e"]
        step = 0
        try:
            while self.changing.is_set() and app.process.poll() is None:
                step += 1
                app.process.stdin.write(f"colour {colours[step % len(colours)]}\n")
                app.process.stdin.flush()
                app.wait_event(lambda e: e["event"] == "did" and e["request"] == "colour", what="a new colour")
        except (OSError, ValueError, AssertionError):
            pass  # the window went away

    def tearDown(self):
        for recording in self.recordings:
            recording.kill()
        self.changing.clear()
        for changer in self.changers:
            changer.join(timeout=WAIT)
        super().tearDown()
        self.folder.cleanup()

    def movie(self, name="movie.mov"):
        return os.path.join(self.folder.name, name)

    def record(self, *words, **options):
        recording = Recording(*words, **options)
        self.recordings.append(recording)
        return recording

    def window(self, colour, title, *options, changing=False):
        """The window id of a plain window of `colour` (RRGGBB) that the test application shows; a changing
        one is repainted in another colour as soon as it drew the last, until the test ends."""
        app = self.start(App.testapp("--fill", colour, "--title", title, *options))
        if changing:
            self.changers.append(threading.Thread(target=self.keep_changing, args=(app,), daemon=True))
            self.changers[-1].start()

        def find():
            windows = zelk("windows").value["windows"]
            return next((w["id"] for w in windows if w["title"] == title), None)
        return wait_until(find, what=f"the window {title!r} in the window list")

    def test_a_display_recorded_while_a_window_changes_matches_its_summary(self):
        self.window("e61e1e", "Changing", changing=True)
        path = self.movie()
        recording = self.record("--output", path, "--fps", 30, "--max", 3)
        capturing = recording.wait_event("capturing")
        status, events, error = recording.end()
        self.assertEqual(status, 0, error)
        summary = events[-1]
        self.assertEqual(summary["event"], "stopped", events)
        self.assertEqual([e["event"] for e in events].count("stopped"), 1)
        self.assertIn("started", [e["event"] for e in events])
        self.assertEqual(summary["status"], "ok")
        self.assertGreater(summary["frames"], 10)
        found = probe(path)
        self.assertIsNotNone(found)
        self.assertEqual(found["codec"], "h264")
        self.assertEqual((found["width"], found["height"]), (capturing["width"], capturing["height"]))
        self.assertAlmostEqual(found["duration"], summary["seconds"], delta=1 / 30 + 0.01)
        self.assertIn(found["frames"], (summary["frames"], summary["frames"] + 1))  # the last one repeated at the stop
        self.assertEqual(decode_errors(path), "")

    def test_a_covered_window_records_its_own_colour(self):
        covered = self.window("e61e1e", "Covered", "--x", 60, "--y", 60, "--width", 400, "--height", 300)
        self.window("1ec81e", "Cover", "--x", 40, "--y", 40, "--width", 500, "--height", 400)
        path = self.movie()
        recording = self.record("--output", path, "--window-id", covered, "--fps", 10, "--max", 1.5)
        capturing = recording.wait_event("capturing")
        status, events, error = recording.end()
        self.assertEqual(status, 0, error)
        self.assertEqual(events[-1]["status"], "ok", events)
        # Late in the movie: the first picture may come before the window painted itself.
        red, green, blue = centre_colour(path, capturing["width"], capturing["height"], 1.0)
        self.assertGreater(red, 150)
        self.assertLess(green, 100)

    def test_closing_the_recorded_window_reports_the_error_and_keeps_the_movie(self):
        window = self.window("e61e1e", "Closing", changing=True)
        path = self.movie()
        recording = self.record("--output", path, "--window-id", window, "--fps", 30)
        recording.wait_event("started")
        self.changing.clear()  # the changer and the quit request share the application's input
        for changer in self.changers:
            changer.join(timeout=WAIT)
        self.apps[-1].process.stdin.write("quit\n")
        self.apps[-1].process.stdin.flush()
        status, events, error = recording.end()
        self.assertEqual(status, 0, error)
        names = [e["event"] for e in events]
        self.assertEqual(names[-2:], ["error", "stopped"], events)
        self.assertEqual(names.count("stopped"), 1)
        self.assertEqual(events[-1]["status"], "ok")
        self.assertEqual(decode_errors(path), "")

    def test_a_killed_recording_leaves_a_decodable_movie(self):
        self.window("e61e1e", "Changing", changing=True)
        path = self.movie()
        recording = self.record("--output", path, "--fps", 30)
        recording.wait_event("started")
        # Two fragments on disk: the movie reads without its end.
        wait_until(lambda: (probe(path) or {}).get("duration", 0) >= 1.5, timeout=WAIT, what="fragments on disk")
        recording.process.send_signal(signal.SIGKILL)
        recording.end()
        found = probe(path)
        self.assertIsNotNone(found)
        self.assertGreater(found["frames"], 0)
        self.assertEqual(decode_errors(path), "")

    def test_every_stop_condition_writes_one_summary(self):
        self.window("e61e1e", "Changing", changing=True)
        stops = {
            "SIGINT": lambda r: r.process.send_signal(signal.SIGINT),
            "SIGTERM": lambda r: r.process.send_signal(signal.SIGTERM),
            "SIGHUP": lambda r: r.process.send_signal(signal.SIGHUP),
            "stop line": lambda r: r.say("  stop\t"),
            "end of input": lambda r: r.process.stdin.close(),
            "time limit": None,
        }
        for how, stop in stops.items():
            with self.subTest(how):
                extra = ["--max", 1] if stop is None else []
                recording = self.record("--output", self.movie(f"{how}.mov"), "--fps", 30, *extra)
                recording.wait_event("started")
                if stop is not None:
                    recording.say("STOP")  # not the word: goes on
                    stop(recording)
                    if how != "SIGTERM":
                        recording.process.send_signal(signal.SIGTERM)  # a second stop changes nothing
                status, events, error = recording.end()
                self.assertEqual(status, 0, error)
                self.assertEqual([e["event"] for e in events].count("stopped"), 1, events)
                self.assertEqual(events[-1]["event"], "stopped")
                self.assertEqual(events[-1]["status"], "ok")

    def test_a_stop_at_any_moment_exits_zero_with_nothing_or_one_summary(self):
        seed = random.randrange(1 << 30)
        draw = random.Random(seed)
        stops = ["SIGINT", "SIGTERM", "stop line", "end of input"]
        for run in range(30):
            how, moment = stops[run % len(stops)], draw.uniform(0, 0.3)
            with self.subTest(run=run, how=how, moment=round(moment, 3), seed=seed):
                launched = time.monotonic()
                process = subprocess.Popen([ZELK, "record", "--output", self.movie(f"race{run}.mov"), "--fps", "30"],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True)
                if how.startswith("SIG"):
                    wait_until(lambda: holds_stop_signals(process.pid), what="the program running")
                time.sleep(max(0.0, launched + moment - time.monotonic()))  # the drawn moment is the point
                if how == "SIGINT":
                    process.send_signal(signal.SIGINT)
                elif how == "SIGTERM":
                    process.send_signal(signal.SIGTERM)
                elif how == "stop line":
                    process.stdin.write("stop\n")
                    process.stdin.flush()
                else:
                    process.stdin.close()
                    process.stdin = None  # so that communicate leaves it be
                stdout, stderr = process.communicate(timeout=WAIT)
                self.assertEqual((process.returncode, stderr), (0, ""))
                summary_lines(self, stdout)

    def test_a_time_limit_that_passes_during_set_up_ends_the_recording_with_its_summary(self):
        for limit in (0, 0.05):
            with self.subTest(limit=limit):
                path = self.movie(f"limit{limit}.mov")
                with open(path, "w") as earlier:
                    earlier.write("an earlier file")
                recording = self.record("--output", path, "--fps", 30, "--max", limit)
                status, events, error = recording.end()
                self.assertEqual(status, 0, error)
                lines = summary_lines(self, "\n".join(json.dumps(e) for e in events))
                self.assertTrue(lines, "a limit always ends with a summary")
                if limit == 0:
                    # Due before the set-up: the capture never starts and no movie is written.
                    self.assertEqual(lines, [{"event": "stopped", "frames": 0, "status": "no frames",
                                              "statuses": []}])
                    self.assertFalse(os.path.exists(path))
                elif lines[-1]["frames"] > 0:
                    self.assertEqual(decode_errors(path), "")

    def test_without_a_frame_no_movie_is_left(self):
        app = self.start(App.testapp("--fill", "e61e1e", "--title", "Hidden"))

        def listed():
            return next((w for w in zelk("windows").value["windows"] if w["title"] == "Hidden"), None)
        window = wait_until(listed, what="the window listed")
        app.process.stdin.write("iconify\n")
        app.process.stdin.flush()
        wait_until(lambda: not (listed() or {"onScreen": True})["onScreen"], what="the window minimized")
        path = self.movie()
        with open(path, "w") as earlier:
            earlier.write("an earlier file")
        recording = self.record("--output", path, "--window-id", window["id"], "--fps", 30)
        recording.wait_event("suspended")
        self.assertFalse(os.path.exists(path), "the earlier file is removed at the start")
        recording.say("stop")
        status, events, error = recording.end()
        self.assertEqual(status, 0, error)
        self.assertEqual(events[-1]["status"], "no frames", events)
        self.assertFalse(os.path.exists(path), "no movie without a frame")

    def test_a_reader_that_goes_away_still_gets_the_movie_finished(self):
        self.window("e61e1e", "Changing", changing=True)
        path = self.movie()
        process = subprocess.Popen([ZELK, "record", "--output", path, "--fps", "30"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: [pipe.close() for pipe in (process.stdin, process.stderr)])
        self.addCleanup(lambda: process.poll() is None and process.kill())
        started = None
        for line in process.stdout:
            if json.loads(line)["event"] == "started":
                started = time.monotonic()
                break
        self.assertIsNotNone(started, process.stderr.read() if process.poll() is not None else "")
        wait_until(lambda: (probe(path) or {}).get("duration", 0) >= 1.0, what="a second on disk")
        process.stdout.close()
        gone = time.monotonic()
        self.assertEqual(process.wait(timeout=WAIT), 1)
        self.assertEqual(process.stderr.read(), "")
        found = probe(path)
        self.assertIsNotNone(found)
        # Finished, not cut: the movie lasts until the reader went away.
        self.assertGreaterEqual(found["duration"], gone - started - 0.25)
        self.assertEqual(decode_errors(path), "")

    def test_end_of_input_before_anything_exits_quietly(self):
        recording = self.record("--output", self.movie(), stdin=subprocess.DEVNULL)
        status, events, error = recording.end()
        self.assertEqual((status, events, error), (0, [], ""))

    def test_failures_before_recording(self):
        cases = [
            (["--output", os.path.join(self.folder.name, "missing", "movie.mov")], "Could not start recording: "),
            (["--output", self.movie(), "--window-id", 4000000000], "Window 4000000000 is gone\n"),
            (["--fps", 30], "record needs --output\n"),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                recording = self.record(*words)
                status, events, error = recording.end()
                self.assertEqual(status, 1)
                self.assertEqual(events, [])
                self.assertTrue(error.startswith(message), error)
                self.assertEqual(error.count("\n"), 1, error)
