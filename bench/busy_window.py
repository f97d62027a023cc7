"""What the recording benchmarks share: a full-screen window that repaints every frame, and the CPU a process
has used."""
import os


# A full-screen GTK window that paints a new picture on every frame of its frame clock: a colour that shifts and
# rectangles that move, so that the encoder has real work. Says "ready" once the first picture is drawn.
ANIMATOR = r"""
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
n = 0
def draw(area, cr):
    global n
    n += 1
    width, height = area.get_allocated_width(), area.get_allocated_height()
    cr.set_source_rgb((n * 5 % 256) / 255, (n * 11 % 256) / 255, (n * 17 % 256) / 255)
    cr.paint()
    cr.set_source_rgb(1, 1, 1)
    for i in range(40):
        cr.rectangle((n * 9 + i * 97) % width, (i * 53 + n * 3) % height, 120, 40)
    cr.fill()
    if n == 1:
        print("ready", flush=True)
    return False
window = Gtk.Window(title="Busy")
area = Gtk.DrawingArea()
area.connect("draw", draw)
area.add_tick_callback(lambda widget, clock: widget.queue_draw() or True)
window.add(area)
window.connect("destroy", Gtk.main_quit)
window.fullscreen()
window.show_all()
Gtk.main()
"""


def cpu_seconds(pid):
    """The CPU a running process has used so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
