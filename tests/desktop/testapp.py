#!/usr/bin/python3
"""A small GTK 3 application for the desktop tests. It reports what it receives as JSON lines on standard
output and answers a few requests read from standard input:

    where NAME      -> {"event": "where", "widget": NAME, "x", "y", "width", "height"} in root coordinates
    text NAME       -> {"event": "text", "widget": NAME, "text": ...}
    value NAME      -> {"event": "value", "widget": NAME, "value": ...} (a scrolled view's vertical offset, with
                       its horizontal one as "horizontal")
    present         -> raises and focuses the window, then {"event": "presented"}
    reveal MS       -> shows the window (see --hidden) MS milliseconds later; answers {"event": "showing"}
    dialog          -> opens the modal dialog "Really quit?", then {"event": "dialog"}; its Yes ends the
                       application at once (exit status 0), its No closes it
    focus NAME      -> gives NAME the keyboard focus, then {"event": "focused", "widget": NAME}
    focused         -> {"event": "focus", "focus": the name of the widget with the keyboard focus, or null}
    quit            -> ends the application

With --fill RRGGBB the window is a plain area of that colour instead (and answers the requests above that
do not name a widget), and also:

    colour RRGGBB   -> paints the area in that colour, then {"event": "did", "request": "colour"} once drawn
    iconify, deiconify, hide, show, resize W H
                    -> asks that of the window, then {"event": "did", "request": the request's word}
    ticks           -> {"event": "did", "request": "ticks", "ticks": pictures drawn since --flicker began}

The File menu's "Ask..." opens the modal dialog "Are you sure?" (Cancel, Go ahead) through Gtk.Dialog.run, a
nested main loop inside the menu item's handler as many GTK 3 applications still have it, and reports
{"event": "asked", "response": the dialog's response number} once the dialog is gone.

Options: --title TITLE (window title), --buttons N (adds a grid of N buttons named "Button 1" ...),
--x X --y Y (asks for the window position), --no-menu, --program NAME (the program name, which gives the
window's WM_CLASS: NAME and NAME capitalised; GTK takes --class for itself), --hidden (the window is shown
only on the request reveal; the application reports {"event": "started"} once it reads requests).

Answers to requests carry "answer": true, so that they stand apart from the reports of what happened.
"""
import argparse
import json
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def answer(**fields):
    report(answer=True, **fields)


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def modifier_names(state):
    names = []
    for mask, name in ((Gdk.ModifierType.SHIFT_MASK, "shift"), (Gdk.ModifierType.CONTROL_MASK, "control"),
                       (Gdk.ModifierType.MOD1_MASK, "alt"), (Gdk.ModifierType.SUPER_MASK, "super"),
                       (Gdk.ModifierType.MOD4_MASK, "super")):
        if state & mask and name not in names:
            names.append(name)
    return names


class TestApp:
    def __init__(self, options):
        self.widgets = {}
        self.window = Gtk.Window(title=options.title)
        self.window.set_default_size(options.width, options.height)
        self.window.connect("destroy", Gtk.main_quit)
        self.window.connect("key-press-event", self.on_key)
        self.window.connect("map-event", self.on_map)
        if options.x is not None and options.y is not None:
            self.window.move(options.x, options.y)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, self.on_request)
        if options.fill:
            # Painted through CSS: the Python bindings of cairo may be missing.
            self.fill = Gtk.CssProvider()
            Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), self.fill,
                                                     Gtk.STYLE_PROVIDER_PRIORITY_USER)
            self.window.get_style_context().add_class("fill")
            self.paint(options.fill)
            self.ticks = 0
            if options.flicker:
                GLib.timeout_add(16, self.flicker)
            if options.fullscreen:
                self.window.fullscreen()
            self.window.show_all()
            return

        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
        self.window.add(outer)
        if not options.no_menu:
            outer.pack_start(self.menu_bar(), False, False, 0)

        row = Gtk.Box(spacing=6)
        outer.pack_start(row, False, False, 0)
        for label in ("OK", "Save", "Save As", "Autosave"):
            button = self.named(Gtk.Button(label=label), label)
            button.connect("clicked", lambda b, n=label: report(event="clicked", widget=n))
            row.pack_start(button, False, False, 0)
        check = self.named(Gtk.CheckButton(label="Check me"), "Check me")
        check.connect("toggled", lambda b: report(event="toggled", widget="Check me", active=b.get_active()))
        row.pack_start(check, False, False, 0)

        entries = Gtk.Box(spacing=6)
        outer.pack_start(entries, False, False, 0)
        entry = self.named(Gtk.Entry(), "entry")
        entry.get_accessible().set_name("Name field")
        entry.connect("changed", lambda e: report(event="text", widget="entry", text=e.get_text()))
        entry.connect("activate", lambda e: report(event="activate", widget="entry"))
        entries.pack_start(entry, True, True, 0)
        locked = self.named(Gtk.Entry(text="fixed"), "locked")
        locked.set_editable(False)
        locked.get_accessible().set_name("Locked field")
        entries.pack_start(locked, True, True, 0)

        slider = self.named(Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1), "slider")
        slider.set_size_request(400, -1)
        slider.get_accessible().set_name("Volume")
        slider.connect("value-changed", lambda s: report(event="slider", value=s.get_value()))
        outer.pack_start(slider, False, False, 0)

        middle = Gtk.Box(spacing=6)
        outer.pack_start(middle, True, True, 0)

        area = self.named(Gtk.EventBox(), "clickarea")
        area.set_size_request(220, 120)
        area.add(Gtk.Label(label="click area"))
        area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK)
        area.connect("button-press-event", self.on_button)
        middle.pack_start(area, False, False, 0)

        scrolled = self.named(Gtk.ScrolledWindow(), "scrolled")
        scrolled.set_size_request(220, 150)
        lines = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for i in range(200):
            lines.pack_start(Gtk.Label(label=f"line {i}"), False, False, 0)
        scrolled.add(lines)
        scrolled.get_vadjustment().connect(
            "value-changed", lambda a: report(event="scroll", dy=a.get_value()))
        scrolled.get_hadjustment().connect(
            "value-changed", lambda a: report(event="hscroll", dx=a.get_value()))
        middle.pack_start(scrolled, False, False, 0)

        typing = Gtk.ScrolledWindow()
        typing.set_size_request(240, 150)
        view = self.named(Gtk.TextView(), "textview")
        view.get_accessible().set_name("Notes")
        view.get_buffer().connect(
            "changed", lambda b: report(event="text", widget="textview",
                                        text=b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
        typing.add(view)
        middle.pack_start(typing, True, True, 0)

        notebook = self.named(Gtk.Notebook(), "notebook")
        for title in ("First", "Second"):
            notebook.append_page(Gtk.Label(label=f"{title} page"), Gtk.Label(label=title))
        notebook.connect("switch-page", lambda n, p, i: report(event="tab", index=i))
        outer.pack_start(notebook, False, False, 0)

        if options.buttons:
            grid_scroll = Gtk.ScrolledWindow()
            grid_scroll.set_size_request(-1, 200)
            grid = Gtk.Grid()
            columns = 20
            for i in range(options.buttons):
                name = f"Button {i + 1}"
                button = Gtk.Button(label=name)
                button.connect("clicked", lambda b, n=name: report(event="clicked", widget=n))
                grid.attach(button, i % columns, i // columns, 1, 1)
            grid_scroll.add(grid)
            outer.pack_start(grid_scroll, True, True, 0)

        if options.hidden:
            outer.show_all()
            report(event="started")
        else:
            self.window.show_all()

    def named(self, widget, name):
        widget.set_name(name)
        self.widgets[name] = widget
        return widget

    def menu_bar(self):
        bar = Gtk.MenuBar()
        tree = [("File", ["New", "Open", ("Recent", ["First file", "Second file"]), "Ask...", "Quit"]),
                ("Edit", ["Copy", "Paste"])]
        for title, items in tree:
            top = Gtk.MenuItem(label=title)
            top.set_submenu(self.menu(items, [title]))
            bar.append(top)
        return bar

    def menu(self, items, path):
        menu = Gtk.Menu()
        for item in items:
            if isinstance(item, tuple):
                entry = Gtk.MenuItem(label=item[0])
                entry.set_submenu(self.menu(item[1], path + [item[0]]))
            else:
                entry = Gtk.MenuItem(label=item)
                entry.connect("activate", lambda m, p=path + [item]: report(event="menu", path=p))
                if item == "Ask...":
                    entry.connect("activate", lambda m: self.ask())
            menu.append(entry)
        return menu

    def ask(self):
        dialog = Gtk.Dialog(title="Are you sure?", transient_for=self.window, modal=True)
        dialog.add_button("Cancel", Gtk.ResponseType.CANCEL)
        dialog.add_button("Go ahead", Gtk.ResponseType.OK)
        dialog.get_content_area().add(Gtk.Label(label="Nothing will be lost."))
        dialog.show_all()
        response = dialog.run()
        dialog.destroy()
        report(event="asked", response=int(response))

    def open_dialog(self):
        dialog = Gtk.Dialog(title="Really quit?", transient_for=self.window, modal=True)
        dialog.add_button("No", Gtk.ResponseType.NO)
        dialog.add_button("Yes", Gtk.ResponseType.YES)
        dialog.get_content_area().add(Gtk.Label(label="Unsaved changes will be lost."))
        dialog.connect("response", self.on_response)
        dialog.show_all()

    def on_response(self, dialog, response):
        if response == Gtk.ResponseType.YES:
            os._exit(0)  # at once, as an application that quits in the middle of an action
        dialog.destroy()

    def paint(self, colour):
        inverse = "".join(f"{255 - int(colour[i:i + 2], 16):02x}" for i in (0, 2, 4))
        self.fill.load_from_data(f"window.fill {{ background: #{colour}; }} "
                                 f"window.fill.flip {{ background: #{inverse}; }}".encode())

    def flicker(self, *_):
        self.ticks += 1
        style = self.window.get_style_context()
        (style.add_class if self.ticks % 2 else style.remove_class)("flip")
        self.window.queue_draw()
        return True

    def on_map(self, *_):
        report(event="ready", title=self.window.get_title())
        return False

    def on_key(self, _, event):
        report(event="key", keyval=Gdk.keyval_name(event.keyval), modifiers=modifier_names(event.state))
        return False

    def on_button(self, _, event):
        count = {Gdk.EventType.BUTTON_PRESS: 1, Gdk.EventType._2BUTTON_PRESS: 2,
                 Gdk.EventType._3BUTTON_PRESS: 3}.get(event.type, 0)
        report(event="button", button=event.button, count=count, modifiers=modifier_names(event.state),
               x=event.x_root, y=event.y_root)
        return False

    def where(self, name):
        widget = self.widgets[name]
        toplevel = widget.get_toplevel()
        ox, oy = toplevel.get_window().get_origin()[1:]
        wx, wy = widget.translate_coordinates(toplevel, 0, 0)
        allocation = widget.get_allocation()
        answer(event="where", widget=name, x=ox + wx, y=oy + wy, width=allocation.width, height=allocation.height)

    def on_request(self, channel, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        words = line.strip().split(" ", 1)
        request, name = words[0], (words[1] if len(words) > 1 else "")
        if request == "where":
            self.where(name)
        elif request == "text":
            widget = self.widgets[name]
            if isinstance(widget, Gtk.TextView):
                b = widget.get_buffer()
                text = b.get_text(b.get_start_iter(), b.get_end_iter(), True)
            else:
                text = widget.get_text()
            answer(event="text", widget=name, text=text)
        elif request == "value":
            widget = self.widgets[name]
            if isinstance(widget, Gtk.ScrolledWindow):
                answer(event="value", widget=name, value=widget.get_vadjustment().get_value(),
                       horizontal=widget.get_hadjustment().get_value())
            else:
                answer(event="value", widget=name, value=widget.get_value())
        elif request == "reveal":
            GLib.timeout_add(int(name or 0), lambda: self.window.show_all() and False)
            answer(event="showing", widget=name)
        elif request == "dialog":
            self.open_dialog()
            answer(event="dialog")
        elif request == "present":
            self.window.present_with_time(Gdk.CURRENT_TIME)
            answer(event="presented")
        elif request == "focus":
            self.widgets[name].grab_focus()
            answer(event="focused", widget=name)
        elif request == "focused":
            focus = self.window.get_focus()
            names = [n for n, w in self.widgets.items() if w is focus]
            answer(event="focus", focus=names[0] if names else None)
        elif request == "quit":
            Gtk.main_quit()
        elif request == "colour":
            self.paint(name)
            # Idle tasks run after the redraw that the new style asked for.
            GLib.idle_add(lambda: answer(event="did", request="colour") and False)
        elif request in ("iconify", "deiconify", "hide", "show"):
            getattr(self.window, request)()
            answer(event="did", request=request)
        elif request == "busy":
            # The answer goes out first; then the main loop stands still, as a busy application's does.
            answer(event="busy", widget=name)
            time.sleep(int(name) / 1000)
        elif request == "ticks":
            answer(event="did", request="ticks", ticks=self.ticks)
        elif request == "resize":
            width, height = (int(n) for n in name.split())
            self.window.resize(width, height)
            answer(event="did", request=request)
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="Zelk Test App")
    parser.add_argument("--buttons", type=int, default=0)
    parser.add_argument("--x", type=int)
    parser.add_argument("--y", type=int)
    parser.add_argument("--no-menu", action="store_true")
    parser.add_argument("--program")
    parser.add_argument("--hidden", action="store_true")
    parser.add_argument("--fill")
    parser.add_argument("--flicker", action="store_true")
    parser.add_argument("--fullscreen", action="store_true")
    parser.add_argument("--width", type=int, default=760)
    parser.add_argument("--height", type=int, default=560)
    options = parser.parse_args()
    if options.program:
        GLib.set_prgname(options.program)
        Gdk.set_program_class(options.program[:1].upper() + options.program[1:])
    TestApp(options)
    Gtk.main()


if __name__ == "__main__":
    main()
