"""One table of cases over the same small application written for three toolkits (GTK 3, GTK 4, Qt 5; see
fixture_protocol.py), each case through the command line and through the agents' server: reading the controls
with their roles and boxes, finding, pressing, writing a value, clicking where find says an element is, typing,
a menu item that opens a modal dialog, and a long list scrolled mostly out of view. Every case ends with the
application still running and answering."""
import contextlib
import json
import os
import subprocess
import time

from common import HERE, ON_SWAY, PYTHON, WAIT, App, DesktopTest, wait_until, zelk
from fixture_protocol import (BUTTON, CHECK, CLOSE, COMBO, DIALOG_TITLE, ENTRY, LIST, MENU, MENU_ITEM, ROWS,
                              TITLE)
from mcp_wire import Wire

PROMPT = 3.0  # an answer that waited on the application's nested loop would take longer
SLOW = 20.0  # a long list read within this, or it counts as a hang

# Per toolkit: its fixture, the environment it starts in, and what it gives its accessibility layer that the
# others do not.
TOOLKITS = {
    "gtk3": {"script": "fixture_gtk3.py", "env": {"GDK_BACKEND": "wayland" if ON_SWAY else "x11"},
             "combo": COMBO},
    "gtk4": {"script": "fixture_gtk4.py", "env": {"GDK_BACKEND": "wayland" if ON_SWAY else "x11"},
             "combo": COMBO},
    # Qt reads its accessibility switch only when it starts; a combo box is named by its current item.
    "qt5": {"script": "fixture_qt5.py", "env": {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                                                "QT_QPA_PLATFORM": "wayland" if ON_SWAY else "xcb"},
            "combo": "Red"},
}


def accessible_windows(pid):
    """How many windows the application of process `pid` shows on the accessibility bus (0 before it registers),
    asked with calls that every toolkit answers safely (no Properties.GetAll)."""
    from gi.repository import Gio, GLib
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)

    def children(name, path):
        return bus.call_sync(name, path, "org.a11y.atspi.Accessible", "GetChildren", None,
                             GLib.VariantType("(a(so))"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    try:
        for name, path in children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"):
            owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                                  GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
            if owner == pid:
                return len(children(name, path))
        return 0
    finally:
        bus.close_sync(None)


def start_fixture(toolkit):
    env = dict(os.environ, **TOOLKITS[toolkit]["env"])
    app = App([PYTHON, os.path.join(HERE, TOOLKITS[toolkit]["script"])], reports=True, env=env)
    try:
        app.wait_event(lambda e: e["event"] == "ready", timeout=3 * WAIT, what=f"the {toolkit} fixture's window")
        wait_until(lambda: accessible_windows(app.pid), what=f"the {toolkit} fixture's window on the accessibility bus")
    except AssertionError:
        app.stop()
        raise
    return app


class CommandLine:
    name = "command line"

    def __call__(self, command, timeout=60, **options):
        """The command's answer and its failure line (one of them None), and how long it took."""
        words = [command]
        for option, value in options.items():
            words += [f"--{option}", value]
        start = time.monotonic()
        try:
            result = zelk(*words, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{command} {options} did not answer within {timeout} s") from None
        took = time.monotonic() - start
        if result.status == 0:
            assert len(result.lines) == 1, result.stdout
            return result.value, None, took
        assert result.stdout == "" and result.stderr.count("\n") == 1, (result.stdout, result.stderr)
        return None, result.stderr.rstrip("\n"), took

    def close(self):
        pass


class Server:
    name = "server"

    def __init__(self):
        self.wire = Wire()
        self.wire.initialize()

    def __call__(self, tool, timeout=60, **arguments):
        start = time.monotonic()
        result = self.wire.call(tool, arguments, timeout=timeout)
        took = time.monotonic() - start
        if result.get("isError"):
            return None, result["content"][0]["text"], took
        return result["structuredContent"], None, took

    def close(self):
        status = self.wire.close()
        assert status == 0, f"the server ended with {status}: {self.wire.stderr[-2000:]!r}"


def box(element):
    return {k: element[k] for k in ("x", "y", "width", "height")}


def centre(rectangle):
    return rectangle["x"] + rectangle["width"] // 2, rectangle["y"] + rectangle["height"] // 2


def close_to(found, expected, slack=2):
    return all(abs(found[k] - expected[k]) <= slack for k in ("x", "y", "width", "height"))


class ToolkitCases:
    """The cases; a class per toolkit below runs them, each case once per front end."""

    toolkit = None

    def setUp(self):
        super().setUp()
        self.app = self.start(start_fixture(self.toolkit))
        self.combo = TOOLKITS[self.toolkit]["combo"]
        self.fronts = [CommandLine(), Server()]
        for front in self.fronts:
            self.addCleanup(front.close)

    def ok(self, front, command, **options):
        answer, failure, took = front(command, **options)
        self.assertIsNone(failure, f"{front.name}: {command} {options}")
        return answer

    def assert_alive(self, dialog=False):
        """The application still runs, answers a request, and its modal dialog is open or not as expected."""
        self.assertIsNone(self.app.process.poll(), f"the {self.toolkit} application ended")
        self.app.process.stdin.write("ping\n")
        self.app.process.stdin.flush()
        pong = self.app.wait_event(lambda e: e["event"] == "pong", what="the application's answer to ping")
        self.assertEqual(pong["dialog"], dialog)

    @contextlib.contextmanager
    def on(self, front):
        """A subtest for one front end, on the application's reports from then on."""
        with self.subTest(front=front.name):
            self.app.drain()
            yield

    def where(self, name):
        """The boxes the application has for a widget: what the user sees and, where the toolkit's accessibility
        layer gives a narrower one, that one too."""
        where = self.app.ask(f"where {name}", "where")
        return [box(where)] + ([where["inner"]] if "inner" in where else [])

    def test_elements_lists_the_controls_with_their_roles_and_boxes(self):
        expected = [(BUTTON, {"AXButton"}), (ENTRY, {"AXTextField"}), (CHECK, {"AXCheckBox"}),
                    (self.combo, {"AXPopUpButton", "AXComboBox"}), (MENU, {"AXMenuBarItem"})]
        boxes = {name: self.where(name) for name in (BUTTON, ENTRY, CHECK, COMBO)}
        boxes[self.combo] = boxes.pop(COMBO)
        for front in self.fronts:
            with self.on(front):
                answer = self.ok(front, "elements", pid=self.app.pid)
                self.assertEqual(answer["window"]["title"], TITLE)
                for name, roles in expected:
                    # A toolkit may also list the label inside a control, under the control's name.
                    found = [e for e in answer["elements"] if e.get("name") == name and e["role"] in roles]
                    self.assertEqual(len(found), 1, f"{name} as one of {roles}: "
                                     f"{[e for e in answer['elements'] if e.get('name') == name]}")
                    if name in boxes:
                        self.assertTrue(any(close_to(box(found[0]), b) for b in boxes[name]),
                                        f"{name}: listed at {box(found[0])}, the application has it at {boxes[name]}")
                self.assert_alive()

    def test_find_answers_the_element_and_a_missing_name_fails_plainly(self):
        cases = [(BUTTON, None, "AXButton", "AXPress"), (ENTRY, None, "AXTextField", None),
                 (CHECK, "AXCheckBox", "AXCheckBox", None)]
        for front in self.fronts:
            with self.on(front):
                for name, role, want_role, action in cases:
                    options = {"pid": self.app.pid, "name": name, **({"role": role} if role else {})}
                    answer = self.ok(front, "find", **options)
                    self.assertEqual((answer["element"].get("name"), answer["element"]["role"]), (name, want_role))
                    if action:
                        self.assertIn(action, answer["actions"], name)
                _, failure, _ = front("find", pid=self.app.pid, name="Nothing like this")
                # The server adds a hint for an element scrolled out of view.
                self.assertEqual(failure.split(" in the window; ")[0], 'No element named "Nothing like this"')
                self.assert_alive()

    def test_press_performs_the_action_and_the_application_sees_it(self):
        for front in self.fronts:
            with self.on(front):
                pressed = self.ok(front, "press", pid=self.app.pid, name=BUTTON)
                self.assertEqual((pressed["element"].get("name"), pressed["via"]), (BUTTON, "AXPress"))
                self.app.wait_event(lambda e: e["event"] == "clicked" and e["widget"] == BUTTON, what="the click")
                self.ok(front, "press", pid=self.app.pid, name=CHECK)
                self.app.wait_event(lambda e: e["event"] == "toggled", what="the check box toggled")
                self.assert_alive()

    def test_setvalue_writes_what_the_application_reads_back(self):
        for front in self.fronts:
            with self.on(front):
                text = f"written by the {front.name}"
                written = self.ok(front, "setvalue", pid=self.app.pid, name=ENTRY, text=text, cps=200)
                self.assertEqual(written["via"], "value")
                wait_until(lambda: self.app.ask(f"text {ENTRY}", "text")["text"] == text, what=f"{text!r} in the entry")
                self.assert_alive()

    def test_a_click_at_the_centre_of_what_find_answers_reaches_that_control(self):
        for front in self.fronts:
            with self.on(front):
                for name, report in ((BUTTON, "clicked"), (CHECK, "toggled")):
                    found = self.ok(front, "find", pid=self.app.pid, name=name)
                    x, y = centre(found["element"])
                    self.ok(front, "click", pid=self.app.pid, x=x, y=y)
                    self.app.wait_event(lambda e, n=name, r=report: e["event"] == r and e["widget"] == n,
                                        what=f"{name} {report} by a click at ({x}, {y})")
                self.assert_alive()

    def test_type_goes_into_the_focused_entry(self):
        for front in self.fronts:
            with self.on(front):
                self.app.ask(f"focus {ENTRY}", "focused")
                wait_until(lambda: self.app.ask("focused", "focus")["focus"] == ENTRY, what="the focus in the entry")
                text = "Typed, 42!"
                self.ok(front, "type", pid=self.app.pid, text=text, cps=60)
                wait_until(lambda: self.app.ask(f"text {ENTRY}", "text")["text"] == text, what=f"{text!r} typed")
                self.assert_alive()

    def test_a_menu_item_that_opens_a_modal_dialog_answers_at_once(self):
        path = f"{MENU} > {MENU_ITEM}"
        for front in self.fronts:
            with self.on(front):
                answer, failure, took = front("menu", pid=self.app.pid, path=path)
                self.assertIsNone(failure, f"{front.name}: menu {path}")
                self.assertIs(answer.get("ok"), True, answer)
                self.assertLess(took, PROMPT, f"{path} held the tool while the dialog ran")
                self.app.wait_event(lambda e: e["event"] == "dialog" and e["state"] == "opened",
                                    what="the dialog opened")
                self.assert_alive(dialog=True)
                if front.name == "server":
                    wait_until(lambda: front("find", pid=self.app.pid, name=CLOSE, title=DIALOG_TITLE)[0],
                               what="the dialog's Close button")
                    self.ok(front, "press", pid=self.app.pid, name=CLOSE, title=DIALOG_TITLE)
                else:
                    self.ok(front, "key", pid=self.app.pid, key="escape")
                self.app.wait_event(lambda e: e["event"] == "dialog" and e["state"] == "closed",
                                    what="the dialog closed")
                found = self.ok(front, "find", pid=self.app.pid, name=BUTTON)
                self.assertEqual(found["element"].get("name"), BUTTON)
                self.assert_alive()

    def test_a_row_scrolled_out_of_view_is_pressed_itself_or_not_at_all(self):
        """A row out of view may be found where the toolkit says it is; pressing it acts on that row (through its
        action, or a click once it is scrolled into view) or refuses, and never reaches another row."""
        for front in self.fronts:
            with self.on(front):
                self.app.drain()
                answer, failure, took = front("press", pid=self.app.pid, name=ROWS[149], timeout=SLOW)
                if failure is None:
                    self.assertEqual(answer["element"].get("name"), ROWS[149])
                else:
                    self.assertIn(failure.split(" in the window; ")[0], (f'No element named "{ROWS[149]}"',
                                            "That element is not shown on screen, so no click was posted"))
                self.assert_alive()
                others = [e for e in self.app.seen + list(self.app.events.queue)
                          if e.get("event") == "selected" and e.get("widget") == LIST and e.get("item") != ROWS[149]]
                self.assertEqual(others, [], "a press meant for a row out of view selected another")

    def test_a_long_list_is_listed_within_bounds(self):
        for front in self.fronts:
            with self.on(front):
                listing, failure, took = front("elements", pid=self.app.pid, timeout=SLOW)
                self.assertIsNone(failure)
                self.assertLessEqual(len(listing["elements"]), 300)
                self.assertLess(len(json.dumps(listing)), 64 * 1024)
                self.assertIn(LIST, [e.get("name") for e in listing["elements"]])
                self.assert_alive()


class Gtk3(ToolkitCases, DesktopTest):
    toolkit = "gtk3"


class Gtk4(ToolkitCases, DesktopTest):
    toolkit = "gtk4"

    def test_a_menu_item_that_opens_a_modal_dialog_answers_at_once(self):
        """GTK 4's popover menus offer no actions and place their items on the popover's own surface, which
        nothing here can locate: the menu path fails plainly, and nothing is pressed."""
        path = f"{MENU} > {MENU_ITEM}"
        for front in self.fronts:
            with self.on(front):
                answer, failure, took = front("menu", pid=self.app.pid, path=path)
                self.assertEqual(failure, f"No menu item {path}")
                self.assertLess(took, PROMPT)
                self.assert_alive()


class Qt5(ToolkitCases, DesktopTest):
    toolkit = "qt5"


if __name__ == "__main__":
    import unittest
    unittest.main()
