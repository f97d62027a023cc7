#!/usr/bin/python3
"""A GTK 3 window filled with one colour, for the recording tests. Prints {"event": "ready", "id": XID} once
the window is mapped; with --cycle it changes colour every 100 ms. Reads "quit" on standard input.

Options: --title TITLE, --colour R,G,B (0-255), --x X --y Y, --width W --height H, --cycle.
"""
import argparse
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401

CYCLE = [(230, 30, 30), (30, 200, 30), (30, 30, 230), (230, 230, 30)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="Colour")
    parser.add_argument("--colour", default="230,30,30")
    parser.add_argument("--x", type=int, default=50)
    parser.add_argument("--y", type=int, default=50)
    parser.add_argument("--width", type=int, default=400)
    parser.add_argument("--height", type=int, default=300)
    parser.add_argument("--cycle", action="store_true")
    options = parser.parse_args()

    colour = [tuple(int(part) for part in options.colour.split(","))]
    window = Gtk.Window(title=options.title)
    window.set_default_size(options.width, options.height)
    window.move(options.x, options.y)
    window.connect("destroy", Gtk.main_quit)
    area = Gtk.DrawingArea()
    window.add(area)

    def draw(_, cr):
        r, g, b = colour[0]
        cr.set_source_rgb(r / 255, g / 255, b / 255)
        cr.paint()
        return True

    area.connect("draw", draw)

    def mapped(*_):
        sys.stdout.write(json.dumps({"event": "ready", "id": window.get_window().get_xid()}) + "\n")
        sys.stdout.flush()
        return False

    window.connect("map-event", mapped)

    step = [0]

    def cycle():
        step[0] += 1
        colour[0] = CYCLE[step[0] % len(CYCLE)]
        area.queue_draw()
        return True

    if options.cycle:
        GLib.timeout_add(100, cycle)

    def on_input(channel, _):
        line = channel.readline()
        if not line or line.strip() == "quit":
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
