"""Which shared objects each kind of command maps: a command pays only for what it uses. Each kind has the set it
may map, built from the modules it needs and what they link; anything beyond is a dependency that crept into
every command."""
import os
import subprocess

from common import ON_SWAY, ZELK, App, DesktopTest, wait_until, zelk

BUILD = os.path.dirname(os.path.abspath(ZELK))
# What every dynamically linked program maps.
BASE = {"libc.so.6", "ld-linux-x86-64.so.2"}


def loaded(*words):
    """The command's result and the base names of the shared objects the dynamic linker loaded for it, dlopen
    included."""
    result = zelk(*words, env={**os.environ, "LD_DEBUG": "files"})
    files = {line.split("file=", 1)[1].split()[0] for line in result.stderr.splitlines() if "file=" in line}
    return result, {os.path.basename(f) for f in files}


def with_dependencies(path):
    """The object and every shared object it needs, as base names."""
    listed = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    names = {os.path.basename(path)}
    for line in listed.splitlines():
        name = line.split()[0]
        if name != "linux-vdso.so.1":
            names.add(os.path.basename(name))
    return names


def module(name):
    return with_dependencies(os.path.join(BUILD, name))


def wayland_client():
    return {"libwayland-client.so.0", "libffi.so.8"}


class Libraries(DesktopTest):
    def assertMapsOnly(self, files, allowed, what):
        self.assertEqual(sorted(files - allowed), [], f"{what} maps more than it needs")

    def test_each_kind_of_command_maps_only_what_it_uses(self):
        app = self.start(App.testapp())
        accessibility = module("libzelk-atspi.so")
        unicode = module("libzelk-unicode.so")
        display_server = wayland_client() if ON_SWAY else set()
        result, files = loaded()
        self.assertEqual(result.status, 1)
        self.assertMapsOnly(files, BASE, "a usage error")
        result, files = loaded("windows")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertMapsOnly(files, BASE | display_server, "windows")
        result, files = wait_until(lambda: (lambda r: r[0].status == 0 and r[0].value["elements"] and r)(
            loaded("elements", "--pid", app.pid)), what="the application's elements")
        self.assertIn("libzelk-atspi.so", files)  # the listing does see modules opened at run time
        self.assertMapsOnly(files, BASE | display_server | accessibility, "elements")
        # A name beyond ASCII is compared with the full Unicode rules.
        result, files = loaded("find", "--pid", app.pid, "--name", "Ünïcödé")
        self.assertIn("libzelk-unicode.so", files)
        self.assertMapsOnly(files, BASE | display_server | accessibility | unicode, "find beyond ASCII")
        result, files = loaded("find", "--pid", app.pid, "--name", "Nothing by this name")
        self.assertNotIn("libzelk-unicode.so", files)

    def test_only_a_recording_maps_the_movie_writer(self):
        for words in (["windows"], ["permissions"]):
            result, files = loaded(*words)
            movies = [f for f in files if f.startswith(("libav", "libsw", "libx264", "libx265", "libzelk-movie"))]
            self.assertEqual(movies, [], words)
