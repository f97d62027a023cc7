"""The element commands against real applications of each toolkit: kcalc (Qt 5), gnome-calculator (GTK 4),
Firefox ESR and Chromium on a local page, LibreOffice Writer and Calc (GTK 3 with LibreOffice's own widgets).
Each application is started with a fresh profile in a temporary folder, and what it did is read back without
the tool: over the accessibility bus directly (one property at a time: Properties.GetAll crashes Qt 5
applications), or from the page's own requests to a local web server."""
import http.server
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from common import WAIT, App, DesktopTest, shown_windows, wait_until, zelk

ACCESSIBLE = "org.a11y.atspi.Accessible"
# AT-SPI state numbers
CHECKED, SHOWING, MANAGES_DESCENDANTS = 4, 25, 31


def installed(program):
    return shutil.which(program) is not None


class Bus:
    """The accessibility bus, read the way an assistive technology would, one call at a time and each with a
    timeout, so that what the tests check does not depend on the tool."""

    def __init__(self):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def close(self):
        self.connection.close_sync(None)

    def call(self, name, path, interface, method, signature=None, *args, timeout=5.0):
        parameters = self.GLib.Variant(signature, args) if signature else None
        reply = self.connection.call_sync(name, path, interface, method, parameters, None,
                                          self.Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
        return reply.unpack()

    def get(self, name, path, interface, prop, timeout=5.0):
        return self.call(name, path, "org.freedesktop.DBus.Properties", "Get", "(ss)", interface, prop,
                         timeout=timeout)[0]

    def application(self, pid):
        """The bus name under which process `pid` registered its accessible application, or None."""
        for name, _ in self.call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", ACCESSIBLE,
                                 "GetChildren")[0]:
            try:
                owner = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", "(s)", name)[0]
            except self.GLib.Error:
                continue
            if owner == pid:
                return name
        return None

    def states(self, name, path):
        low, high = self.call(name, path, ACCESSIBLE, "GetState")[0]
        return {bit for bit in range(64) if (low | high << 32) >> bit & 1}

    def search(self, pid, match, bound=4000, skip=("menu bar",), under=None):
        """The first object of process `pid`'s tree, breadth first, for which match(role, name, description)
        holds, as (bus name, path); None when there is none yet. Containers that manage their descendants
        (a spreadsheet's million cells) are not entered, nor menu bars unless `skip` is changed (LibreOffice
        has two, of 1700 objects, which would make every look take seconds). `under` starts the search at that
        object instead of the application."""
        name = self.application(pid)
        if name is None:
            return None
        pending = [under or (name, "/org/a11y/atspi/accessible/root")]
        while pending and bound > 0:
            bound -= 1
            node = pending.pop(0)
            try:
                role = self.call(*node, ACCESSIBLE, "GetRoleName")[0]
                label = self.get(*node, ACCESSIBLE, "Name")
                description = self.get(*node, ACCESSIBLE, "Description")
                if match(role, label, description):
                    return node
                if role in skip or MANAGES_DESCENDANTS in self.states(*node):
                    continue
                pending += self.call(*node, ACCESSIBLE, "GetChildren")[0]
            except self.GLib.Error:
                continue  # an object that went away while we looked
        return None

    def toplevels(self, pid):
        """(role, name, states, object) of each of the application's top-level objects."""
        name = self.application(pid)
        found = []
        for node in self.call(name, "/org/a11y/atspi/accessible/root", ACCESSIBLE, "GetChildren")[0]:
            try:
                found.append((self.call(*node, ACCESSIBLE, "GetRoleName")[0], self.get(*node, ACCESSIBLE, "Name"),
                              self.states(*node), node))
            except self.GLib.Error:
                pass  # closed while we looked
        return found

    def text(self, node):
        return self.call(*node, "org.a11y.atspi.Text", "GetText", "(ii)", 0, -1)[0]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


class ApplicationTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.bus = Bus()
        self.addCleanup(self.bus.close)
        folder = tempfile.TemporaryDirectory(prefix="zelk-app-")
        self.addCleanup(folder.cleanup)
        self.home = folder.name

    def launch(self, argv, restarts=(), **env):
        """Starts the application with its own home, configuration and cache in the temporary folder, and waits
        for its window. An exit status in `restarts` asks to be started again (LibreOffice, once it has made a
        new profile)."""
        environment = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                           XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                           XDG_DATA_HOME=os.path.join(self.home, "data"), **env)
        while True:
            app = self.start(App(argv, env=environment))
            wait_until(lambda: app.process.poll() is not None or shown_windows(app.pid), timeout=3 * WAIT,
                       what=f"the window of {argv[0]}")
            if app.process.poll() not in restarts:
                break
        self.assertIsNone(app.process.poll(), f"{argv[0]} ended")
        return app

    def waiting_for(self, app, match, what):
        """Waits until the application's tree holds an object that `match` accepts, and answers it."""
        return wait_until(lambda: self.bus.search(app.pid, match), timeout=3 * WAIT, interval=0.25, what=what)

    def settled(self, node, what):
        """Waits until a control has its action and its place: a browser first lists a new page's controls
        with neither."""
        def probe():
            box = self.bus.call(*node, "org.a11y.atspi.Component", "GetExtents", "(u)", 0)[0]
            return self.bus.get(*node, "org.a11y.atspi.Action", "NActions") > 0 and box[2] > 0 and box[3] > 0
        wait_until(probe, what=what)

    def assert_alive(self, app, node):
        """The application still runs and answers the accessibility bus at once."""
        self.assertIsNone(app.process.poll(), "the application ended")
        self.bus.get(*node, ACCESSIBLE, "Name", timeout=5.0)


@unittest.skipUnless(installed("kcalc"), "kcalc is not installed")
class Kcalc(ApplicationTest):
    def test_reading_and_pressing_a_digit_keep_kcalc_alive(self):
        # Qt reads the accessibility switch once, when it starts
        app = self.launch(["kcalc"], QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
        display = self.waiting_for(app, lambda role, name, description: description == "Result Display",
                                   "kcalc's result display")
        self.waiting_for(app, lambda role, name, description: role == "push button" and name == "7",
                         "kcalc's digit 7")
        listed = zelk("elements", "--pid", app.pid)
        self.assert_alive(app, display)
        self.assertEqual(listed.status, 0, listed.stderr)
        self.assertIn(("AXButton", "7"), [(e["role"], e.get("name")) for e in listed.value["elements"]])
        self.assertEqual(self.zelk_ok("press", "--pid", app.pid, "--name", "7", "--role", "AXButton")["via"],
                         "AXPress")
        wait_until(lambda: self.bus.get(*display, ACCESSIBLE, "Name") == "7", what="7 on kcalc's display")
        self.assert_alive(app, display)


@unittest.skipUnless(installed("gnome-calculator"), "gnome-calculator is not installed")
class GnomeCalculator(ApplicationTest):
    def test_a_moved_window_is_clicked_where_its_button_is_drawn(self):
        app = self.launch(["gnome-calculator"], GSETTINGS_BACKEND="memory")
        entry = self.waiting_for(app, lambda role, name, description: role == "text box" and name == "GtkSourceView",
                                 "the calculator's entry")
        self.waiting_for(app, lambda role, name, description: role == "button" and name.startswith("7"),
                         "the calculator's 7")
        moved = self.zelk_ok("frame", "--pid", app.pid, "--x", 300, "--y", 150)
        self.assertEqual((moved["x"], moved["y"]), (300, 150))
        # a tooltip may be shown too: the calculator is the window with its title
        window = wait_until(lambda: next((w for w in shown_windows(app.pid) if w["title"] == "Calculator"
                                          and (w["x"], w["y"]) == (300, 150)), None),
                            what="the calculator's window at 300,150")
        seven = self.zelk_ok("find", "--pid", app.pid, "--name", "7", "--role", "AXButton")["element"]
        centre = (seven["x"] + seven["width"] / 2, seven["y"] + seven["height"] / 2)
        self.assertTrue(window["x"] < centre[0] < window["x"] + window["width"]
                        and window["y"] < centre[1] < window["y"] + window["height"], (seven, window))
        self.zelk_ok("click", "--pid", app.pid, "--x", centre[0], "--y", centre[1])
        wait_until(lambda: self.bus.text(entry) == "7", what="7 in the calculator's entry")


class PageServer:
    """A local web server for a two-page site. Page a links to page b; page b has a button, a text field, a
    button far below the fold, and a decoy along the bottom edge of the view that catches a click aimed at a
    place off the screen. Each page reports what happens to it by requesting /report?what=...; `reports` holds
    those in order."""

    A = """<!doctype html><html><head><meta charset="utf-8"><title>Page A</title></head><body>
<script>addEventListener("pageshow", () => fetch("/report?what=shown-a"));</script>
<h1>Page A</h1><p><a href="/b">Next page</a></p></body></html>"""

    B = """<!doctype html><html><head><meta charset="utf-8"><title>Page B</title></head><body>
<script>
function report(what) { fetch("/report?what=" + encodeURIComponent(what)); }
addEventListener("pageshow", () => report("shown-b"));
</script>
<h1>Page B</h1>
<p><button onclick="report('go')">Go</button></p>
<p><label for="field">Your name</label> <input id="field" type="text"
   oninput="report('value:' + this.value)"></p>
<div style="height: 4000px"></div>
<p><button onclick="report('far')">Far away</button></p>
<button style="position: fixed; left: 0; bottom: 0; width: 100%; height: 60px"
        onclick="report('decoy')">Decoy</button>
</body></html>"""

    def __init__(self):
        self.reports = queue.Queue()
        self.seen = []
        pages = {"/a": self.A, "/b": self.B}
        reports = self.reports

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                if url.path == "/report":
                    reports.put(urllib.parse.parse_qs(url.query)["what"][0])
                body = pages.get(url.path, "").encode()
                self.send_response(200 if url.path in pages or url.path == "/report" else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def wait(self, what, timeout=WAIT):
        """Waits for the report `what`; every report that came before it is kept in `seen`."""
        deadline = time.monotonic() + timeout
        while what not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for the page to report {what!r}; it reported {self.seen}")
            try:
                self.seen.append(self.reports.get(timeout=left))
            except queue.Empty:
                pass

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class BrowserTest(ApplicationTest):
    hidden = ()  # browser controls that the browser lists, not shown, over other controls

    def browser(self, url):
        raise NotImplementedError

    def check_browser(self):
        site = PageServer()
        self.addCleanup(site.close)
        app = self.browser(site.url + "/a")
        site.wait("shown-a", timeout=3 * WAIT)
        link = self.waiting_for(app, lambda role, name, description: role == "link" and name == "Next page",
                                "the link on page a")
        self.settled(link, "the link ready")
        self.zelk_ok("press", "--pid", app.pid, "--name", "Next page")
        site.wait("shown-b")
        field = self.waiting_for(app, lambda role, name, description: role == "entry" and name == "Your name",
                                 "the field on page b")
        go = self.waiting_for(app, lambda role, name, description: role == "push button" and name == "Go",
                              "the button on page b")
        self.settled(field, "the field ready")
        self.settled(go, "the button ready")

        self.assertNotEqual(self.zelk_ok("press", "--pid", app.pid, "--name", "Go")["via"], "posted click")
        site.wait("go")

        # the field's label bears the same name and comes first: the role picks the field
        self.zelk_ok("setvalue", "--pid", app.pid, "--name", "Your name", "--role", "AXTextField", "--text", "hello",
                     "--cps", 40)
        site.wait("value:hello")
        # the page has it; its accessible text follows a moment later
        wait_until(lambda: self.bus.text(field) == "hello", what="hello in the field's text")
        found = self.zelk_ok("find", "--pid", app.pid, "--name", "Your name", "--role", "AXTextField")
        self.assertEqual(found["element"].get("value"), "hello")

        # Not shown: a click at where the browser says they are would land on something else (Back, the decoy).
        for name in (*self.hidden, "Far away"):
            zelk("press", "--pid", app.pid, "--name", name)
        self.zelk_ok("press", "--pid", app.pid, "--name", "Go")
        site.wait("go")  # the second press: page b is still there
        self.assertNotIn("decoy", site.seen)
        self.assertNotIn("shown-a", site.seen[site.seen.index("shown-b"):])
        self.assertIsNone(app.process.poll())


@unittest.skipUnless(installed("firefox-esr"), "Firefox ESR is not installed")
class Firefox(BrowserTest):
    def browser(self, url):
        profile = os.path.join(self.home, "profile")
        os.makedirs(profile)
        with open(os.path.join(profile, "user.js"), "w") as prefs:
            for key, value in [("browser.shell.checkDefaultBrowser", "false"),
                               ("browser.startup.homepage_override.mstone", '"ignore"'),
                               ("startup.homepage_welcome_url", '""'), ("browser.aboutwelcome.enabled", "false"),
                               ("datareporting.policy.dataSubmissionEnabled", "false"),
                               ("toolkit.telemetry.reportingpolicy.firstRun", "false"),
                               ("browser.tabs.warnOnClose", "false")]:
                prefs.write(f'user_pref("{key}", {value});\n')
        return self.launch(["firefox-esr", "--no-remote", "--profile", profile, url], GNOME_ACCESSIBILITY="1")

    def test_press_and_setvalue_on_a_page(self):
        self.check_browser()
        # Firefox starts maximized: frame lets go of that, and answers the frame the window manager shows once the
        # window is there.
        app = self.apps[-1]
        placed = self.zelk_ok("frame", "--pid", app.pid, "--x", 100, "--y", 80, "--width", 900, "--height", 600)
        self.assertEqual((placed["x"], placed["y"], placed["width"], placed["height"]), (100, 80, 900, 600))
        frame = (100, 80, 900, 600)
        wait_until(lambda: any((w["x"], w["y"], w["width"], w["height"]) == frame for w in shown_windows(app.pid)),
                   what=f"Firefox's window at {frame}")


@unittest.skipUnless(installed("chromium"), "Chromium is not installed")
class Chromium(BrowserTest):
    hidden = ("Extensions",)  # listed over the Back button while its toolbar is collapsed

    def browser(self, url):
        return self.launch(["chromium", "--no-sandbox", "--no-first-run", "--disable-background-networking",
                            "--disable-component-update", "--disable-sync",
                            "--user-data-dir=" + os.path.join(self.home, "profile"),
                            "--force-renderer-accessibility", url])

    def test_press_and_setvalue_on_a_page(self):
        self.check_browser()


# The program itself: its launcher runs it as a child, and again when it ends with 81 (restart), under new pids.
OFFICE = "/usr/lib/libreoffice/program/soffice.bin"


OFFICE_GTK3 = "/usr/lib/libreoffice/program/libvclplug_gtk3lo.so"  # libreoffice-gtk3


@unittest.skipUnless(os.path.exists(OFFICE) and os.path.exists(OFFICE_GTK3),
                     "LibreOffice or its GTK 3 widgets are not installed")
class LibreOffice(ApplicationTest):
    def office(self, module):
        return self.launch([OFFICE, "-env:UserInstallation=file://" + os.path.join(self.home, "office"),
                            "--norestore", "--nologo", "--nolockcheck", module], restarts=(81,),
                           SAL_USE_VCLPLUGIN="gtk3")

    def test_writer_menu_opens_its_dialog_and_a_toolbar_button_acts_where_it_is_drawn(self):
        app = self.office("--writer")
        italic = self.waiting_for(app, lambda role, name, description: role == "toggle button" and name == "Italic",
                                  "Writer's Italic button")
        self.assertEqual(self.zelk_ok("menu", "--pid", app.pid, "--path", "Format > Character..."), {"ok": True})
        def dialogs():
            return [toplevel for toplevel in self.bus.toplevels(app.pid)
                    if toplevel[:2] == ("dialog", "Character") and SHOWING in toplevel[2]]
        dialog = wait_until(dialogs, what="the Character dialog")[0][3]
        cancel = self.bus.search(app.pid, lambda role, name, description: role == "push button" and name == "Cancel",
                                 under=dialog)
        self.bus.call(*cancel, "org.a11y.atspi.Action", "DoAction", "(i)", 0)
        wait_until(lambda: not dialogs(), what="the Character dialog closed")
        # The closed dialog leaves the page without the keyboard focus, and Italic then acts on nothing: a click
        # into the page gives it back.
        window = self.zelk_ok("elements", "--pid", app.pid, "--limit", 1)["window"]
        self.zelk_ok("click", "--pid", app.pid, "--x", window["x"] + window["width"] / 2,
                     "--y", window["y"] + window["height"] / 2)

        self.zelk_ok("press", "--pid", app.pid, "--name", "Italic")
        wait_until(lambda: CHECKED in self.bus.states(*italic), what="Italic on")
        # Where the tool says the button is, the button is drawn: a click there switches it off again.
        element = self.zelk_ok("find", "--pid", app.pid, "--name", "Italic")["element"]
        centre = (element["x"] + element["width"] / 2, element["y"] + element["height"] / 2)
        self.zelk_ok("click", "--pid", app.pid, "--x", centre[0], "--y", centre[1])
        wait_until(lambda: CHECKED not in self.bus.states(*italic), what=f"Italic off after a click at {centre}")
        self.assert_alive(app, italic)

    def test_calc_answers_promptly_and_stays_responsive(self):
        app = self.office("--calc")
        sheet = self.waiting_for(app, lambda role, name, description: role == "table" and name.startswith("Sheet"),
                                 "Calc's sheet")
        self.waiting_for(app, lambda role, name, description: name == "Function Wizard", "Calc's toolbars")
        before = rss_kib(app.pid)
        for words in (["elements"], ["find", "--name", "Function Wizard"]):
            started = time.monotonic()
            result = zelk(*words[:1], "--pid", app.pid, *words[1:], timeout=3 * WAIT)
            self.assertEqual(result.status, 0, f"{words}: {result.stderr}")
            self.assertLess(time.monotonic() - started, 15, words)
            self.assert_alive(app, sheet)
        self.assertEqual(self.bus.get(*sheet, "org.a11y.atspi.Table", "NRows"), 1048576)
        self.assertLess(rss_kib(app.pid) - before, 200 * 1024, "Calc's memory grew by more than 200 MB")


if __name__ == "__main__":
    unittest.main()
