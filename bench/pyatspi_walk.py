#!/usr/bin/python3
"""The peer of `zelk-screen elements`: a walker written with pyatspi (Debian's python3-pyatspi) that reads
the same attributes of the same elements, breadth first, with the same bounds, and prints how many elements
it described and how long it took. Used by bench/elements.py; not a test.

    pyatspi_walk.py PID LIMIT [NAME]

With NAME it then picks the first element whose name or value contains NAME, as `find` does.
"""
import sys
import time

start = time.monotonic()
import pyatspi  # noqa: E402  (importing is part of what a pyatspi tool pays)

ACTIONABLE = {"push button", "toggle button", "check box", "radio button", "combo box", "menu item",
              "check menu item", "radio menu item", "menu", "link", "entry", "text", "password text",
              "slider", "spin button", "page tab", "page tab list", "table row", "list item", "tree item",
              "table cell", "image", "icon", "push button menu", "tear off menu item", "document text"}
CHECKED = {"check box", "toggle button", "radio button", "check menu item", "radio menu item"}
VALUED = {"slider", "spin button", "progress bar", "scroll bar", "dial", "level bar"}
TEXT = {"text", "entry", "password text", "document text", "terminal", "paragraph", "label", "static"}
GROUPS = {"panel", "filler", "grouping", "section", "form", "scroll pane", "viewport"}


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def target_window(app):
    windows = [app.getChildAtIndex(i) for i in range(app.childCount)]
    windows = [w for w in windows if w is not None and w.getRoleName() in ("frame", "window", "dialog", "alert")]
    for window in windows:
        if window.getState().contains(pyatspi.STATE_ACTIVE):
            return window
    return windows[0] if windows else None


def describe(element):
    role = element.getRoleName()
    name = element.name or element.description
    extents = element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if extents.width < 4 or extents.height < 4 or extents.x == -2147483648:
        return None
    if role not in ACTIONABLE and (not name or role in GROUPS):
        return None
    record = {"role": role, "x": extents.x, "y": extents.y, "width": extents.width, "height": extents.height}
    if name:
        record["name"] = name
    value = None
    if role in CHECKED:
        value = 1 if element.getState().contains(pyatspi.STATE_CHECKED) else 0
    elif role in VALUED:
        value = element.queryValue().currentValue
    elif role in TEXT:
        value = element.queryText().getText(0, -1)
    if value is not None and value != name:
        record["value"] = value
    if element.accessibleId:
        record["identifier"] = element.accessibleId
    return record


def walk(root, limit):
    queue = [(root, 0)]
    found = []
    visits = 0
    while queue and len(found) < limit and visits < 8000:
        element, depth = queue.pop(0)
        visits += 1
        if depth > 0:
            try:
                record = describe(element)
            except Exception:
                record = None
            if record:
                found.append(record)
            if depth >= 40:
                continue
        for i in range(element.childCount):
            child = element.getChildAtIndex(i)
            if child is not None:
                queue.append((child, depth + 1))
    return found, visits


def main():
    pid, limit = int(sys.argv[1]), int(sys.argv[2])
    app = application(pid)
    window = target_window(app) if app else None
    if window is None:
        print("no window", file=sys.stderr)
        return 1
    found, visits = walk(window, limit)
    if len(sys.argv) > 3:
        wanted = sys.argv[3].lower()
        found = [r for r in found if any(wanted in str(r.get(k, "")).lower() for k in ("name", "value"))][:1]
        if not found:
            print("no match", file=sys.stderr)
            return 1
    print(f"{len(found)} described, {visits} visited, {time.monotonic() - start:.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
