"""The server's screenshot and doctor tools on a virtual desktop: the pictures decode to the size they state
and show what they say (a covered window its own pixels), and the doctor answers on a desktop with and
without a display."""
import json
import os
import unittest

from common import App, DesktopTest, wait_until, zelk
from mcp_wire import decode, image_of, started

RED, BLUE = "ff0000", "0000ff"


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))


def pixels_in(width, raw, box):
    """The RGB pixels of the decoded picture inside box (x, y, w, h), picture coordinates."""
    x0, y0, w, h = box
    return [tuple(raw[((y0 + y) * width + x0 + x) * 3:((y0 + y) * width + x0 + x) * 3 + 3])
            for y in range(h) for x in range(w)]


class ScreenshotTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.server = started()

    def tearDown(self):
        self.server.close()
        super().tearDown()

    def fill(self, colour, title, x=200, y=150, width=320, height=240):
        self.start(App.testapp("--fill", colour, "--title", title, "--x", x, "--y", y,
                               "--width", width, "--height", height, "--no-menu"))

        def listed():
            windows = zelk("windows").value["windows"]
            return next((w for w in windows if w["title"] == title), None)
        return wait_until(listed, what=f"the window {title!r} in the window list")

    def shot(self, arguments):
        result = self.server.call("screenshot", arguments)
        self.assertFalse(result.get("isError"), result["content"][0]["text"])
        structured = result["structuredContent"]
        self.assertEqual(json.loads(result["content"][0]["text"]), structured)
        picture, mime = image_of(result)
        width, height, raw = decode(picture)
        self.assertEqual((width, height), (structured["width"], structured["height"]))
        return structured, mime, raw

    def test_display_picture_fits_a_vision_model_and_maps_back_to_the_screen(self):
        display = zelk("windows").value["displays"][0]
        structured, mime, _ = self.shot({})
        self.assertEqual(mime, "image/jpeg")
        self.assertEqual(structured["screen"], {k: display[k] for k in ("x", "y", "width", "height")})
        self.assertLessEqual(max(structured["width"], structured["height"]), 1568)
        self.assertLessEqual(structured["width"] * structured["height"], 1.15e6)
        self.assertAlmostEqual(structured["scale"], structured["width"] / display["width"])

        original, mime, _ = self.shot({"format": "png", "original": True})
        self.assertEqual(mime, "image/png")
        self.assertEqual((original["width"], original["height"]), (display["width"], display["height"]))

    def test_covered_window_shows_its_own_pixels(self):
        covered = self.fill(RED, "Shot covered")
        cover = self.fill(BLUE, "Shot cover")
        self.assertLess(abs(cover["x"] - covered["x"]) + abs(cover["y"] - covered["y"]), 40,
                        "the cover does not lie over the window")
        structured, _, raw = self.shot({"window": covered["id"], "format": "png", "original": True})
        self.assertEqual(structured["window"], covered["id"])
        self.assertEqual(structured["screen"], {k: covered[k] for k in ("x", "y", "width", "height")})
        # The middle half of the window is client area whatever the window manager's frame: all of it red.
        w, h = structured["width"], structured["height"]
        middle = pixels_in(w, raw, (w // 4, h // 4, w // 2, h // 2))
        self.assertEqual(set(middle), {rgb(RED)})

    def test_rectangle_shows_that_part_of_the_screen(self):
        window = self.fill(BLUE, "Shot rectangle")
        rect = {"x": window["x"] + 60, "y": window["y"] + 80, "width": 50, "height": 30}
        structured, _, raw = self.shot({"rect": rect, "format": "png"})
        self.assertEqual(structured["screen"], rect)
        self.assertEqual(set(pixels_in(50, raw, (0, 0, 50, 30))), {rgb(BLUE)})

    def test_marks_outline_the_elements_a_snapshot_lists(self):
        app = self.start(App.testapp("--buttons", 6, "--title", "Shot marks"))
        window = wait_until(lambda: next((w for w in zelk("windows").value["windows"] if w["title"] == "Shot marks"),
                                         None), what="the window in the window list")
        structured, _, _ = self.shot({"pid": app.pid, "marks": True})
        self.assertEqual(structured["window"], window["id"])
        self.assertGreaterEqual(structured["marks"], 6)

    def test_failures_are_one_line(self):
        cases = [
            ({"window": 4000000000}, "No window 4000000000: the windows tool lists the windows there are"),
            ({"display": 9}, "No display 9: there is 1 display"),
            ({"rect": {"x": -5000, "y": -5000, "width": 10, "height": 10}},
             "The rectangle -5000,-5000 10×10 lies outside every display"),
        ]
        for arguments, line in cases:
            with self.subTest(arguments=arguments):
                result = self.server.call("screenshot", arguments)
                self.assertTrue(result.get("isError"))
                self.assertEqual(result["content"], [{"type": "text", "text": line}])


class DoctorTest(DesktopTest):
    def test_a_working_desktop_passes_the_display_and_extension_checks(self):
        server = started()
        try:
            result = server.call("doctor")
        finally:
            server.close()
        self.assertFalse(result.get("isError"))
        checks = {c["name"]: c for c in result["structuredContent"]["checks"]}
        for name in ("display", "XTEST", "RANDR", "DAMAGE", "screen capture", "accessibility module",
                     "session bus", "accessibility bus", "movie module", "Unicode module"):
            self.assertTrue(checks[name]["ok"], checks[name])
        for check in checks.values():
            self.assertEqual("remedy" in check, not check["ok"], check)

    def test_without_a_display_it_still_answers_with_remedies(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        server = started(env=env)
        try:
            result = server.call("doctor")
        finally:
            server.close()
        self.assertFalse(result.get("isError"))
        answer = result["structuredContent"]
        self.assertFalse(answer["ok"])
        checks = {c["name"]: c for c in answer["checks"]}
        self.assertEqual(checks["display"]["detail"], "DISPLAY is not set")
        self.assertTrue(checks["display"]["remedy"])
        self.assertFalse(checks["XTEST"]["ok"])

    def test_under_a_wayland_compositor_it_cannot_drive_it_says_so(self):
        # A Wayland session without sway's socket: the X11 backend serves what XWayland shows.
        env = dict(os.environ, WAYLAND_DISPLAY="wayland-elsewhere")
        env.pop("SWAYSOCK", None)
        server = started(env=env)
        try:
            result = server.call("doctor")
        finally:
            server.close()
        checks = {c["name"]: c for c in result["structuredContent"]["checks"]}
        self.assertFalse(checks["Wayland session"]["ok"])
        self.assertIn("not supported yet", checks["Wayland session"]["detail"])
        self.assertTrue(checks["display"]["ok"], checks["display"])


if __name__ == "__main__":
    unittest.main()
