"""Where things are on sway, checked against what the applications and the compositor say: objects in popups,
windows of one title, the frame a window takes, and scroll distances. Each check compares the tool's answer with
the application's own report (where a press landed, how far a view moved, its size) or sway's tree."""
import os
import unittest

from common import HERE, ON_SWAY, PYTHON, WAIT, App, DesktopTest, sway_tree, wait_until, zelk


def sway_views(pid):
    """The process's windows in sway's tree: the frame (title bar included) and the content's rectangle."""
    found = []

    def walk(node):
        if node.get("pid") == pid and node["type"] in ("con", "floating_con"):
            rect, content = node["rect"], node["window_rect"]
            title = node.get("deco_rect", {}).get("height", 0)
            found.append({"frame": (rect["x"], rect["y"] - title, rect["width"], rect["height"] + title),
                          "content": (rect["x"] + content["x"], rect["y"] + content["y"], content["width"],
                                      content["height"]),
                          "focused": node["focused"]})
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)

    walk(sway_tree())
    return found


@unittest.skipUnless(ON_SWAY, "sway's geometry")
class SwayGeometryTest(DesktopTest):
    def fixture(self, *options):
        env = dict(os.environ, GDK_BACKEND="wayland")
        app = self.start(App([PYTHON, os.path.join(HERE, "fixture_geometry.py"), *map(str, options)], reports=True,
                             env=env))
        app.wait_event(lambda e: e["event"] == "ready", timeout=3 * WAIT, what="the fixture's window")
        wait_until(lambda: sway_views(app.pid), what="the fixture's window in sway's tree")
        return app

    def element(self, app, name, *more):
        return self.zelk_ok("find", "--pid", app.pid, "--name", name, *more)["element"]

    def press_near_corner(self, app, popup, item):
        """Presses 3 pixels inside the top-left corner of the item the tool finds: the popup must see the press
        there on that item. (A GTK 3 menu lets a click that comes right after it opened choose nothing.)"""
        box = self.element(app, item, "--role", "AXMenuItem" if popup != "Popover" else "AXButton")
        self.zelk_ok("click", "--pid", app.pid, "--x", box["x"] + 3, "--y", box["y"] + 3)
        pressed = app.wait_event(lambda e: e["event"] == "pressed", what=f"a press on {popup}'s items")
        self.assertEqual(pressed["item"], item, f"{popup}: {box} is drawn elsewhere")
        self.assertLessEqual(abs(pressed["x"] - 3), 1, f"{popup}: {box} lies off where {item} is drawn: {pressed}")
        self.assertLessEqual(abs(pressed["y"] - 3), 1, f"{popup}: {box} lies off where {item} is drawn: {pressed}")

    def test_gtk3_popup_items_are_where_they_are_drawn(self):
        # A combo box's list lies over the box, a menu below its button; with a header bar the window's own
        # shadow lies around both.
        for options in ((), ("--csd",)):
            with self.subTest(options=options):
                app = self.fixture("--gtk", 3, *options)
                app.ask("open Names", "open")
                app.wait_event(lambda e: e["event"] == "opened", what="the combo box's list")
                self.press_near_corner(app, "Names", "Benjamin")
                app.wait_event(lambda e: e["event"] == "chosen" and e["item"] == "Benjamin", what="Benjamin chosen")
                button = self.element(app, "Menu", "--role", "AXCheckBox")
                self.zelk_ok("click", "--pid", app.pid, "--x", button["x"] + button["width"] / 2,
                             "--y", button["y"] + button["height"] / 2)
                app.wait_event(lambda e: e["event"] == "opened", what="the menu")
                self.press_near_corner(app, "Menu", "Otto")
                app.stop()

    def test_gtk4_popover_items_are_about_where_they_are_drawn(self):
        # GTK 4.8 does not say where a popover lies: the tool takes the place GTK gives it under its button, which
        # misses the popover's shadow by a pixel or two.
        app = self.fixture("--gtk", 4)
        for item in ("Anna", "Otto"):
            # A click that reaches sway before it shows the just-opened popover lands outside it and closes it
            # (seen about once in ten runs on a loaded machine): the popover is opened again, at most twice more.
            for attempt in range(3):
                app.ask("open Menu", "open")
                app.wait_event(lambda e: e["event"] == "opened", what="the popover")
                box = self.element(app, item, "--role", "AXButton")
                self.zelk_ok("click", "--pid", app.pid, "--x", box["x"] + box["width"] / 2,
                             "--y", box["y"] + box["height"] / 2)
                try:
                    pressed = app.wait_event(lambda e: e["event"] == "pressed", timeout=10,
                                             what="a press on the popover's buttons")
                    break
                except AssertionError:
                    if attempt == 2:
                        raise
            self.assertEqual(pressed["item"], item, f"{box} is drawn elsewhere")
            self.assertLessEqual(abs(pressed["x"] - box["width"] / 2), 3, f"{box} lies off {item}: {pressed}")
            self.assertLessEqual(abs(pressed["y"] - box["height"] / 2), 3, f"{box} lies off {item}: {pressed}")
            app.wait_event(lambda e: e["event"] == "chosen" and e["item"] == item, what=f"{item} chosen")

    def test_same_titled_windows_are_told_apart_by_size(self):
        app = self.fixture("--gtk", 3, "--twins")
        # The smaller twin comes second and takes the focus; the main window is the one read.
        views = wait_until(lambda: len(sway_views(app.pid)) == 2 and sway_views(app.pid), what="both windows")
        where = app.ask("where Names", "where")["box"]
        main = next(v for v in views if tuple(v["content"][2:]) == tuple(where["window"]))
        self.assertFalse(main["focused"], "the test needs the other window in front")
        box = self.element(app, "Names")
        self.assertEqual((box["x"], box["y"]), (main["content"][0] + where["x"], main["content"][1] + where["y"]))
        frame = self.zelk_ok("frame", "--pid", app.pid)
        self.assertEqual((frame["x"], frame["y"], frame["width"], frame["height"]), main["frame"])

    def test_frame_answers_the_size_the_window_took(self):
        app = self.fixture("--gtk", 3)
        # Far below the window's least size, then again once it is there.
        for _ in range(2):
            answer = self.zelk_ok("frame", "--pid", app.pid, "--width", 150, "--height", 100)
            # Settled: the application's size is the content's in sway's tree.
            view = wait_until(lambda: [v for v in sway_views(app.pid)
                                       if list(v["content"][2:]) == app.ask("size", "size")["size"]],
                              what="the window's size to settle")[0]
            self.assertEqual((answer["x"], answer["y"], answer["width"], answer["height"]), view["frame"])
            self.assertGreater(answer["width"], 150)

    def test_scroll_distances_are_pixels(self):
        # GTK 3 scrolls a smooth axis value by a power of the view's height, GTK 4 by a fixed factor.
        for gtk, view in ((3, 150), (3, 400), (4, 150)):
            with self.subTest(gtk=gtk, view=view):
                app = self.fixture("--gtk", gtk, "--view", view)
                box = app.ask("where Lines", "where")["box"]
                left, top = sway_views(app.pid)[0]["content"][:2]
                x, y = left + box["x"] + box["width"] / 2, top + box["y"] + box["height"] / 2
                for dy in (100, -40):
                    before = app.ask("value", "value")["value"]
                    self.zelk_ok("scroll", "--pid", app.pid, "--x", x, "--y", y, "--dy", dy)
                    moved = []

                    def arrived():
                        moved.append(app.ask("value", "value")["value"] - before)
                        return abs(moved[-1] - dy) <= 2

                    try:
                        wait_until(arrived, what=f"the view to move {dy} pixels")
                    except AssertionError:
                        self.fail(f"asked {dy} pixels, the view moved {moved[-1]}")
                app.stop()


if __name__ == "__main__":
    unittest.main()
