"""What the toolkit fixtures (fixture_gtk3.py, fixture_gtk4.py, fixture_qt5.py) share: their widgets' names and
the line protocol the tests speak with them. Each fixture shows the same widgets under the same accessible
names and reports, one JSON object per line on standard output:

    {"event": "ready"}                                   once the main window is shown
    {"event": "clicked", "widget": "Apply"}
    {"event": "toggled", "widget": "Check me", "active": true|false}
    {"event": "changed", "widget": "Name field", "text": ...}
    {"event": "selected", "widget": "Colour"|"Rows", "item": ...}
    {"event": "dialog", "state": "opened"|"closed"}     the modal dialog that File > Open... opens
    {"event": "key", "key": the toolkit's name of the key}

It answers requests read from standard input (answers carry "answer": true):

    where NAME   -> {"event": "where", "widget": NAME, "x", "y", "width", "height"}: the widget's rectangle in
                    screen coordinates (on Wayland, where no client knows that, on its window's surface); with
                    "inner" {"x", "y", "width", "height"}, the box inside its padding and border, where a toolkit
                    gives that box to its accessibility layer
    text NAME    -> {"event": "text", "widget": NAME, "text": ...}
    focus NAME   -> gives NAME the keyboard focus (emptying it when it is the entry), then
                    {"event": "focused", "widget": NAME}
    focused      -> {"event": "focus", "focus": the name of the widget with the keyboard focus, or null}
    ping         -> {"event": "pong", "dialog": whether the modal dialog is open}
    quit         -> ends the application

A request for a name it does not know answers {"event": "error", "request": the line}."""
import json
import os
import sys

TITLE = "Toolkit Fixture"
DIALOG_TITLE = "Open"
BUTTON = "Apply"
ENTRY = "Name field"
CHECK = "Check me"
COMBO = "Colour"
COLOURS = ("Red", "Green", "Blue")
LIST = "Rows"
ROWS = tuple(f"Row {i}" for i in range(1, 201))
MENU = "File"
MENU_ITEM = "Open..."
CLOSE = "Close"
WIDGETS = (BUTTON, ENTRY, CHECK, COMBO, LIST)


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def answer(**fields):
    report(answer=True, **fields)


class Requests:
    """Reads request lines from standard input as the toolkit's main loop says it can be read without blocking,
    and serves each through the fixture, which gives where(name) -> {"x", "y", "width", "height"[, "inner"]},
    text(name), focus(name), focused() -> a name or None, dialog_open() and quit()."""

    def __init__(self, fixture):
        self.fixture = fixture
        self.pending = b""

    def readable(self):
        """Serves the whole lines read so far; answers False at the end of the input (the fixture then quits)."""
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            self.fixture.quit()
            return False
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            self.serve(line.decode().strip())
        return True

    def serve(self, line):
        request, _, name = line.partition(" ")
        try:
            if request == "where":
                answer(event="where", widget=name, **self.fixture.where(name))
            elif request == "text":
                answer(event="text", widget=name, text=self.fixture.text(name))
            elif request == "focus":
                self.fixture.focus(name)
                answer(event="focused", widget=name)
            elif request == "focused":
                answer(event="focus", focus=self.fixture.focused())
            elif request == "ping":
                answer(event="pong", dialog=self.fixture.dialog_open())
            elif request == "quit":
                self.fixture.quit()
            elif request:
                raise KeyError(request)
        except (KeyError, AttributeError):  # an unknown request or name, or a widget without text
            answer(event="error", request=line)
