import time

import test_record
from common import DesktopTest
from test_record import Recording, decode_errors, probe


class KilledRecording(DesktopTest):
    """What a recording killed without warning leaves on disk."""

    window = test_record.Record.window

    def setUp(self):
        super().setUp()
        self.folder = test_record.tempfile.TemporaryDirectory()
        self.recording = None

    def tearDown(self):
        if self.recording is not None:
            self.recording.kill()
        super().tearDown()
        self.folder.cleanup()

    def test_a_still_screen_reaches_the_disk_within_a_second_and_a_half(self):
        self.window("e61e1e", "Still", "--width", 300, "--height", 200)
        app = self.apps[-1]
        path = test_record.os.path.join(self.folder.name, "killed.mov")
        self.recording = Recording("--output", path, "--fps", 30)
        self.recording.wait_event("started")
        started = time.monotonic()
        # One change, then nothing moves.
        app.process.stdin.write("colour 1e1ee6\n")
        app.process.stdin.flush()
        app.wait_event(lambda e: e["event"] == "did" and e["request"] == "colour", what="the new colour")
        # The stillness is the point: five seconds of it from the first frame, then the kill.
        time.sleep(max(0.0, started + 5 - time.monotonic()))
        self.recording.process.kill()
        self.recording.end()

        found = probe(path)
        self.assertIsNotNone(found, "the movie does not read")
        self.assertGreaterEqual(found["duration"], 3.5)
        self.assertEqual(decode_errors(path), "")
