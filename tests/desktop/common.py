"""Shared pieces of the desktop tests: running the built tool, starting applications, and waiting for
what they report. The tests run inside `scripts/desktop run`, which provides the display and buses; its
ZELK_DESKTOP_KIND says whether that is an X11 desktop or a headless sway."""
import json
import os
import queue
import subprocess
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ZELK = os.environ.get("ZELK_SCREEN", os.path.join(ROOT, "build", "zelk-screen"))
PYTHON = "/usr/bin/python3"  # Debian's Python, which has the GTK bindings
WAIT = 30.0  # generous: the machine may be busy building or running other tests
SCHEMAS = os.path.join(ROOT, "schemas")
KIND = os.environ.get("ZELK_DESKTOP_KIND", "x11")
ON_SWAY = KIND == "sway"
ON_GNOME = KIND == "gnome"
ON_WAYLAND = ON_SWAY or ON_GNOME


def desktop_user():
    """The user the GNOME desktop's shell runs as (its extension serves only that user's programs), and its
    home."""
    folder = os.environ["ZELK_DESKTOP_DIR"]
    with open(os.path.join(folder, "user")) as named:
        return named.read().strip(), os.path.join(folder, "home")


def as_desktop_user(argv, env=None):
    """The command and environment that run `argv` as the GNOME desktop's user; unchanged elsewhere."""
    if not ON_GNOME:
        return argv, env
    user, home = desktop_user()
    return (["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *argv],
            dict(env if env is not None else os.environ, HOME=home))
_validators = {}


def check_schema(name, value):
    """Fails unless `value` fits schemas/NAME.json, so that a change of the output form needs its schema."""
    import jsonschema
    if name not in _validators:
        with open(os.path.join(SCHEMAS, name + ".json")) as file:
            schema = json.load(file)
        _validators[name] = jsonschema.Draft202012Validator(schema)
    errors = sorted(_validators[name].iter_errors(value), key=str)
    if errors:
        raise AssertionError(f"{name} answer does not fit its schema: {errors[0].message} in {value}")


def check_answer(command, line):
    """Checks one output line of `command` against its schema; record lines by their event."""
    if command == "record":
        check_schema("record-" + str(line.get("event")), line)
    elif os.path.exists(os.path.join(SCHEMAS, command + ".json")):
        check_schema(command, line)


def sway_tree():
    return json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True, check=True,
                                     timeout=WAIT).stdout)


def _sway_windows(node, found):
    if node.get("pid") and node["type"] in ("con", "floating_con"):
        rect, content, geometry = node["rect"], node["window_rect"], node["geometry"]
        # the frame holds the title bar, which sway draws above the container's rectangle
        title_bar = node.get("deco_rect", {}).get("height", 0)
        found.append({"id": node["id"], "pid": node["pid"], "title": node.get("name") or "",
                      "app_id": node.get("app_id"), "x": rect["x"], "y": rect["y"] - title_bar,
                      "width": rect["width"], "height": rect["height"] + title_bar, "focused": node["focused"],
                      "visible": node.get("visible", True),
                      # where the application's surface begins on screen: its coordinates count from there
                      "surface": (rect["x"] + content["x"] - geometry["x"], rect["y"] + content["y"] - geometry["y"])})
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        _sway_windows(child, found)
    return found


def _x11_window(window_id):
    info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True).stdout
    fields = {line.split(":")[0].strip(): line.split(":", 1)[1].strip() for line in info.splitlines() if ":" in line}
    if fields.get("Map State") != "IsViewable":
        return None
    extents = subprocess.run(["xprop", "-id", window_id, "_NET_FRAME_EXTENTS"], capture_output=True,
                             text=True).stdout
    left, right, top, bottom = (int(v) for v in extents.split("=")[1].split(",")) if "=" in extents else (0,) * 4
    x, y = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    title = subprocess.run(["xdotool", "getwindowname", window_id], capture_output=True, text=True).stdout
    return {"id": int(window_id), "title": title.rstrip("\n"), "x": x - left, "y": y - top,
            "width": int(fields["Width"]) + left + right, "height": int(fields["Height"]) + top + bottom,
            "surface": (x, y)}


_GNOME_CALL = """
import json, sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def ask(method, signature="()", arguments=()):
    reply = bus.call_sync("org.gnome.Shell", "/org/zelk/Screen/Shell", "org.zelk.Screen.Shell1", method,
                          GLib.Variant(signature, tuple(arguments)), None, Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]
method, signature, arguments = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
if method == "ListWindows":
    print(json.dumps({"windows": json.loads(ask("ListWindows"))["windows"],
                      "monitors": json.loads(ask("ListMonitors"))}))
elif method.startswith("List"):
    print(ask(method))
else:
    print(json.dumps(ask(method, signature, arguments)))
"""


def gnome_call(method, signature="()", *arguments):
    """The answer of the extension's method, asked as the desktop's user by Python, which the test installation
    of the extension serves besides the tools (see scripts/desktop)."""
    argv, env = as_desktop_user([PYTHON, "-c", _GNOME_CALL, method, signature, json.dumps(arguments)])
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=WAIT)
    if done.returncode != 0:
        raise AssertionError(f"the extension's {method} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def gnome_work_area():
    """What the shell's panels leave of the primary monitor, in screen coordinates."""
    monitors = gnome_call("ListMonitors")
    primary = next(m for m in monitors["monitors"] if m["index"] == monitors["primary"])
    area, origin = primary["workArea"], primary["geometry"]
    return dict(area, x=area["x"] - origin["x"], y=area["y"] - origin["y"])


def gnome_windows():
    listed = gnome_call("ListWindows")
    monitors = listed["monitors"]
    primary = next(m for m in monitors["monitors"] if m["index"] == monitors["primary"])["geometry"]
    found = []
    for window in listed["windows"]:
        frame, buffer = window["frame"], window["buffer"]
        found.append({"id": window["id"], "pid": window["pid"], "title": window["title"],
                      "x": frame["x"] - primary["x"], "y": frame["y"] - primary["y"], "width": frame["width"],
                      "height": frame["height"], "focused": window["focused"], "visible": window["showing"],
                      "surface": (buffer["x"] - primary["x"], buffer["y"] - primary["y"])})
    return found


def shown_windows(pid):
    """The windows of process `pid` as the compositor or the window manager shows them: id, title, the frame's
    rectangle (x, y, width, height) in screen coordinates, focused, and where the client area's coordinates
    begin on screen ("surface")."""
    if ON_GNOME:
        return [w for w in gnome_windows() if w["pid"] == pid and w["visible"]]
    if ON_SWAY:
        return [w for w in _sway_windows(sway_tree(), []) if w["pid"] == pid and w["visible"]]
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                         text=True).stdout.split()
    active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()
    windows = [w for w in map(_x11_window, ids) if w]
    for window in windows:
        window["focused"] = str(window["id"]) == active
    return windows


def wait_shown(pid, what=None):
    """The first window of process `pid` once the compositor or window manager shows it."""
    return wait_until(lambda: shown_windows(pid), what=what or f"a window of {pid}")[0]


class Result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stderr = completed.stderr
        self.lines = [json.loads(line) for line in completed.stdout.splitlines() if line.strip()]
        self.stdout = completed.stdout

    @property
    def value(self):
        return self.lines[0] if self.lines else None


def zelk(*words, timeout=60, env=None):
    """Runs the tool with the given words; answers its parsed output lines, stderr and status. Every answer
    is checked against the command's schema."""
    argv, env = as_desktop_user([ZELK, *map(str, words)], env)
    completed = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    result = Result(completed)
    if result.status == 0 and words:
        for line in result.lines:
            check_answer(str(words[0]), line)
    return result


def wait_until(probe, timeout=WAIT, interval=0.05, what="condition"):
    """Polls `probe` until it answers something true and returns that; fails the test on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        answer = probe()
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class App:
    """An application started for a test. For the project's test application, `events` holds the JSON lines
    it reports, and `ask` sends it a request and waits for the answer."""

    def __init__(self, argv, reports=False, env=None):
        self.reports = reports
        self.events = queue.Queue()
        self.seen = []
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE if reports else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE if reports else subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, text=True, env=env)
        self.pid = self.process.pid
        self.reader = None
        if reports:
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()

    @classmethod
    def testapp(cls, *options):
        env = dict(os.environ, GDK_BACKEND="wayland") if ON_WAYLAND else None
        app = cls([PYTHON, os.path.join(HERE, "testapp.py"), *map(str, options)], reports=True, env=env)
        app.wait_event(lambda e: e["event"] == "ready", timeout=3 * WAIT, what="the test application's window")
        return app

    def _read(self):
        for line in self.process.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass

    def wait_event(self, match, timeout=WAIT, what="an event"):
        """Waits for the first not yet taken event that `match` accepts and answers it."""
        deadline = time.monotonic() + timeout
        for i, event in enumerate(self.seen):
            if match(event):
                return self.seen.pop(i)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}; seen: {self.seen[-10:]}")
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if match(event):
                return event
            self.seen.append(event)

    def drain(self):
        """Forgets the events reported so far."""
        self.seen.clear()
        while not self.events.empty():
            self.events.get_nowait()

    def ask(self, request, answer_event):
        self.process.stdin.write(request + "\n")
        self.process.stdin.flush()
        name = request.split(" ", 1)[1] if " " in request else None
        return self.wait_event(lambda e: e["event"] == answer_event and e.get("widget") == name and e.get("answer"),
                               what=f"the answer to {request!r}")

    def where(self, name):
        """The widget's rectangle in screen coordinates, and its centre. A Wayland client knows only where it is
        on its own surface: the compositor says where that surface is."""
        box = self.ask(f"where {name}", "where")
        if ON_WAYLAND:
            left, top = wait_shown(self.pid)["surface"]
            box = dict(box, x=box["x"] + left, y=box["y"] + top)
        return box, (box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.reader is not None:
            self.reader.join(timeout=5)  # it ends at the end of the application's output
        for pipe in (self.process.stdin, self.process.stdout):
            if pipe is not None:
                pipe.close()


class DesktopTest(unittest.TestCase):
    """Stops every application a test started."""

    def setUp(self):
        self.apps = []

    def tearDown(self):
        for app in self.apps:
            app.stop()

    def start(self, app):
        self.apps.append(app)
        return app

    def zelk_ok(self, *words, **options):
        result = zelk(*words, **options)
        self.assertEqual(result.status, 0, f"{words}: {result.stderr}")
        self.assertEqual(len(result.lines), 1, result.stdout)
        return result.value
