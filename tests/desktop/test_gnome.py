"""Where GNOME differs: our Shell extension serves only the programs it names, a disabled extension makes every
command fail with one line that says what to do, the shell's top bar covers the top of the screen, and a covered
window records its own pixels."""
import os
import subprocess
import tempfile
import unittest

from common import ON_GNOME, WAIT, App, DesktopTest, as_desktop_user, gnome_call, wait_shown, wait_until, zelk
from test_record import Recording, centre_colour, probe

UUID = "zelk-screen@zelk"


def extensions(method):
    """Asks GNOME Shell's own extension service (open to every program of the session) to change our extension."""
    argv, env = as_desktop_user(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                                 "/org/gnome/Shell", "--method", f"org.gnome.Shell.Extensions.{method}", UUID])
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=WAIT)


@unittest.skipUnless(ON_GNOME, "a GNOME desktop's case")
class Extension(DesktopTest):
    def setUp(self):
        super().setUp()
        self.app = self.start(App.testapp())
        wait_shown(self.app.pid)

    def test_serves_only_the_programs_it_names(self):
        self.assertEqual(zelk("windows").status, 0)
        argv, env = as_desktop_user(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                                     "/org/zelk/Screen/Shell", "--method", "org.zelk.Screen.Shell1.ListWindows"])
        refused = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=WAIT)
        self.assertNotEqual(refused.returncode, 0, refused.stdout)
        self.assertIn("AccessDenied", refused.stderr)
        self.assertIn("gdbus", refused.stderr)  # the refusal names the caller it refused
        self.assertNotIn("Zelk Test App", refused.stdout)

    def test_a_disabled_extension_fails_each_command_with_one_line_and_request_enables_it(self):
        self.assertEqual(extensions("DisableExtension").returncode, 0)
        try:
            failed = wait_until(lambda: (lambda r: r.status == 1 and r)(zelk("windows")),
                                what="the tools to find the extension gone")
            self.assertEqual(failed.stdout, "")
            self.assertEqual(failed.stderr.count("\n"), 1, failed.stderr)
            self.assertIn("zelk-screen request", failed.stderr)
            # Asking for the permissions enables it again, and the shell, which found it when it started, loads it.
            requested = zelk("request")
            self.assertEqual(requested.status, 0, requested.stderr)
            self.assertEqual(requested.value, {"accessibility": True, "screenRecording": True})
        finally:
            extensions("EnableExtension")
        wait_until(lambda: zelk("windows").status == 0, what="the extension back")

    def test_the_overview_does_not_take_what_is_typed(self):
        # The overview's search box takes the keys while it is shown: activating the target's window closes it.
        argv, env = as_desktop_user(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                                     "/org/gnome/Shell", "--method", "org.freedesktop.DBus.Properties.Set",
                                     "org.gnome.Shell", "OverviewActive", "<true>"])
        subprocess.run(argv, env=env, check=True, capture_output=True, timeout=WAIT)
        self.app.ask("focus entry", "focused")
        typed = zelk("type", "--pid", self.app.pid, "--text", "past the overview")
        self.assertEqual(typed.status, 0, typed.stderr)
        wait_until(lambda: self.app.ask("text entry", "text")["text"].endswith("past the overview"),
                   what="the text in the entry")

    def test_text_arrives_as_written_under_another_keyboard_layout(self):
        # A German layout swaps Y and Z and puts the symbols elsewhere: text and keys go by their symbols, not by
        # the US key positions.
        def layouts(value):
            argv, env = as_desktop_user(["gsettings", "set", "org.gnome.desktop.input-sources", "sources", value])
            subprocess.run(argv, env=env, check=True, capture_output=True, timeout=WAIT)
        layouts("[('xkb', 'de')]")
        try:
            self.app.ask("focus entry", "focused")
            typed = zelk("type", "--pid", self.app.pid, "--text", "yz Yz!@ ok")
            self.assertEqual(typed.status, 0, typed.stderr)
            wait_until(lambda: self.app.ask("text entry", "text")["text"].endswith("yz Yz!@ ok"),
                       what=f"the text in the entry; it has {self.app.ask('text entry', 'text')['text']!r}")
            self.app.drain()
            self.assertEqual(zelk("key", "--pid", self.app.pid, "--key", "z").status, 0)
            event = self.app.wait_event(lambda e: e["event"] == "key", what="the key z")
            self.assertEqual(event["keyval"], "z")
        finally:
            layouts("[('xkb', 'us')]")

    def test_a_point_under_the_top_bar_is_refused(self):
        window = wait_shown(self.app.pid)
        self.app.drain()
        failed = zelk("click", "--pid", self.app.pid, "--x", window["x"] + 40, "--y", 5)
        self.assertEqual(failed.status, 1, failed.stdout)
        self.assertEqual(failed.stderr.count("\n"), 1, failed.stderr)
        self.assertIn("top bar", failed.stderr)
        self.assertIn("nothing was sent", failed.stderr)
        # The application's answer comes after anything that reached it before.
        self.app.ask("focused", "focus")
        self.assertEqual([e for e in self.app.seen if e["event"] in ("clicked", "button")], [])

    def test_a_covered_window_records_its_own_pixels(self):
        covered = self.start(App.testapp("--fill", "ff0000", "--title", "Covered", "--width", 400, "--height", 300))
        cover = self.start(App.testapp("--fill", "0000ff", "--title", "Cover", "--width", 400, "--height", 300))
        below, above = wait_shown(covered.pid), wait_shown(cover.pid)
        gnome_call("MoveResize", "(uiiii)", above["id"], below["x"], below["y"], 0, 0)
        wait_until(lambda: (lambda shown: (shown["x"], shown["y"]) == (below["x"], below["y"]))(wait_shown(cover.pid)),
                   what="the cover over the window")
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o777)  # the tool runs as the desktop's user
            path = os.path.join(folder, "covered.mov")
            recording = Recording("--output", path, "--fps", 10, "--max", 1, "--window-id", below["id"])
            try:
                status, events, error = recording.end()
            finally:
                recording.kill()
            self.assertEqual(status, 0, (events, error))
            movie = probe(path)
            self.assertIsNotNone(movie, events)
            red, green, blue = centre_colour(path, movie["width"], movie["height"], 0.0)
            self.assertTrue(red > 200 and green < 60 and blue < 60, (red, green, blue))


if __name__ == "__main__":
    unittest.main()
