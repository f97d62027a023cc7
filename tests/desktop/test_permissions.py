import os
import subprocess

from common import ZELK, DesktopTest, zelk


class Permissions(DesktopTest):
    def test_permissions_on_a_desktop_with_accessibility_switched_on(self):
        request = self.zelk_ok("request")
        self.assertEqual(request, {"accessibility": True, "screenRecording": True})
        self.assertEqual(self.zelk_ok("permissions"), {"accessibility": True, "screenRecording": True})

    def test_without_display_or_bus_both_are_false_and_fast(self):
        bare = {key: value for key, value in os.environ.items()
                if key not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "AT_SPI_BUS_ADDRESS")}
        for command in ("permissions", "request"):
            completed = subprocess.run([ZELK, command], capture_output=True, text=True, timeout=5, env=bare)
            self.assertEqual(completed.returncode, 0)
            self.assertEqual(completed.stdout, '{"accessibility":false,"screenRecording":false}\n')

    def test_a_bus_that_does_not_answer_gives_false(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
        result = zelk("permissions", env=env)
        self.assertEqual(result.value, {"accessibility": False, "screenRecording": True})
