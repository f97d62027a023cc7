"""The X11 capture on a virtual desktop, driven through the capture probe (a small test executable that
prints one JSON line per sample): what a display and a window stream deliver, when a sample is idle or
suspended, and how a stream ends when its window goes away."""
import json
import os
import subprocess
import unittest

from common import ZELK, App, DesktopTest, wait_until

PROBE = os.environ.get("ZELK_CAPTURE_PROBE", os.path.join(os.path.dirname(ZELK), "zelk-capture-probe"))

RED, GREEN, BLUE, GREY = "ff0000", "00ff00", "0000ff", "808080"


def bgr(colour):
    return [int(colour[i:i + 2], 16) for i in (4, 2, 0)]


def sample(event):
    return "status" in event


class CaptureTest(DesktopTest):
    def fill(self, colour, title, x=200, y=150, width=320, height=240):
        """A window that is a plain area of `colour`, and its entry in the window list."""
        app = self.start(App.testapp("--fill", colour, "--title", title, "--x", x, "--y", y,
                                     "--width", width, "--height", height))
        return app, self.listed(title)

    def listed(self, title, wanted=lambda w: True):
        def find():
            windows = self.zelk_ok("windows")["windows"]
            return next((w for w in windows if w["title"] == title and wanted(w)), None)
        return wait_until(find, what=f"the window {title!r} in the window list")

    def probe(self, *options):
        probe = self.start(App([PROBE, *map(str, options)], reports=True))
        probe.start_event = probe.wait_event(lambda e: e.get("event") in ("started", "refused"),
                                             what="the capture to start")
        return probe

    def ask(self, app, request):
        app.process.stdin.write(request + "\n")
        app.process.stdin.flush()
        word = request.split(" ", 1)[0]
        app.wait_event(lambda e: e["event"] == "did" and e["request"] == word, what=f"the answer to {request!r}")

    def stop(self, probe):
        probe.process.stdin.write("stop\n")
        probe.process.stdin.flush()
        probe.wait_event(lambda e: e.get("event") == "stopped", what="the stream to stop")
        self.assertEqual(probe.process.wait(timeout=30), 0)

    def test_display_is_read_when_it_changes_and_idle_otherwise(self):
        display = self.zelk_ok("windows")["displays"][0]
        app, window = self.fill(RED, "Capture display")
        centre = (int(window["x"] + window["width"] / 2), int(window["y"] + window["height"] / 2))
        probe = self.probe("--display", display["id"], "--fps", 30, "--point", *centre)
        first = probe.wait_event(sample, what="the first sample")
        self.assertEqual((first["status"], first["width"], first["height"], first["pixel"][:3]),
                         (0, display["width"], display["height"], bgr(RED)))

        idle = [probe.wait_event(sample, what="an idle sample") for _ in range(10)]
        self.assertTrue(any(s["status"] == 1 for s in idle), idle)
        self.assertTrue(all("width" not in s for s in idle if s["status"] == 1), idle)
        times = [s["time"] for s in idle]
        self.assertEqual(times, sorted(times))

        probe.drain()
        self.ask(app, f"colour {GREEN}")
        changed = probe.wait_event(lambda e: sample(e) and e["status"] == 0, what="a new picture")
        self.assertEqual(changed["pixel"][:3], bgr(GREEN))
        self.stop(probe)

    def test_window_records_its_own_pixels_and_size_under_a_cover(self):
        _, covered = self.fill(RED, "Capture covered")
        self.fill(BLUE, "Capture cover")
        front = self.listed("Capture cover")
        self.assertLess(abs(front["x"] - covered["x"]) + abs(front["y"] - covered["y"]), 40,
                        "the cover does not lie over the window")
        display = self.zelk_ok("windows")["displays"][0]
        centre = (int(covered["x"] + covered["width"] / 2), int(covered["y"] + covered["height"] / 2))
        on_screen = self.probe("--display", display["id"], "--point", *centre)
        self.assertEqual(on_screen.wait_event(sample)["pixel"][:3], bgr(BLUE))
        self.stop(on_screen)

        probe = self.probe("--window", covered["id"], "--fps", 30)
        own = probe.wait_event(lambda e: sample(e) and e["status"] == 0 and e["pixel"][:3] == bgr(RED),
                               what="the window's own colour")
        self.assertEqual((own["width"], own["height"]), (covered["width"], covered["height"]))
        self.stop(probe)

    def test_window_suspended_while_it_cannot_be_seen_then_complete_again(self):
        app, window = self.fill(GREY, "Capture hidden")
        probe = self.probe("--window", window["id"], "--fps", 30)
        probe.wait_event(lambda e: sample(e) and e["status"] == 0, what="the first picture")
        for away, back in (("iconify", "deiconify"), ("hide", "show")):
            with self.subTest(away=away):
                self.ask(app, away)
                probe.wait_event(lambda e: sample(e) and e["status"] == 3, what=f"suspended after {away}")
                probe.drain()
                self.ask(app, back)
                again = probe.wait_event(lambda e: sample(e) and e["status"] != 3, what=f"a sample after {back}")
                self.assertEqual(again["status"], 0)
                # The frame may show its background until the application has drawn again.
                probe.wait_event(lambda e: sample(e) and e["status"] == 0 and e["pixel"][:3] == bgr(GREY),
                                 what=f"the window's colour after {back}")
        self.stop(probe)

    def test_resized_window_gives_pictures_of_its_new_size(self):
        app, window = self.fill(GREY, "Capture resized")
        probe = self.probe("--window", window["id"], "--fps", 30)
        first = probe.wait_event(lambda e: sample(e) and e["status"] == 0, what="the first picture")
        self.assertEqual((first["width"], first["height"]), (window["width"], window["height"]))
        self.ask(app, "resize 500 380")
        resized = self.listed("Capture resized", lambda w: w["width"] != window["width"])
        grown = probe.wait_event(lambda e: sample(e) and e["status"] == 0 and e["width"] == resized["width"],
                                 what="a picture of the new size")
        self.assertEqual(grown["height"], resized["height"])
        self.stop(probe)

    def test_closed_window_stops_the_stream_with_an_error(self):
        app, window = self.fill(GREY, "Capture closed")
        probe = self.probe("--window", window["id"], "--fps", 30)
        probe.wait_event(lambda e: sample(e) and e["status"] == 0, what="the first picture")
        app.process.stdin.write("quit\n")
        app.process.stdin.flush()
        error = probe.wait_event(lambda e: e.get("event") == "error", what="the stream's error")
        self.assertIn(str(window["id"]), error["message"])
        self.stop(probe)  # stopping after the stream stopped by itself still completes

    def test_unknown_window_is_refused_at_start(self):
        probe = self.probe("--window", 4194303)
        self.assertEqual(probe.start_event["event"], "refused")
        self.assertIn("4194303", probe.start_event["message"])

    def test_content_failure_names_the_display_and_why(self):
        cases = {
            ":4321": "Cannot open the X display :4321: no X server listens there",
            "no-colon": "Cannot open the X display no-colon: the display name cannot be read",
            None: "Cannot open the X display: DISPLAY is not set",
        }
        for display, message in cases.items():
            with self.subTest(display=display):
                env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
                if display is not None:
                    env["DISPLAY"] = display
                done = subprocess.run([PROBE, "--display", "0"], stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, timeout=60, env=env)
                content = json.loads(done.stdout.splitlines()[0])
                self.assertEqual(content, {"event": "content", "error": message})

    def test_pointer_is_drawn_in_only_when_asked(self):
        display = self.zelk_ok("windows")["displays"][0]
        _, window = self.fill(GREY, "Capture pointer")
        x, y = int(window["x"] + window["width"] / 2), int(window["y"] + window["height"] / 2)
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        region = (x - 20, y - 20, 40, 40)
        drawn = self.probe("--display", display["id"], "--fps", 30, "--cursor", "--region", *region)
        plain = self.probe("--display", display["id"], "--fps", 30, "--region", *region)
        self.assertEqual(drawn.wait_event(sample)["colours"], 1)
        self.assertEqual(plain.wait_event(sample)["colours"], 1)
        drawn.drain()
        plain.drain()
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        # Only the pointer moved: the stream that draws it has a new picture, with the pointer in it.
        moved = drawn.wait_event(lambda e: sample(e) and e["status"] == 0, what="a picture with the pointer")
        self.assertGreater(moved["colours"], 1)
        for _ in range(5):
            self.assertEqual(plain.wait_event(sample)["status"], 1)
        self.stop(drawn)
        self.stop(plain)


if __name__ == "__main__":
    unittest.main()
