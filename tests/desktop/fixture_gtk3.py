#!/usr/bin/python3
"""The GTK 3 toolkit fixture: the widgets and protocol of fixture_protocol.py. Its File > Open... runs the
modal dialog in a nested main loop (Gtk.Dialog.run), inside the handler of the menu item's activation."""
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

import fixture_protocol as protocol  # noqa: E402
from fixture_protocol import report  # noqa: E402


class Fixture:
    def __init__(self):
        self.widgets = {}
        self.dialog = None
        self.window = Gtk.Window(title=protocol.TITLE)
        self.window.set_default_size(640, 480)
        self.window.connect("destroy", Gtk.main_quit)
        self.window.connect("key-press-event", self.on_key)
        self.window.connect("map-event", lambda *_: report(event="ready") and False)

        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        self.window.add(outer)
        outer.pack_start(self.menu_bar(), False, False, 0)

        row = Gtk.Box(spacing=6)
        outer.pack_start(row, False, False, 0)
        button = self.named(Gtk.Button(label=protocol.BUTTON))
        button.connect("clicked", lambda b: report(event="clicked", widget=protocol.BUTTON))
        row.pack_start(button, False, False, 0)
        check = self.named(Gtk.CheckButton(label=protocol.CHECK))
        check.connect("toggled", lambda b: report(event="toggled", widget=protocol.CHECK, active=b.get_active()))
        row.pack_start(check, False, False, 0)
        combo = Gtk.ComboBoxText()
        for colour in protocol.COLOURS:
            combo.append_text(colour)
        combo.set_active(0)
        combo.connect("changed", lambda c: report(event="selected", widget=protocol.COMBO, item=c.get_active_text()))
        row.pack_start(self.named(combo, protocol.COMBO), False, False, 0)

        entry = self.named(Gtk.Entry(), protocol.ENTRY)
        entry.connect("changed", lambda e: report(event="changed", widget=protocol.ENTRY, text=e.get_text()))
        outer.pack_start(entry, False, False, 0)

        rows = Gtk.ListBox()
        for text in protocol.ROWS:
            rows.add(Gtk.Label(label=text, xalign=0))
        rows.connect("row-selected", lambda b, r: r and report(event="selected", widget=protocol.LIST,
                                                              item=r.get_child().get_text()))
        # The list bears the name; `where` answers the scrolled view's rectangle, the part of the list shown.
        rows.get_accessible().set_name(protocol.LIST)
        scrolled = Gtk.ScrolledWindow()
        self.widgets[protocol.LIST] = scrolled
        scrolled.set_size_request(240, 160)
        scrolled.add(rows)
        outer.pack_start(scrolled, True, True, 0)

        self.requests = protocol.Requests(self)
        GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: self.requests.readable())
        self.window.show_all()

    def named(self, widget, name=None):
        name = name or widget.get_label()
        widget.get_accessible().set_name(name)
        self.widgets[name] = widget
        return widget

    def menu_bar(self):
        bar = Gtk.MenuBar()
        top = Gtk.MenuItem(label=protocol.MENU)
        menu = Gtk.Menu()
        item = Gtk.MenuItem(label=protocol.MENU_ITEM)
        item.connect("activate", self.open_dialog)
        menu.append(item)
        top.set_submenu(menu)
        bar.append(top)
        return bar

    def open_dialog(self, *_):
        self.dialog = Gtk.Dialog(title=protocol.DIALOG_TITLE, transient_for=self.window, modal=True)
        self.dialog.add_button(protocol.CLOSE, Gtk.ResponseType.CLOSE)
        self.dialog.get_content_area().add(Gtk.Label(label="Nothing to open."))
        self.dialog.connect("map-event", lambda *_: report(event="dialog", state="opened") and False)
        self.dialog.show_all()
        self.dialog.run()  # Escape answers DELETE_EVENT, Close answers CLOSE: either ends the nested loop
        self.dialog.destroy()
        self.dialog = None
        report(event="dialog", state="closed")

    def on_key(self, _, event):
        report(event="key", key=Gdk.keyval_name(event.keyval))
        return False

    def where(self, name):
        widget = self.widgets[name]
        toplevel = widget.get_toplevel()
        ox, oy = toplevel.get_window().get_origin()[1:]
        wx, wy = widget.translate_coordinates(toplevel, 0, 0)
        allocation = widget.get_allocation()
        return {"x": ox + wx, "y": oy + wy, "width": allocation.width, "height": allocation.height}

    def text(self, name):
        widget = self.widgets[name]
        return widget.get_active_text() if isinstance(widget, Gtk.ComboBoxText) else widget.get_text()

    def focus(self, name):
        widget = self.widgets[name]
        widget.grab_focus()
        if isinstance(widget, Gtk.Entry):
            widget.set_text("")

    def focused(self):
        focus = self.window.get_focus()
        return next((n for n, w in self.widgets.items() if w is focus), None)

    def dialog_open(self):
        return self.dialog is not None

    def quit(self):
        Gtk.main_quit()


if __name__ == "__main__":
    Fixture()
    Gtk.main()
