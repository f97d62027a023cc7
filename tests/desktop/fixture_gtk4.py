#!/usr/bin/python3
"""The GTK 4 toolkit fixture: the widgets and protocol of fixture_protocol.py. GTK 4 has no nested dialog loop:
File > Open... (a popover menu bar's item) presents a modal window. No GTK 4 call says where a window is on
screen, so on X11 `where` asks the X server where the window's X11 window is."""
import subprocess

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

import fixture_protocol as protocol  # noqa: E402
from fixture_protocol import report  # noqa: E402

try:
    gi.require_version("GdkX11", "4.0")
    from gi.repository import GdkX11
except (ImportError, ValueError):
    GdkX11 = None


def labelled(widget, name):
    widget.update_property([Gtk.AccessibleProperty.LABEL], [name])
    return widget


def on_key(window):
    keys = Gtk.EventControllerKey()
    keys.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
    keys.connect("key-pressed", lambda c, keyval, code, state: report(event="key", key=Gdk.keyval_name(keyval))
                 and False)
    window.add_controller(keys)


class Fixture:
    def __init__(self):
        self.loop = GLib.MainLoop()
        self.widgets = {}
        self.dialog = None
        self.window = Gtk.Window(title=protocol.TITLE)
        self.window.set_default_size(640, 480)
        self.window.connect("close-request", lambda w: self.quit() or False)
        self.window.connect("map", self.on_map)
        on_key(self.window)
        actions = Gio.SimpleActionGroup()
        opening = Gio.SimpleAction.new("open", None)
        opening.connect("activate", self.open_dialog)
        actions.add_action(opening)
        self.window.insert_action_group("win", actions)

        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        self.window.set_child(outer)
        bar, file = Gio.Menu(), Gio.Menu()
        file.append(protocol.MENU_ITEM, "win.open")
        bar.append_submenu(protocol.MENU, file)
        outer.append(Gtk.PopoverMenuBar.new_from_model(bar))

        row = Gtk.Box(spacing=6)
        outer.append(row)
        button = self.named(Gtk.Button(label=protocol.BUTTON), protocol.BUTTON)
        button.connect("clicked", lambda b: report(event="clicked", widget=protocol.BUTTON))
        row.append(button)
        check = self.named(Gtk.CheckButton(label=protocol.CHECK), protocol.CHECK)
        check.connect("toggled", lambda b: report(event="toggled", widget=protocol.CHECK, active=b.get_active()))
        row.append(check)
        combo = self.named(Gtk.DropDown.new_from_strings(list(protocol.COLOURS)), protocol.COMBO)
        combo.connect("notify::selected", lambda c, _: report(event="selected", widget=protocol.COMBO,
                                                              item=self.text(protocol.COMBO)))
        row.append(combo)

        entry = self.named(Gtk.Entry(), protocol.ENTRY)
        entry.connect("changed", lambda e: report(event="changed", widget=protocol.ENTRY, text=e.get_text()))
        outer.append(entry)

        rows = labelled(Gtk.ListBox(), protocol.LIST)
        for text in protocol.ROWS:
            rows.append(Gtk.Label(label=text, xalign=0))
        rows.connect("row-selected", lambda b, r: r and report(event="selected", widget=protocol.LIST,
                                                              item=r.get_child().get_text()))
        # The list bears the name; `where` answers the scrolled view's rectangle, the part of the list shown.
        scrolled = Gtk.ScrolledWindow()
        self.widgets[protocol.LIST] = scrolled
        scrolled.set_size_request(240, 160)
        scrolled.set_vexpand(True)
        scrolled.set_child(rows)
        outer.append(scrolled)

        self.requests = protocol.Requests(self)
        GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: self.requests.readable())
        self.window.present()

    def on_map(self, window):
        # Mapped is not yet laid out: the first picture drawn is.
        clock = window.get_frame_clock()
        painted = []

        def first_paint(*_):
            if not painted:
                painted.append(clock.disconnect(handler))
                GLib.idle_add(lambda: report(event="ready") and False)
        handler = clock.connect("after-paint", first_paint)

    def named(self, widget, name):
        self.widgets[name] = labelled(widget, name)
        return widget

    def open_dialog(self, *_):
        self.dialog = Gtk.Window(title=protocol.DIALOG_TITLE, transient_for=self.window, modal=True)
        self.dialog.set_default_size(240, 100)
        close = Gtk.Button(label=protocol.CLOSE)
        close.connect("clicked", lambda b: self.dialog.close())
        self.dialog.set_child(close)
        escape = Gtk.ShortcutController()
        escape.add_shortcut(Gtk.Shortcut(trigger=Gtk.ShortcutTrigger.parse_string("Escape"),
                                         action=Gtk.NamedAction.new("window.close")))
        self.dialog.add_controller(escape)
        on_key(self.dialog)
        self.dialog.connect("map", lambda w: report(event="dialog", state="opened"))
        self.dialog.connect("close-request", self.on_dialog_closed)
        self.dialog.present()

    def on_dialog_closed(self, dialog):
        self.dialog = None
        report(event="dialog", state="closed")
        return False

    def where(self, name):
        widget = self.widgets[name]
        native = widget.get_native()
        found, bounds = widget.compute_bounds(native)
        # Widget coordinates count from the native's origin, which sits inside its surface (shadows, borders).
        dx, dy = native.get_surface_transform()
        surface = native.get_surface()
        if GdkX11 is not None and isinstance(surface, GdkX11.X11Surface):
            info = subprocess.run(["xwininfo", "-id", str(GdkX11.X11Surface.get_xid(surface))], capture_output=True,
                                  text=True, check=True).stdout
            fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
            dx += int(fields["Absolute upper-left X"])
            dy += int(fields["Absolute upper-left Y"])
        # Allocations and translated origins count from the content box, inside the padding and the border.
        ix, iy = widget.translate_coordinates(native, 0, 0)
        inner = {"x": round(ix + dx), "y": round(iy + dy), "width": widget.get_width(),
                 "height": widget.get_height()}
        return {"x": round(bounds.get_x() + dx), "y": round(bounds.get_y() + dy), "width": round(bounds.get_width()),
                "height": round(bounds.get_height()), "inner": inner}

    def text(self, name):
        widget = self.widgets[name]
        if isinstance(widget, Gtk.DropDown):
            return widget.get_selected_item().get_string()
        return widget.get_text()

    def focus(self, name):
        widget = self.widgets[name]
        widget.grab_focus()
        if isinstance(widget, Gtk.Entry):
            widget.set_text("")

    def focused(self):
        focus = self.window.get_focus()
        # The entry's focus sits on the text widget inside it.
        return next((n for n, w in self.widgets.items() if focus is not None and (w is focus or focus.is_ancestor(w))),
                    None)

    def dialog_open(self):
        return self.dialog is not None

    def quit(self):
        self.loop.quit()


if __name__ == "__main__":
    Fixture().loop.run()
