"""The element and window commands against real GTK 3 applications over AT-SPI: the project's test application,
gtk3-widget-factory and zenity."""
import os
import signal
import subprocess
import threading
import time

from common import PYTHON, WAIT, App, DesktopTest, wait_until, zelk

NOT_RESPONDING = "That app is not responding"
NO_WINDOW = "That app has no window Zelk can read"


def x11_windows_listed(pid):
    """Whether the window list shows the process's windows: activation and posted input need them."""
    windows = zelk("windows").value or {}
    return any(w.get("pid") == pid for w in windows.get("windows", []))


def named(elements, name, role=None):
    return [e for e in elements if e.get("name") == name and (role is None or e["role"] == role)]


class TestAppCase(DesktopTest):
    """Each test starts the test application and waits until its tree can be read."""

    options = ()

    def setUp(self):
        super().setUp()
        self.app = self.start(App.testapp(*self.options))
        self.elements = self.readable(self.app.pid)

    def readable(self, pid, name="OK"):
        def probe():
            result = zelk("elements", "--pid", pid)
            return result.status == 0 and named(result.value["elements"], name) and result.value["elements"]
        return wait_until(probe, what="the application's accessibility tree")

    def one(self, name, role=None, elements=None):
        found = named(self.elements if elements is None else elements, name, role)
        self.assertEqual(len(found), 1, f"{name}: {found}")
        return found[0]


class Reading(TestAppCase):
    def test_elements_lists_controls_with_ax_roles_names_and_screen_rectangles(self):
        for name, role in [("OK", "AXButton"), ("Save", "AXButton"), ("Save As", "AXButton"),
                           ("Autosave", "AXButton"), ("Check me", "AXCheckBox"), ("Name field", "AXTextField"),
                           ("Locked field", "AXTextField"), ("Volume", "AXSlider"), ("Notes", "AXTextArea"),
                           ("First", "AXTab"), ("Second", "AXTab"), ("File", "AXMenuBarItem"),
                           ("Edit", "AXMenuBarItem")]:
            self.one(name, role)
        self.assertEqual(self.one("Locked field")["value"], "fixed")
        self.assertEqual(self.one("Check me")["value"], "0")
        self.assertTrue([e for e in self.elements if e["role"] == "AXTabGroup"])
        for widget, name in [("OK", "OK"), ("Check me", "Check me"), ("entry", "Name field"),
                             ("slider", "Volume"), ("textview", "Notes")]:
            box, _ = self.app.where(widget)
            element = self.one(name)
            self.assertEqual([element[k] for k in ("x", "y", "width", "height")],
                             [box[k] for k in ("x", "y", "width", "height")], name)

    def test_elements_answers_the_window_and_keeps_within_the_limit(self):
        result = self.zelk_ok("elements", "--pid", self.app.pid, "--limit", 3)
        self.assertEqual(len(result["elements"]), 3)
        self.assertTrue(result["truncated"])
        self.assertEqual(result["window"]["title"], "Zelk Test App")
        self.assertEqual(set(result["window"]), {"title", "x", "y", "width", "height"})
        whole = self.zelk_ok("elements", "--pid", self.app.pid)
        self.assertFalse(whole["truncated"])
        self.assertLess(len(whole["elements"]), 300)

    def test_find_answers_the_element_with_its_ax_actions(self):
        cases = [("Save", None, "AXButton", ["AXPress"], 1),
                 ("save", None, "AXButton", ["AXPress"], 1),
                 ("Name field", None, "AXTextField", ["AXConfirm"], 1),
                 ("Volume", "AXSlider", "AXSlider", [], 1),
                 ("Check", "AXCheckBox", "AXCheckBox", ["AXPress"], 1)]
        for name, role, want_role, actions, matches in cases:
            with self.subTest(name=name):
                words = ["find", "--pid", self.app.pid, "--name", name] + (["--role", role] if role else [])
                result = self.zelk_ok(*words)
                self.assertEqual(result["element"]["role"], want_role)
                self.assertEqual(result["actions"], actions)
                self.assertEqual(result["matches"], matches)
        missing = zelk("find", "--pid", self.app.pid, "--name", "Nothing like this")
        self.assertEqual((missing.status, missing.stderr), (1, 'No element named "Nothing like this"\n'))


class Acting(TestAppCase):
    def test_press_activates_a_button_and_toggles_the_check_box(self):
        result = self.zelk_ok("press", "--pid", self.app.pid, "--name", "Save")
        self.assertEqual((result["element"]["name"], result["via"]), ("Save", "AXPress"))
        self.app.wait_event(lambda e: e["event"] == "clicked" and e["widget"] == "Save", what="the click")
        self.zelk_ok("press", "--pid", self.app.pid, "--name", "Check me")
        self.app.wait_event(lambda e: e["event"] == "toggled" and e["active"], what="the toggle")
        checked = self.zelk_ok("find", "--pid", self.app.pid, "--name", "Check me")
        self.assertEqual(checked["element"]["value"], "1")

    def test_focus_moves_the_keyboard_focus(self):
        for name, widget in [("Name field", "entry"), ("Notes", "textview")]:
            self.zelk_ok("focus", "--pid", self.app.pid, "--name", name)
            wait_until(lambda: self.app.ask("focused", "focus")["focus"] == widget, what=f"focus on {widget}")

    def test_setvalue_writes_and_appends_text(self):
        result = self.zelk_ok("setvalue", "--pid", self.app.pid, "--name", "Name field", "--text", "hello",
                              "--cps", 200)
        self.assertEqual(result["via"], "value")
        self.app.wait_event(lambda e: e["event"] == "text" and e.get("text") == "hello", what="hello")
        self.zelk_ok("setvalue", "--pid", self.app.pid, "--name", "Name field", "--text", " world", "--append",
                     "--cps", 200)
        self.app.wait_event(lambda e: e["event"] == "text" and e.get("text") == "hello world", what="the append")
        self.app.drain()
        self.assertEqual(self.app.ask("text entry", "text")["text"], "hello world")

    def test_setvalue_posts_keys_where_the_value_cannot_be_written(self):
        wait_until(lambda: x11_windows_listed(self.app.pid), what="the window in the window list")
        result = self.zelk_ok("setvalue", "--pid", self.app.pid, "--name", "Locked field", "--text", "ab",
                              "--cps", 50)
        self.assertEqual(result["via"], "posted keys")
        for key in ("a", "b"):
            self.app.wait_event(lambda e, k=key: e["event"] == "key" and e["keyval"] == k, what=f"the key {key}")
        self.app.drain()
        self.assertEqual(self.app.ask("text locked", "text")["text"], "fixed")

    def test_frame_moves_and_resizes_the_window_and_answers_the_new_rectangle(self):
        moved = self.zelk_ok("frame", "--pid", self.app.pid, "--x", 40, "--y", 30)
        self.assertEqual((moved["x"], moved["y"]), (40, 30))
        resized = self.zelk_ok("frame", "--pid", self.app.pid, "--width", 900, "--height", 700)
        self.assertEqual(resized, {"title": "Zelk Test App", "x": 40, "y": 30, "width": 900, "height": 700})
        both = self.zelk_ok("frame", "--pid", self.app.pid, "--x", 120, "--y", 90, "--width", 880, "--height", 690)
        self.assertEqual([both[k] for k in ("x", "y", "width", "height")], [120, 90, 880, 690])
        listed = self.zelk_ok("elements", "--pid", self.app.pid)["window"]
        self.assertEqual(listed, both)

    def test_restore_brings_the_application_to_the_front(self):
        wait_until(lambda: x11_windows_listed(self.app.pid), what="the window in the window list")
        other = self.start(App.testapp("--title", "Other"))
        self.readable(other.pid)
        self.assertEqual(self.zelk_ok("restore", "--pid", self.app.pid), {"frontmost": True})
        self.assertEqual(self.zelk_ok("restore", "--pid", other.pid), {"frontmost": True})

    def test_frame_beyond_what_x11_holds_is_clamped_not_wrapped(self):
        # The window manager keeps part of the window on screen; a wrapped value would land on the other side.
        wait_until(lambda: x11_windows_listed(self.app.pid), what="the window in the window list")
        for value, side in (("3e9", 1), ("2147483647", 1), ("-3e9", -1), ("-2147483648", -1)):
            with self.subTest(x=value):
                moved = self.zelk_ok("frame", "--pid", self.app.pid, "--x", value, "--y", 20)
                self.assertGreater(moved["x"] * side, 0, moved)
                listed = [w for w in self.zelk_ok("windows")["windows"] if w["pid"] == self.app.pid]
                self.assertEqual([(w["x"], w["y"], w["width"], w["height"]) for w in listed],
                                 [(moved["x"], moved["y"], moved["width"], moved["height"])])

    def test_restore_switches_to_the_workspace_of_the_window(self):
        wait_until(lambda: x11_windows_listed(self.app.pid), what="the window in the window list")

        def current_desktop():
            return next(line.split()[0] for line in subprocess.run(["wmctrl", "-d"], capture_output=True, text=True,
                                                                     check=True).stdout.splitlines() if " * " in line)

        home = current_desktop()
        subprocess.run(["wmctrl", "-s", "1" if home == "0" else "0"], check=True)
        wait_until(lambda: current_desktop() != home, what="the other workspace")
        self.assertEqual(self.zelk_ok("restore", "--pid", self.app.pid), {"frontmost": True})
        self.assertEqual(current_desktop(), home)

    def test_menu_presses_items_of_the_menu_bar_nested_ones_too(self):
        for path, pressed in [("File > New", ["File", "New"]), ("file>>recent > second", ["File", "Recent", "Second file"]),
                              ("Edit > Paste", ["Edit", "Paste"])]:
            self.assertEqual(self.zelk_ok("menu", "--pid", self.app.pid, "--path", path), {"ok": True})
            self.app.wait_event(lambda e, p=pressed: e["event"] == "menu" and e["path"] == p, what=path)
        missing = zelk("menu", "--pid", self.app.pid, "--path", "File > Nope")
        self.assertEqual((missing.status, missing.stderr), (1, "No menu item File > Nope\n"))


class Unavailable(DesktopTest):
    def test_a_process_without_windows_fails_clearly(self):
        quiet = self.start(App(["sleep", "600"]))
        windowless = self.start(App([PYTHON, "-c", "import gi; gi.require_version('Gtk', '3.0'); "
                                     "from gi.repository import Gtk; Gtk.init(); Gtk.main()"]))
        for app in (quiet, windowless):
            for words in (["elements"], ["find", "--name", "OK"], ["frame", "--x", "1", "--y", "1"]):
                result = zelk(*words, "--pid", app.pid)
                self.assertEqual((result.status, result.stderr, result.stdout), (1, NO_WINDOW + "\n", ""))

    def test_a_stopped_application_fails_every_command_within_three_seconds(self):
        app = self.start(App.testapp())
        wait_until(lambda: zelk("find", "--pid", app.pid, "--name", "OK").status == 0, what="the tree")
        os.kill(app.pid, signal.SIGSTOP)
        try:
            for words in (["elements"], ["find", "--name", "OK"], ["press", "--name", "OK"],
                          ["focus", "--name", "Name field"], ["setvalue", "--name", "Name field", "--text", "x"],
                          ["frame", "--x", "10", "--y", "10"], ["menu", "--path", "File > New"]):
                with self.subTest(command=words[0]):
                    start = time.monotonic()
                    result = zelk(*words, "--pid", app.pid)
                    self.assertLess(time.monotonic() - start, 3.0)
                    self.assertEqual((result.status, result.stderr, result.stdout), (1, NOT_RESPONDING + "\n", ""))
        finally:
            os.kill(app.pid, signal.SIGCONT)
        self.assertEqual(zelk("find", "--pid", app.pid, "--name", "OK").status, 0)

    def test_an_application_killed_during_a_walk_gives_a_clear_answer(self):
        app = self.start(App.testapp("--buttons", 2000))
        wait_until(lambda: zelk("find", "--pid", app.pid, "--name", "OK").status == 0, what="the tree")
        # Whenever the kill lands, the command ends by itself with a whole answer or a plain message.
        killer = threading.Timer(0.3, lambda: os.kill(app.pid, signal.SIGKILL))
        killer.start()
        result = zelk("elements", "--pid", app.pid, "--limit", 2000)
        killer.join()
        self.assertIn(result.status, (0, 1))
        if result.status == 1:
            self.assertIn(result.stderr, ("That app is no longer running\n", NO_WINDOW + "\n"))
            self.assertEqual(result.stdout, "")



class UnansweredActions(DesktopTest):
    """An action's answer may come only once the action is over (Qt answers after the modal dialog it opens is
    closed): the fake application quits on its Quit button and never answers its Hang button, while it
    answers everything else."""

    def setUp(self):
        super().setUp()
        self.app = self.start(App([PYTHON, os.path.join(os.path.dirname(__file__), "fakeapp.py")], reports=True))
        self.app.wait_event(lambda e: e["event"] == "ready", what="the fake application's registration")

    def test_an_application_that_quits_before_answering_the_action_performed_it(self):
        pressed = self.zelk_ok("press", "--pid", self.app.pid, "--name", "Quit")
        self.assertEqual((pressed["element"]["name"], pressed["via"]), ("Quit", "AXPress"))
        self.assertEqual(self.app.process.wait(timeout=WAIT), 0)

    def test_an_action_left_unanswered_by_an_application_that_still_answers_is_under_way(self):
        start = time.monotonic()
        pressed = self.zelk_ok("press", "--pid", self.app.pid, "--name", "Hang")
        self.assertLess(time.monotonic() - start, 3.0)
        self.assertEqual((pressed["element"]["name"], pressed["via"]), ("Hang", "AXPress"))
        self.assertIsNone(self.app.process.poll())
        # the application stays readable meanwhile
        self.assertEqual(zelk("find", "--pid", self.app.pid, "--name", "Quit").status, 0)

class OtherApplications(DesktopTest):
    def test_gtk3_widget_factory(self):
        app = self.start(App(["gtk3-widget-factory"]))

        def listing():
            result = zelk("elements", "--pid", app.pid, "--limit", 2000)
            return result.status == 0 and named(result.value["elements"], "Page 1") and result.value["elements"]
        elements = wait_until(listing, what="gtk3-widget-factory's tree")
        roles = {(e["role"], e.get("subrole")) for e in elements}
        for role in [("AXRadioButton", None), ("AXCheckBox", "AXToggle"), ("AXComboBox", None),
                     ("AXPopUpButton", None), ("AXIncrementor", None), ("AXTextField", None), ("AXSlider", None)]:
            self.assertIn(role, roles)
        page = self.zelk_ok("find", "--pid", app.pid, "--name", "Page 2", "--role", "AXRadioButton")
        self.assertEqual(page["actions"], ["AXPress"])
        self.assertEqual(self.zelk_ok("press", "--pid", app.pid, "--name", "Page 2")["via"], "AXPress")
        wait_until(lambda: self.zelk_ok("find", "--pid", app.pid, "--name", "Page 2")["element"].get("value") == "1",
                   what="Page 2 checked")
        # Its menu bar sits nine levels under the application.
        self.assertEqual(self.zelk_ok("menu", "--pid", app.pid, "--path", "View > Toolbar"), {"ok": True})

    def test_zenity_entry(self):
        process = subprocess.Popen(["zenity", "--entry", "--text", "Your name", "--entry-text", "Bob"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        wait_until(lambda: zelk("find", "--pid", process.pid, "--name", "Bob").status == 0, what="zenity's tree")
        written = self.zelk_ok("setvalue", "--pid", process.pid, "--name", "Bob", "--role", "AXTextField",
                               "--text", "Alice", "--cps", 200)
        self.assertEqual(written["via"], "value")
        self.assertEqual(self.zelk_ok("press", "--pid", process.pid, "--name", "OK")["via"], "AXPress")
        answer, _ = process.communicate(timeout=WAIT)
        self.assertEqual((process.returncode, answer), (0, "Alice\n"))


def registered(pid):
    """Whether process `pid` has registered an application with the accessibility registry."""
    from gi.repository import Gio, GLib
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        children = bus.call_sync("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                 "org.a11y.atspi.Accessible", "GetChildren", None, GLib.VariantType("(a(so))"),
                                 Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        for name, _ in children:
            owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                                  GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
            if owner == pid:
                return True
        return False
    finally:
        bus.close_sync(None)


class WindowResolution(DesktopTest):
    def test_a_window_shown_after_the_first_look_is_found_on_the_retry(self):
        app = self.start(App([PYTHON, os.path.join(os.path.dirname(__file__), "testapp.py"), "--hidden"],
                             reports=True))
        app.wait_event(lambda e: e["event"] == "started", what="the hidden test application")
        wait_until(lambda: registered(app.pid), what="its registration with the accessibility bus")
        # The first look finds no window; the window shows before the retry 400 ms later.
        app.ask("reveal 300", "showing")
        result = zelk("elements", "--pid", app.pid)
        self.assertEqual((result.status, result.stderr), (0, ""))
        self.assertTrue(named(result.value["elements"], "OK"))
        window = result.value["window"]
        self.assertEqual(window["title"], "Zelk Test App")
        self.assertEqual(set(window), {"title", "x", "y", "width", "height"})


class Dialogs(TestAppCase):
    def open_dialog(self):
        self.app.ask("dialog", "dialog")
        wait_until(lambda: zelk("find", "--pid", self.app.pid, "--name", "Yes", "--title", "Really").status == 0,
                   what="the dialog's tree")

    def test_with_a_dialog_open_the_main_window_is_still_the_document_window(self):
        self.open_dialog()
        listed = self.zelk_ok("elements", "--pid", self.app.pid)
        self.assertEqual(listed["window"]["title"], "Zelk Test App")
        self.assertTrue(named(listed["elements"], "OK"))
        self.assertFalse(named(listed["elements"], "Yes"))
        dialog = self.zelk_ok("elements", "--pid", self.app.pid, "--title", "really")
        self.assertEqual(dialog["window"]["title"], "Really quit?")
        self.assertTrue(named(dialog["elements"], "Yes"))

    def test_an_application_that_quits_on_the_action_performed_it(self):
        self.open_dialog()
        pressed = self.zelk_ok("press", "--pid", self.app.pid, "--name", "Yes", "--title", "Really")
        self.assertEqual(pressed["via"], "AXPress")
        self.assertEqual(self.app.process.wait(timeout=WAIT), 0)
