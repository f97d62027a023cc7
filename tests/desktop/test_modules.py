"""Which libraries each command maps: FFmpeg belongs to recordings alone."""
import os

from common import App, DesktopTest, wait_until, zelk


def loaded(*words):
    """The command's result and the shared objects that the dynamic linker loaded for it, dlopen included."""
    result = zelk(*words, env={**os.environ, "LD_DEBUG": "files"})
    files = {line.split("file=", 1)[1].split()[0] for line in result.stderr.splitlines() if "file=" in line}
    return result, files


def ffmpeg(files):
    return sorted(f for f in files if any(name in f for name in ("libavcodec", "libavformat", "libswscale",
                                                                  "libavutil", "libx264", "libx265",
                                                                  "libzelk-movie")))


class Libraries(DesktopTest):
    def test_windows_and_elements_map_no_ffmpeg_library(self):
        app = self.start(App.testapp())
        result, files = wait_until(lambda: (lambda r: r[0].status == 0 and r[0].value["elements"] and r)(
            loaded("elements", "--pid", app.pid)), what="the application's elements")
        # The accessibility module shows up, so the listing does see modules opened at run time.
        self.assertTrue(any("libzelk-atspi" in f for f in files), sorted(files))
        self.assertEqual(ffmpeg(files), [])
        result, files = loaded("windows")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(ffmpeg(files), [])
