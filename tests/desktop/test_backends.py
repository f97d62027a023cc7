"""The cases every backend passes, run on the kind of desktop the test starts in (ZELK_DESKTOP_KIND): window
commands, element commands in screen coordinates, input that reaches the target and nothing else, recording,
permissions and the agents' screenshot. What the tool answers is checked against what the compositor or
window manager shows, never against the tool itself."""
import os
import subprocess
import tempfile

from common import (ON_GNOME, ON_SWAY, WAIT, App, DesktopTest, gnome_call, gnome_work_area, shown_windows, wait_shown,
                    wait_until, zelk)
from mcp_wire import decode, image_of, started
from test_input import MIXED
from test_record import Recording, probe

DISPLAY_SIZE = tuple(int(n) for n in os.environ.get("ZELK_DESKTOP_GEOMETRY", "1280x800").split("x")[:2])


def rectangle(window):
    return tuple(window[k] for k in ("x", "y", "width", "height"))


def inside(point, window):
    x, y = point
    return window["x"] <= x < window["x"] + window["width"] and window["y"] <= y < window["y"] + window["height"]


def named(elements, name):
    return [e for e in elements if e.get("name") == name]


def listed(pid):
    """The tool's windows of process `pid`."""
    answer = zelk("windows").value or {}
    return [w for w in answer.get("windows", []) if w["pid"] == pid]


def place(x, y, *options):
    """The test application with its window's corner at x, y: asked of the window manager on X11, moved by the
    compositor on sway, where an application has no say over its place."""
    app = App.testapp("--x", x, "--y", y, *options)
    if ON_GNOME:
        window = wait_shown(app.pid)
        # The shell keeps windows below its top bar (y counts from there) and wholly on the screen: the window
        # may end higher up than asked.
        y += gnome_work_area()["y"]
        gnome_call("MoveResize", "(uiiii)", window["id"], x, y, 0, 0)
        wait_until(lambda: (lambda shown: shown[0] == x and shown[1] <= y)(rectangle(wait_shown(app.pid))),
                   what=f"the window at {x}, {y} or above")
    elif ON_SWAY:
        wait_shown(app.pid)
        subprocess.run(["swaymsg", f"[pid={app.pid}]", "move", "absolute", "position", str(x), str(y)],
                       check=True, stdout=subprocess.DEVNULL, timeout=WAIT)
        wait_until(lambda: rectangle(wait_shown(app.pid))[:2] == (x, y), what=f"the window at {x}, {y}")
    return app


class Backend(DesktopTest):
    """Each test starts the test application and waits until it is shown and its tree can be read."""

    def setUp(self):
        super().setUp()
        self.app = self.start(App.testapp())
        self.window = wait_shown(self.app.pid)
        self.readable(self.app.pid)

    def readable(self, pid):
        def probe_tree():
            result = zelk("elements", "--pid", pid)
            return result.status == 0 and named(result.value["elements"], "OK") and result.value["elements"]
        return wait_until(probe_tree, what="the application's accessibility tree")

    def text_of(self, app, widget):
        return app.ask(f"text {widget}", "text")["text"]


class Windows(Backend):
    def test_windows_lists_the_application_as_it_is_shown(self):
        mine = wait_until(lambda: listed(self.app.pid), what="the window in the window list")
        self.assertEqual(len(mine), 1, mine)
        window = wait_shown(self.app.pid)
        self.assertEqual((mine[0]["title"], mine[0]["onScreen"]), ("Zelk Test App", True))
        self.assertEqual(rectangle(mine[0]), rectangle(window))

    def test_frame_moves_and_resizes_and_the_compositor_agrees(self):
        # Below the top bar of a GNOME session, which keeps windows out of it.
        for words in (("--x", 40, "--y", 50), ("--width", 900, "--height", 640),
                      ("--x", 120, "--y", 90, "--width", 820, "--height", 600)):
            with self.subTest(frame=words):
                answer = self.zelk_ok("frame", "--pid", self.app.pid, *words)
                asked = dict(zip(words[::2], words[1::2]))
                for key in ("x", "y", "width", "height"):
                    if f"--{key}" in asked:
                        self.assertEqual(answer[key], asked[f"--{key}"], answer)
                wait_until(lambda: rectangle(wait_shown(self.app.pid)) == rectangle(answer),
                           what=f"the window at {rectangle(answer)}; shown {rectangle(wait_shown(self.app.pid))}")
                self.assertEqual([rectangle(w) for w in listed(self.app.pid)], [rectangle(answer)])

    def test_restore_brings_the_application_back_in_front(self):
        other = self.start(App.testapp("--title", "Other"))
        wait_until(lambda: wait_shown(other.pid)["focused"], what="the other window to take the focus")
        self.assertEqual(self.zelk_ok("restore", "--pid", self.app.pid), {"frontmost": True})
        wait_until(lambda: wait_shown(self.app.pid)["focused"], what="the application's window to have the focus")
        front = [w["pid"] for w in self.zelk_ok("windows")["windows"] if w["frontmostApp"]]
        self.assertEqual(front, [self.app.pid])


class Elements(Backend):
    def test_find_and_elements_answer_screen_coordinates(self):
        elements = self.zelk_ok("elements", "--pid", self.app.pid)["elements"]
        window = wait_shown(self.app.pid)
        for widget, name in (("OK", "OK"), ("entry", "Name field"), ("slider", "Volume"), ("textview", "Notes")):
            with self.subTest(element=name):
                box, centre = self.app.where(widget)
                [element] = named(elements, name)
                found = self.zelk_ok("find", "--pid", self.app.pid, "--name", name)["element"]
                for answer in (element, found):
                    self.assertEqual(rectangle(answer), rectangle(box), answer)
                self.assertTrue(inside(centre, window), (centre, window))

    def test_element_actions_reach_the_application(self):
        cases = (
            (("press", "--name", "Save"), lambda e: e == {"event": "clicked", "widget": "Save"}),
            (("press", "--name", "Check me"), lambda e: e["event"] == "toggled" and e["active"]),
            (("setvalue", "--name", "Name field", "--text", "Grüße 東京"),
             lambda e: e["event"] == "text" and e["widget"] == "entry" and e["text"] == "Grüße 東京"),
        )
        for words, arrived in cases:
            with self.subTest(command=words):
                self.zelk_ok(words[0], "--pid", self.app.pid, *words[1:])
                self.app.wait_event(arrived, what=f"what {words} does")
        for name, widget in (("Name field", "entry"), ("Notes", "textview")):
            with self.subTest(focus=name):
                self.zelk_ok("focus", "--pid", self.app.pid, "--name", name)
                wait_until(lambda: self.app.ask("focused", "focus")["focus"] == widget, what=f"focus on {widget}")


class Input(Backend):
    def test_pointer_input_lands_where_it_is_aimed(self):
        app = self.app
        _, ok = app.where("OK")
        _, area = app.where("clickarea")
        slider, (_, slider_y) = app.where("slider")
        _, scrolled = app.where("scrolled")
        value = lambda name: app.ask(f"value {name}", "value")["value"]
        cases = (
            ("click a button", ("click", "--x", ok[0], "--y", ok[1]),
             lambda: app.wait_event(lambda e: e == {"event": "clicked", "widget": "OK"}, what="OK clicked")),
            ("double click with a modifier", ("click", "--x", area[0], "--y", area[1], "--count", 2,
                                              "--modifiers", "shift"),
             lambda: app.wait_event(lambda e: e["event"] == "button" and e["count"] == 2 and e["modifiers"] == ["shift"],
                                    what="the double click")),
            ("scroll", ("scroll", "--x", scrolled[0], "--y", scrolled[1], "--dy", 300),
             lambda: wait_until(lambda: 200 <= value("scrolled") <= 400, what="the view to scroll about 300")),
            ("drag", ("drag", "--x", slider["x"] + 15, "--y", slider_y, "--to-x", slider["x"] + slider["width"] - 5,
                      "--to-y", slider_y, "--ms", 300),
             lambda: wait_until(lambda: value("slider") >= 95, what="the slider to follow")),
        )
        for label, words, arrived in cases:
            with self.subTest(label):
                app.drain()
                self.zelk_ok(words[0], "--pid", app.pid, *words[1:])
                arrived()

    def test_keys_and_text_arrive_exactly(self):
        app = self.app
        app.ask("focus entry", "focused")
        for name, options, keyval, modifiers in (("s", ["--modifiers", "ctrl"], "s", ["control"]),
                                                 ("a", ["--modifiers", "shift"], "A", ["shift"]),
                                                 ("f5", [], "F5", []), ("escape", [], "Escape", [])):
            with self.subTest(key=name, options=options):
                app.drain()
                self.zelk_ok("key", "--pid", app.pid, "--key", name, *options)
                event = app.wait_event(lambda e: e["event"] == "key" and not e["keyval"].startswith(("Shift", "Control")),
                                       what=f"the key {name}")
                self.assertEqual((event["keyval"], event["modifiers"]), (keyval, modifiers))
        self.zelk_ok("key", "--pid", app.pid, "--key", "return")
        app.wait_event(lambda e: e["event"] == "activate", what="return to activate the entry")

        # The first character is the one a keyboard that has just appeared loses.
        for widget, text in (("entry", MIXED), ("textview", "Grüße, Ελλάδα 東京 🎉\nnext line")):
            with self.subTest(type=widget):
                app.ask(f"focus {widget}", "focused")
                if ON_GNOME:
                    # Text the US keys do not type arrives through the input method, which GTK 3 inserts at the
                    # cursor without replacing the selection that focusing the entry made.
                    self.zelk_ok("key", "--pid", app.pid, "--key", "delete")
                self.zelk_ok("type", "--pid", app.pid, "--text", text)
                wait_until(lambda: self.text_of(app, widget) == text,
                           what=f"{text!r} in the {widget}; it has {self.text_of(app, widget)!r}")

    def test_input_reaches_no_other_application(self):
        self.app.stop()
        small = ("--width", 700, "--height", 420)
        target = self.start(place(0, 0, "--title", "Target", *small))
        other = self.start(place(560, 340, "--title", "Other", *small))
        for app in (target, other):
            app.ask("focus entry", "focused")
        target_window, other_window = wait_shown(target.pid), wait_shown(other.pid)

        # Typed text goes to the target, though the other application had the focus last.
        self.zelk_ok("type", "--pid", target.pid, "--text", "ça 😀")
        wait_until(lambda: self.text_of(target, "entry") == "ça 😀", what="the text in the target")
        self.assertEqual(self.text_of(other, "entry"), "")

        # A point that only the other window covers, and a process that shows no window: nothing is sent.
        _, point = other.where("clickarea")
        self.assertFalse(inside(point, target_window), (point, target_window))
        self.assertTrue(inside(point, other_window), (point, other_window))
        sleeper = subprocess.Popen(["sleep", "600"])
        try:
            target.drain()
            other.drain()
            cases = ((target.pid, ("click", "--x", point[0], "--y", point[1])),
                     (target.pid, ("scroll", "--x", point[0], "--y", point[1], "--dy", 200)),
                     (sleeper.pid, ("click", "--x", point[0], "--y", point[1])),
                     (sleeper.pid, ("type", "--text", "nobody")),
                     (sleeper.pid, ("key", "--key", "a")))
            for pid, words in cases:
                with self.subTest(pid="target" if pid == target.pid else "windowless", command=words[0]):
                    zelk(words[0], "--pid", pid, *words[1:])
        finally:
            sleeper.kill()
            sleeper.wait()
        for app, text in ((target, "ça 😀"), (other, "")):
            self.assertEqual(self.text_of(app, "entry"), text)  # a round trip: stray input would have come first
            self.assertEqual(app.ask("value scrolled", "value")["value"], 0)
            self.assertFalse([e for e in app.seen if e["event"] in ("key", "button", "clicked", "text")], app.seen)


class Capture(Backend):
    def test_record_gives_a_movie_of_the_display_and_of_a_window(self):
        [window] = wait_until(lambda: listed(self.app.pid), what="the window in the window list")
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o777)  # on GNOME the tool runs as the desktop's user
            for label, words, size in (("display", (), DISPLAY_SIZE),
                                       ("window", ("--window-id", window["id"]), (window["width"], window["height"]))):
                with self.subTest(label):
                    path = os.path.join(folder, label + ".mov")
                    # Its standard input stays open: the end of it would stop the recording.
                    recording = Recording("--output", path, "--fps", 10, "--max", 2, *words)
                    try:
                        status, events, error = recording.end()
                    finally:
                        recording.kill()
                    self.assertEqual((status, events[-1]["event"], events[-1]["status"]), (0, "stopped", "ok"),
                                     (events, error))
                    movie = probe(path)
                    self.assertIsNotNone(movie, events)
                    self.assertGreater(movie["duration"], 1.0, movie)
                    # Encoders want even sizes: a window's odd side may lose its last pixel.
                    self.assertLessEqual(abs(movie["width"] - size[0]), 1, (movie, size))
                    self.assertLessEqual(abs(movie["height"] - size[1]), 1, (movie, size))

    def test_closing_the_recorded_window_stops_the_recording_and_keeps_the_movie(self):
        closing = self.start(App.testapp("--title", "Closing", "--fill", "e61e1e"))
        [window] = wait_until(lambda: listed(closing.pid), what="the closing window in the window list")
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o777)  # on GNOME the tool runs as the desktop's user
            path = os.path.join(folder, "closing.mov")
            recording = Recording("--output", path, "--fps", 10, "--window-id", window["id"])
            try:
                recording.wait_event("started")
                closing.process.stdin.write("quit\n")
                closing.process.stdin.flush()
                status, events, error = recording.end()
            finally:
                recording.kill()
            names = [e["event"] for e in events]
            self.assertEqual((status, names[-2:], events[-1]["status"]), (0, ["error", "stopped"], "ok"),
                             (events, error))
            self.assertIsNotNone(probe(path), events)

    def test_permissions_are_granted_and_the_screenshot_has_the_display_size(self):
        self.assertEqual(self.zelk_ok("permissions"), {"accessibility": True, "screenRecording": True})
        server = started()
        try:
            result = server.call("screenshot", {"format": "png", "original": True})
            self.assertFalse(result.get("isError"), result["content"][0]["text"])
            picture, mime = image_of(result)
            width, height, _ = decode(picture)
            self.assertEqual((mime, width, height), ("image/png", *DISPLAY_SIZE))
            checks = {c["name"]: c for c in server.call("doctor")["structuredContent"]["checks"]}
        finally:
            server.close()
        needed = (("compositor", "Wayland display", "zwlr_virtual_pointer_manager_v1",
                   "zwp_virtual_keyboard_manager_v1", "zwlr_screencopy_manager_v1") if ON_SWAY
                  else ("GNOME Shell", "zelk-screen shell extension", "remote desktop", "screen cast") if ON_GNOME
                  else ("display", "XTEST", "screen capture"))
        for name in needed:
            self.assertTrue(checks[name]["ok"], checks[name])
