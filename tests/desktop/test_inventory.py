import os
import subprocess
import tempfile

from common import App, DesktopTest, wait_until, zelk

ENTRY = """[Desktop Entry]
Type={type}
Name={name}
Exec=/bin/sh -c 'touch {marker}'
{extra}
"""


def write_entry(folder, file, marker, name="Sample", type="Application", extra=""):
    path = os.path.join(folder, file)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(ENTRY.format(type=type, name=name, marker=marker, extra=extra))
    return path


def client_size_and_extents(window_id):
    info = subprocess.run(["xwininfo", "-id", str(window_id)], capture_output=True, text=True).stdout
    size = {line.split(":")[0].strip(): int(line.split(":")[1]) for line in info.splitlines()
            if line.strip().startswith(("Width:", "Height:"))}
    extents = subprocess.run(["xprop", "-id", str(window_id), "_NET_FRAME_EXTENTS"], capture_output=True,
                             text=True).stdout.split("=")[1]
    left, right, top, bottom = (int(value) for value in extents.split(","))
    return size["Width"], size["Height"], left, right, top, bottom


class Windows(DesktopTest):
    def setUp(self):
        super().setUp()
        self.data = tempfile.TemporaryDirectory()
        self.marker = os.path.join(self.data.name, "ran")
        write_entry(self.data.name, "applications/zelk-sample.desktop", self.marker, name="Zelk Sample")
        self.env = dict(os.environ, XDG_DATA_HOME=self.data.name)

    def tearDown(self):
        super().tearDown()
        self.data.cleanup()

    def snapshot(self):
        return self.zelk_ok("windows", env=self.env)

    def listed(self, pids):
        """The windows answer once every process in `pids` has a window in it that is on screen (the window
        manager lists a window a moment before it maps it)."""
        def probe():
            answer = self.snapshot()
            shown = {window["pid"] for window in answer["windows"] if window["onScreen"]}
            return answer if set(pids) <= shown else None
        return wait_until(probe, what=f"windows of {pids}")

    def test_displays_windows_and_applications_of_real_programs(self):
        sample = self.start(App.testapp("--title", "Inventory sample", "--x", 100, "--y", 120,
                                        "--program", "zelk-sample"))
        terminal = self.start(App(["xterm", "-title", "Inventory terminal"]))
        factory = self.start(App(["gtk3-widget-factory"]))
        answer = self.listed([sample.pid, terminal.pid, factory.pid])

        root = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
        width = int(root.split("Width:")[1].split()[0])
        height = int(root.split("Height:")[1].split()[0])
        [display] = answer["displays"]
        self.assertEqual({key: display[key] for key in ("index", "main", "x", "y", "width", "height", "scale")},
                         {"index": 1, "main": True, "x": 0, "y": 0, "width": width, "height": height, "scale": 1})
        self.assertIsInstance(display["id"], int)
        self.assertTrue(display["name"])

        windows = {window["pid"]: window for window in answer["windows"]}
        for pid, title, app in ((sample.pid, "Inventory sample", "Zelk-sample"),
                                (terminal.pid, "Inventory terminal", "XTerm"),
                                (factory.pid, "gtk3-widget-factory", "Gtk3-widget-factory")):
            with self.subTest(app=app):
                self.assertEqual(windows[pid]["title"], title)
                self.assertEqual(windows[pid]["app"], app)
                self.assertTrue(windows[pid]["onScreen"])

        # The window manager puts the frame's corner where the application asked; the size has the frame too.
        placed = windows[sample.pid]
        client_width, client_height, left, right, top, bottom = client_size_and_extents(placed["id"])
        self.assertGreater(top, 0)
        self.assertEqual((placed["x"], placed["y"], placed["width"], placed["height"]),
                         (100, 120, client_width + left + right, client_height + top + bottom))

        apps = {app["pid"]: app for app in answer["apps"]}
        self.assertEqual((apps[sample.pid]["name"], apps[sample.pid]["bundleId"]), ("Zelk Sample", "zelk-sample"))
        self.assertEqual((apps[terminal.pid]["name"], apps[terminal.pid]["bundleId"]), ("XTerm", "debian-xterm"))
        self.assertEqual((apps[factory.pid]["name"], apps[factory.pid]["bundleId"]),
                         ("Widget Factory", "gtk3-widget-factory"))
        for window in answer["windows"]:
            self.assertEqual(window["bundleId"], apps[window["pid"]]["bundleId"])
        self.assertFalse(os.path.exists(self.marker), "a desktop entry was run")

        # The active application is the one whose window has the focus.
        sample.ask("present", "presented")
        answer = wait_until(lambda: (lambda a: a if {x["pid"] for x in a["apps"] if x["active"]} == {sample.pid}
                                     else None)(self.snapshot()), what="the sample to be active")
        self.assertEqual({window["pid"] for window in answer["windows"] if window["frontmostApp"]}, {sample.pid})

        # A minimized window stays listed (it has a title) but is off screen, and its application hidden.
        subprocess.run(["xdotool", "windowminimize", str(windows[terminal.pid]["id"])], check=True)
        answer = wait_until(lambda: (lambda a: a if any(x["pid"] == terminal.pid and x["hidden"] for x in a["apps"])
                                     else None)(self.snapshot()), what="the terminal to be hidden")
        minimized = [window for window in answer["windows"] if window["pid"] == terminal.pid]
        self.assertEqual([window["onScreen"] for window in minimized], [False])
        self.assertFalse(any(app["hidden"] for app in answer["apps"] if app["pid"] != terminal.pid))

    def test_windows_are_listed_front_to_back(self):
        first = self.start(App.testapp("--title", "Behind", "--x", 50, "--y", 50))
        second = self.start(App.testapp("--title", "In front", "--x", 90, "--y", 90))
        self.listed([first.pid, second.pid])
        for front, back in ((first, second), (second, first)):
            front.ask("present", "presented")
            def order():
                pids = [window["pid"] for window in self.snapshot()["windows"] if window["pid"] in (front.pid, back.pid)]
                return pids == [front.pid, back.pid]
            wait_until(order, what="the presented window in front")


class Displays(DesktopTest):
    def test_monitors_primary_first_in_the_primary_display_coordinates(self):
        # Two monitors of the one virtual screen: a primary at (640, 100) of the root, the other to its left.
        subprocess.run(["xrandr", "--setmonitor", "*primary", "640/170x400/100+640+100", "none"], check=True)
        subprocess.run(["xrandr", "--setmonitor", "other", "640/170x500/130+0+0", "none"], check=True)
        try:
            terminal = self.start(App(["xterm", "-title", "Shifted", "-geometry", "40x5+700+150"]))
            answer = wait_until(lambda: (lambda a: a if any(w["pid"] == terminal.pid and w["onScreen"]
                                                            for w in a["windows"]) else None)(zelk("windows").value),
                                what="the terminal")
            displays = [{key: d[key] for key in ("index", "main", "name", "x", "y", "width", "height")}
                        for d in answer["displays"]]
            self.assertEqual(displays[:2], [
                {"index": 1, "main": True, "name": "primary", "x": 0, "y": 0, "width": 640, "height": 400},
                {"index": 2, "main": False, "name": "other", "x": -640, "y": -100, "width": 640, "height": 500}])
            self.assertEqual(len({d["id"] for d in answer["displays"]}), len(answer["displays"]))
            [window] = [w for w in answer["windows"] if w["pid"] == terminal.pid]
            self.assertEqual((window["x"], window["y"]), (60, 50))
        finally:
            for name in ("primary", "other"):
                subprocess.run(["xrandr", "--delmonitor", name], stderr=subprocess.DEVNULL)


class AppPath(DesktopTest):
    def test_finds_desktop_entries_in_the_application_folders_and_runs_nothing(self):
        with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as system:
            marker = os.path.join(home, "ran")
            apps = os.path.join(home, "applications")
            mine = write_entry(home, "applications/org.example.Zelk.desktop", marker)
            write_entry(system, "applications/org.example.Zelk.desktop", marker)
            only_system = write_entry(system, "applications/org.example.Other.desktop", marker)
            write_entry(home, "applications/.secret.desktop", marker)
            write_entry(home, "applications/sub/inner.desktop", marker)
            write_entry(home, "applications/withdrawn.desktop", marker, extra="Hidden=true")
            write_entry(home, "applications/website.desktop", marker, type="Link")
            write_entry(system, "applications/withdrawn.desktop", marker)
            env = dict(os.environ, XDG_DATA_HOME=home, XDG_DATA_DIRS=system)

            for bundle, path in (("org.example.Zelk", mine), ("org.example.Other", only_system)):
                with self.subTest(bundle=bundle):
                    result = zelk("apppath", "--bundle", bundle, env=env)
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertEqual(result.value, {"path": path})
                    self.assertIn(path.replace("/", "\\/"), result.stdout)

            for bundle in ("", ".secret", "sub/inner", "applications/../applications/org.example.Zelk",
                           "../applications/org.example.Zelk", "withdrawn", "website", "org.example.Missing"):
                with self.subTest(bundle=bundle):
                    result = zelk("apppath", "--bundle", bundle, env=env)
                    self.assertEqual((result.status, result.stdout, result.stderr),
                                     (1, "", f"No app with bundle id {bundle}\n"))
            self.assertTrue(os.path.isdir(apps))
            self.assertFalse(os.path.exists(marker), "a desktop entry was run")
