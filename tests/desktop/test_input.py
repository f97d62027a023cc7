import os
import signal
import subprocess

from common import ZELK, App, DesktopTest, wait_until, zelk

# Text that needs keys the US keymap lacks (bound on the fly), capitals among them.
MIXED = "Ünïcödé first: Hello, wörld! Ça va? ÀÉÎÕÜ ñß αβγ ΔΣΩ 日本語 中文 😀👍 done."


def held():
    """Keys and buttons that the XTest devices hold down."""
    down = []
    for device in ("Virtual core XTEST keyboard", "Virtual core XTEST pointer"):
        state = subprocess.run(["xinput", "query-state", device], capture_output=True, text=True, check=True).stdout
        down += [f"{device}: {line.strip()}" for line in state.splitlines() if line.strip().endswith("=down")]
    return down


def keymap():
    return subprocess.run(["xkbcomp", "-xkb", os.environ["DISPLAY"], "-"], capture_output=True, text=True,
                          check=True).stdout


class InputTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.keymap_before = keymap()

    def assert_nothing_left(self):
        self.assertEqual(held(), [])
        self.assertEqual(keymap(), self.keymap_before, "the keyboard mapping was not restored")

    def text_of(self, app, widget="textview"):
        return app.ask(f"text {widget}", "text")["text"]

    def wait_text(self, app, expected, widget="textview"):
        wait_until(lambda: self.text_of(app, widget) == expected, what=f"{expected!r} in the {widget}")


class Mouse(InputTest):
    def test_clicks_arrive_with_their_button_count_and_modifiers(self):
        app = self.start(App.testapp())
        box, (x, y) = app.where("clickarea")
        cases = (([], 1, 1, []), (["--count", 2], 1, 2, []), (["--button", "right"], 3, 1, []),
                 (["--button", "middle"], 2, 1, []), (["--modifiers", "shift"], 1, 1, ["shift"]),
                 (["--modifiers", "ctrl"], 1, 1, ["control"]))
        for i, (options, button, count, modifiers) in enumerate(cases):
            with self.subTest(options=options):
                # Each case clicks elsewhere, so that two quick clicks never make a double click.
                at = (box["x"] + 12 + 18 * i, y)
                self.zelk_ok("click", "--pid", app.pid, "--x", at[0], "--y", at[1], *options)
                event = app.wait_event(lambda e: e["event"] == "button" and e["count"] == count,
                                       what=f"a click with count {count}")
                self.assertEqual((event["button"], event["modifiers"], event["x"], event["y"]),
                                 (button, modifiers, at[0], at[1]))
                if count == 1:
                    self.assertFalse([e for e in app.seen if e["event"] == "button"])
                app.drain()
        _, (ok_x, ok_y) = app.where("OK")
        self.zelk_ok("click", "--pid", app.pid, "--x", ok_x, "--y", ok_y)
        app.wait_event(lambda e: e == {"event": "clicked", "widget": "OK"}, what="OK to be clicked")
        self.assert_nothing_left()

    def test_points_are_taken_from_the_primary_display_corner(self):
        subprocess.run(["xrandr", "--setmonitor", "*shifted", "600/160x500/130+300+200", "none"], check=True)
        try:
            app = self.start(App.testapp())
            _, (x, y) = app.where("clickarea")  # root coordinates
            self.zelk_ok("click", "--pid", app.pid, "--x", x - 300, "--y", y - 200)
            event = app.wait_event(lambda e: e["event"] == "button", what="the click")
            self.assertEqual((event["x"], event["y"]), (x, y))
        finally:
            subprocess.run(["xrandr", "--delmonitor", "shifted"], stderr=subprocess.DEVNULL)

    def test_drag_moves_the_slider(self):
        app = self.start(App.testapp())
        box, (_, y) = app.where("slider")
        for start, end, done in ((box["x"] + 15, box["x"] + box["width"] - 5, lambda v: v >= 95),
                                 (box["x"] + box["width"] - 15, box["x"] + 2, lambda v: v <= 5)):
            self.zelk_ok("drag", "--pid", app.pid, "--x", start, "--y", y, "--to-x", end, "--to-y", y, "--ms", 300)
            wait_until(lambda: done(app.ask("value slider", "value")["value"]), what="the slider to follow")
        self.assert_nothing_left()

    def test_scroll_goes_in_the_asked_direction_by_about_the_asked_distance(self):
        app = self.start(App.testapp())
        _, (x, y) = app.where("scrolled")
        offset = lambda: app.ask("value scrolled", "value")["value"]
        self.zelk_ok("scroll", "--pid", app.pid, "--x", x, "--y", y, "--dy", 300)
        wait_until(lambda: 200 <= offset() <= 400, what="the view to scroll down about 300 pixels")
        before = offset()
        self.zelk_ok("scroll", "--pid", app.pid, "--x", x, "--y", y, "--dy", -150, "--ms", 100)
        wait_until(lambda: 100 <= before - offset() <= 200, what="the view to scroll up about 150 pixels")
        self.assert_nothing_left()


class Keyboard(InputTest):
    def test_named_keys_arrive_as_those_keys(self):
        app = self.start(App.testapp())
        app.ask("focus entry", "focused")
        cases = (("return", [], "Return", []), ("RETURN", [], "Return", []),
                 ("a", ["--modifiers", "shift"], "A", ["shift"]), ("left", [], "Left", []), ("right", [], "Right", []),
                 ("up", [], "Up", []), ("down", [], "Down", []), ("f1", [], "F1", []), ("f5", [], "F5", []),
                 ("f12", [], "F12", []), ("escape", [], "Escape", []))
        for name, options, keyval, modifiers in cases:
            with self.subTest(key=name):
                app.drain()
                self.zelk_ok("key", "--pid", app.pid, "--key", name, *options)
                event = app.wait_event(lambda e: e["event"] == "key" and e["keyval"] not in ("Shift_L", "Shift_R"),
                                       what=f"the key {name}")
                self.assertEqual((event["keyval"], event["modifiers"]), (keyval, modifiers))
                if keyval == "Return":
                    app.wait_event(lambda e: e["event"] == "activate", what="return to activate the entry")
        self.assert_nothing_left()

    def test_typed_text_arrives_exactly(self):
        app = self.start(App.testapp())
        app.ask("focus textview", "focused")
        self.zelk_ok("type", "--pid", app.pid, "--text", "Grüße, Ελλάδα 東京 🎉\nnext line")
        self.wait_text(app, "Grüße, Ελλάδα 東京 🎉\nnext line")
        self.assert_nothing_left()
        app.ask("focus entry", "focused")
        self.zelk_ok("type", "--pid", app.pid, "--text", MIXED, "--cps", 100)
        self.wait_text(app, MIXED, widget="entry")
        self.assert_nothing_left()

    def test_typing_into_a_window_of_hundreds_of_widgets(self):
        app = self.start(App.testapp("--buttons", 400))
        app.ask("focus textview", "focused")
        self.zelk_ok("type", "--pid", app.pid, "--text", "Ça 日本 ΔΩ 😀")
        self.wait_text(app, "Ça 日本 ΔΩ 😀")
        self.zelk_ok("type", "--pid", app.pid, "--text", " " + MIXED, "--cps", 100)
        self.wait_text(app, "Ça 日本 ΔΩ 😀 " + MIXED)
        self.assert_nothing_left()

    def test_an_interrupted_type_releases_every_key_and_restores_the_mapping(self):
        app = self.start(App.testapp())
        app.ask("focus textview", "focused")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                before = self.text_of(app)
                typing = subprocess.Popen([ZELK, "type", "--pid", str(app.pid), "--text", MIXED, "--cps", "20"],
                                          stdout=subprocess.PIPE, text=True)
                # Interrupted in the middle: some text typed, and a key bound for it.
                app.wait_event(lambda e: e["event"] == "text" and len(e["text"]) >= len(before) + 3,
                               what="typing to begin")
                wait_until(lambda: keymap() != self.keymap_before, what="a key to be bound")
                typing.send_signal(sig)
                self.assertEqual(typing.wait(timeout=30), -sig)
                self.assertEqual(typing.stdout.read(), "")
                typing.stdout.close()
                self.assert_nothing_left()
                typed = self.text_of(app)[len(before):]
                self.assertTrue(MIXED.startswith(typed), typed)
                self.assertGreaterEqual(len(typed), 3)


class Delivery(InputTest):
    def test_events_reach_only_the_target_process(self):
        target = self.start(App.testapp("--title", "Target", "--x", 40, "--y", 40))
        other = self.start(App.testapp("--title", "Other", "--x", 40, "--y", 40))
        for app in (target, other):
            app.ask("focus textview", "focused")
        windows = lambda: zelk("windows").value["windows"]
        other_window = wait_until(lambda: [w for w in windows() if w["pid"] == other.pid], what="the other window")[0]
        subprocess.run(["xdotool", "windowactivate", str(other_window["id"])], check=True)
        wait_until(lambda: [w["pid"] for w in windows() if w["frontmostApp"]] == [other.pid], what="the other in front")

        # The target comes to the front for its text; the window in front gets nothing.
        self.zelk_ok("type", "--pid", target.pid, "--text", "for the target")
        self.wait_text(target, "for the target")
        self.assertEqual(self.text_of(other), "")

        # A click at a point that the other window covers goes to the target, raised first.
        subprocess.run(["xdotool", "windowactivate", str(other_window["id"])], check=True)
        wait_until(lambda: [w["pid"] for w in windows() if w["frontmostApp"]] == [other.pid], what="the other in front")
        _, (x, y) = target.where("clickarea")
        other.drain()
        self.zelk_ok("click", "--pid", target.pid, "--x", x, "--y", y)
        target.wait_event(lambda e: e["event"] == "button", what="the target's click")
        self.text_of(other)  # a round trip, after which a stray click would have been reported
        self.assertFalse([e for e in other.seen if e["event"] == "button"], other.seen)

        # Focus taken away in the middle of typing: the rest still goes to the target only.
        target.drain()
        typing = subprocess.Popen([ZELK, "type", "--pid", str(target.pid), "--text", " and more", "--cps", "8"],
                                  stdout=subprocess.DEVNULL)
        target.wait_event(lambda e: e["event"] == "text" and e["text"].endswith(" a"), what="typing to begin")
        subprocess.run(["xdotool", "windowactivate", str(other_window["id"])], check=True)
        self.assertEqual(typing.wait(timeout=60), 0)
        self.wait_text(target, "for the target and more")
        self.assertEqual(self.text_of(other), "")

        # A process that shows no window gets nothing, and nothing else does either.
        sleeper = subprocess.Popen(["sleep", "60"])
        try:
            other.drain()
            target.drain()
            for words in (("type", "--text", "nobody"), ("key", "--key", "a"), ("click", "--x", x, "--y", y)):
                self.assertEqual(self.zelk_ok(*words[:1], "--pid", sleeper.pid, *words[1:]), {"ok": True})
        finally:
            sleeper.kill()
            sleeper.wait()
        self.assertEqual((self.text_of(target), self.text_of(other)), ("for the target and more", ""))
        for app in (target, other):
            self.assertFalse([e for e in app.seen if e["event"] in ("key", "button")], app.seen)
        self.assert_nothing_left()
