"""The activity watch on a virtual desktop, driven through the activity probe (a small test executable that
watches one application and answers "look" and "mark" requests): a real GTK button press shows as activity,
both through the whole watch and through the accessibility events alone."""
import os
import time
import unittest

from common import ZELK, App, DesktopTest, wait_until

PROBE = os.environ.get("ZELK_ACTIVITY_PROBE", os.path.join(os.path.dirname(ZELK), "zelk-activity-probe"))
QUIET_MS = 500


class ActivityTest(DesktopTest):
    def probe(self, pid, *options):
        probe = self.start(App([PROBE, str(pid), *options], reports=True))
        probe.wait_event(lambda e: e.get("event") == "watching", what="the watch to start")
        return probe

    def request(self, probe, word, answer):
        probe.process.stdin.write(word + "\n")
        probe.process.stdin.flush()
        return probe.wait_event(lambda e: e.get("event") == answer, what=f"the answer to {word!r}")

    def press_is_seen(self, *options):
        app = self.start(App.testapp())
        app.ask("focus OK", "focused")  # no blinking caret in the entry
        probe = self.probe(app.pid, *options)
        watching = time.monotonic()

        def quiet():
            quiet_ms = self.request(probe, "look", "look")["quietMs"]
            if quiet_ms is None:  # nothing yet: quiet once the watch has run that long
                return time.monotonic() - watching >= QUIET_MS / 1000
            return quiet_ms >= QUIET_MS

        # Start-up and the focus change settle first.
        wait_until(quiet, what="the application to be quiet")
        self.request(probe, "mark", "marked")
        self.assertFalse(self.request(probe, "look", "look")["activeSinceMark"])
        # A check box shows its new state: a repaint and a state change.
        self.zelk_ok("press", "--pid", app.pid, "--name", "Check me")
        app.wait_event(lambda e: e["event"] == "toggled", what="the toggle")
        wait_until(lambda: self.request(probe, "look", "look")["activeSinceMark"], what="activity after the press")

    def test_a_button_press_is_seen_as_activity(self):
        self.press_is_seen()

    def test_a_button_press_is_seen_through_accessibility_events_alone(self):
        self.press_is_seen("--events-only")


if __name__ == "__main__":
    unittest.main()
