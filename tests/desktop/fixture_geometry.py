#!/usr/bin/python3
"""A window of GTK 3 or GTK 4 (`--gtk 3|4`, default 3) for the geometry tests: "Popups", whose popups each hold
the items Anna, Benjamin, Otto, and a scrolled view of 200 lines ("Lines"). GTK 3 shows a combo box ("Names", a
menu-style list placed over its active item) and a menu button ("Menu", a Gtk.Menu); GTK 4 a menu button
("Menu") whose popover holds three buttons.
It reports, one JSON object per line on standard output:

    {"event": "ready"}                           once the window is shown
    {"event": "opened", "popup": NAME}           once the popup is shown
    {"event": "chosen", "popup": NAME, "item": ITEM}
    {"event": "pressed", "item": ITEM, "x", "y"}  a button press on an item of an open popup, at (x, y) from
                                                 the item's top-left corner (where it is drawn)

and serves requests read from standard input (answers carry "answer": true):

    open NAME    -> shows the popup NAME ("Names", "Menu"), then {"event": "open", "widget": NAME}
    where NAME   -> {"event": "where", "widget": NAME, "box": {"x", "y", "width", "height", "window"}}, the
                    rectangle of the widget of that accessible name (GTK 4: "Lines") on its window's surface, and
                    that window's [width, height]
    size         -> GTK 3: {"event": "size", "size": [width, height]} of the main window as it is now
    value        -> {"event": "value", "value": the vertical offset of the scrolled view "Lines"}
    close        -> hides every popup, then {"event": "closed"}
    quit         -> ends the application"""
import argparse
import json
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--gtk", type=int, default=3)
parser.add_argument("--csd", action="store_true")  # GTK 3: a header bar, so the window draws its own frame
parser.add_argument("--twins", action="store_true")  # GTK 3: a second, smaller window of the same title
parser.add_argument("--view", type=int, default=150)  # the least height of the scrolled view
options = parser.parse_args()

import gi  # noqa: E402

gi.require_version("Gtk", f"{options.gtk}.0")
gi.require_version("Gdk", f"{options.gtk}.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

ITEMS = ("Anna", "Benjamin", "Otto")


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Gtk3Popups:
    def __init__(self):
        self.window = Gtk.Window(title="Popups")
        self.window.set_default_size(420, 300)
        if options.csd:
            self.window.set_titlebar(Gtk.HeaderBar(title="Popups", show_close_button=True))
        self.window.connect("destroy", Gtk.main_quit)
        self.window.connect("map-event", lambda *_: report(event="ready") and False)
        # Margins inside a full-size box: the window's first child starts at its corner.
        outer = Gtk.Box()
        self.window.add(outer)
        box = Gtk.Box(spacing=12, margin=40, valign=Gtk.Align.START)
        outer.pack_start(box, True, True, 0)

        self.combo = Gtk.ComboBoxText()
        for item in ITEMS:
            self.combo.append_text(item)
        self.combo.set_active(2)  # the list opens over the active item, above the box
        self.combo.get_accessible().set_name("Names")
        self.combo.connect("changed", lambda c: report(event="chosen", popup="Names", item=c.get_active_text()))
        self.combo.connect("notify::popup-shown", self.on_combo_shown)
        box.pack_start(self.combo, False, False, 0)

        self.menu = Gtk.Menu()
        for item in ITEMS:
            entry = Gtk.MenuItem(label=item)
            entry.connect("activate", lambda m, i=item: report(event="chosen", popup="Menu", item=i))
            self.menu.append(entry)
        self.menu.show_all()
        self.menu.connect("map-event", lambda *_: report(event="opened", popup="Menu") and False)
        self.menu_button = Gtk.MenuButton(label="Menu", popup=self.menu)
        box.pack_start(self.menu_button, False, False, 0)
        self.lines = Gtk.ScrolledWindow(hexpand=True)
        self.lines.get_accessible().set_name("Lines")
        self.lines.set_size_request(-1, options.view)
        lines = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for i in range(200):
            lines.pack_start(Gtk.Label(label=f"Line {i}"), False, False, 0)
        self.lines.add(lines)
        box.pack_start(self.lines, True, True, 0)
        self.window.show_all()
        Gdk.event_handler_set(self.on_event)
        self.twin = None
        if options.twins:
            # Of the same title, smaller, and with a button of its own.
            self.twin = Gtk.Window(title="Popups")
            self.twin.set_default_size(300, 200)
            self.twin.add(Gtk.Box())
            self.twin.get_child().pack_start(Gtk.Button(label="Over there", margin=30), False, False, 0)
            self.twin.show_all()

    # The widget of that accessible name: its rectangle on its window's surface, and the window's size.
    def where(self, name):
        for window in filter(None, (self.window, self.twin)):
            for widget in self.descendants(window):
                if widget.get_accessible().get_name() == name:
                    left, top = widget.translate_coordinates(window, 0, 0)
                    size = widget.get_allocation()
                    return {"x": left, "y": top, "width": size.width, "height": size.height,
                            "window": [window.get_allocated_width(), window.get_allocated_height()]}
        return None

    def descendants(self, widget):
        yield widget
        if isinstance(widget, Gtk.Container):
            for child in widget.get_children():
                yield from self.descendants(child)

    def size(self):
        return [self.window.get_allocated_width(), self.window.get_allocated_height()]

    def on_event(self, event):
        if event.type == Gdk.EventType.BUTTON_PRESS:
            self.report_press(event)
        Gtk.main_do_event(event)

    # Where a press lands on the popup's items, counted from the popup's surface: the press's window is
    # followed up to its top-level window, whose corner is the surface's.
    def report_press(self, event):
        window, x, y = event.window, event.x, event.y
        while window is not None and window.get_window_type() == Gdk.WindowType.CHILD:
            dx, dy = window.get_position()
            x, y, window = x + dx, y + dy, window.get_parent()
        popup = next((w for w in Gtk.Window.list_toplevels() if w.get_window() == window), None)
        if popup is None or popup is self.window:
            return
        for item in self.items(popup):
            left, top = item.translate_coordinates(popup, 0, 0)
            size = item.get_allocation()
            if left <= x < left + size.width and top <= y < top + size.height:
                report(event="pressed", item=item.get_accessible().get_name(), x=x - left, y=y - top)

    def items(self, widget):
        if isinstance(widget, Gtk.MenuItem):
            yield widget
        elif isinstance(widget, Gtk.Container):
            for child in widget.get_children():
                yield from self.items(child)

    def on_combo_shown(self, combo, _):
        if combo.get_property("popup-shown"):
            # The list is mapped a moment after the property changes.
            GLib.timeout_add(100, lambda: report(event="opened", popup="Names") and False)

    def open(self, name):
        if name == "Names":
            self.combo.popup()
        else:
            self.menu_button.set_active(True)

    def close(self):
        self.combo.popdown()
        self.menu.popdown()
        self.menu_button.set_active(False)

    def run(self):
        Gtk.main()

    def quit(self):
        Gtk.main_quit()


class Gtk4Popups:
    def __init__(self):
        self.loop = GLib.MainLoop()
        self.window = Gtk.Window(title="Popups")
        self.window.set_default_size(420, 300)
        self.window.connect("close-request", lambda w: self.loop.quit() or False)
        self.window.connect("map", lambda w: report(event="ready"))
        # Margins inside a full-size box: the window's first child starts at its corner.
        outer = Gtk.Box()
        self.window.set_child(outer)
        box = Gtk.Box(spacing=12, hexpand=True, vexpand=True)
        for side in ("top", "bottom", "start", "end"):
            getattr(box, f"set_margin_{side}")(40)
        outer.append(box)
        self.popover = Gtk.Popover()
        items = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
        for item in ITEMS:
            button = Gtk.Button(label=item)
            button.connect("clicked", lambda b, i=item: self.choose(i))
            items.append(button)
        self.popover.set_child(items)
        self.buttons = list(self.children(items))
        pressing = Gtk.GestureClick()
        pressing.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
        pressing.connect("pressed", self.on_pressed)
        self.popover.add_controller(pressing)
        self.popover.connect("map", self.on_map)
        self.button = Gtk.MenuButton(label="Menu", popover=self.popover)
        self.button.set_halign(Gtk.Align.START)
        self.button.set_valign(Gtk.Align.START)
        box.append(self.button)
        self.lines = Gtk.ScrolledWindow(hexpand=True)
        self.lines.update_property([Gtk.AccessibleProperty.LABEL], ["Lines"])
        self.lines.set_size_request(-1, options.view)
        lines = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for i in range(200):
            lines.append(Gtk.Label(label=f"Line {i}"))
        self.lines.set_child(lines)
        box.append(self.lines)
        self.window.present()

    @staticmethod
    def children(widget):
        child = widget.get_first_child()
        while child is not None:
            yield child
            child = child.get_next_sibling()

    def on_map(self, popover):
        # Mapped is not yet shown: the popover's surface is on screen once its first frame is painted.
        clock = popover.get_frame_clock()
        if clock is None:
            report(event="opened", popup="Menu")
            return
        handler = []

        def painted(frame_clock):
            frame_clock.disconnect(handler[0])
            report(event="opened", popup="Menu")

        handler.append(clock.connect("after-paint", painted))

    def on_pressed(self, gesture, count, x, y):
        for button in self.buttons:
            inside = self.popover.translate_coordinates(button, x, y)
            size = button.get_allocation()
            if inside and 0 <= inside[0] < size.width and 0 <= inside[1] < size.height:
                report(event="pressed", item=button.get_label(), x=inside[0], y=inside[1])

    def choose(self, item):
        report(event="chosen", popup="Menu", item=item)
        self.popover.popdown()

    def open(self, name):
        self.popover.popup()

    def where(self, name):
        if name != "Lines":
            return None
        bounds = self.lines.compute_bounds(self.window)[1]
        return {"x": bounds.get_x(), "y": bounds.get_y(), "width": bounds.get_width(), "height": bounds.get_height(),
                "window": [self.window.get_width(), self.window.get_height()]}

    def close(self):
        self.popover.popdown()

    def run(self):
        self.loop.run()

    def quit(self):
        self.loop.quit()


def main():
    popups = Gtk3Popups() if options.gtk == 3 else Gtk4Popups()

    def on_request(channel, condition):
        line = sys.stdin.readline()
        if not line:
            popups.quit()
            return False
        words = line.split()
        if words[:1] == ["open"] and len(words) == 2:
            popups.open(words[1])
            report(event="open", widget=words[1], answer=True)
        elif words == ["close"]:
            popups.close()
            report(event="closed", answer=True)
        elif words[:1] == ["where"]:
            report(event="where", widget=" ".join(words[1:]), answer=True, box=popups.where(" ".join(words[1:])))
        elif words == ["size"] and hasattr(popups, "size"):
            report(event="size", answer=True, size=popups.size())
        elif words == ["value"]:
            report(event="value", answer=True, value=popups.lines.get_vadjustment().get_value())
        elif words == ["quit"]:
            popups.quit()
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_request)
    popups.run()


if __name__ == "__main__":
    main()
