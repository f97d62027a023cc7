"""A menu item whose handler runs a modal dialog in a nested main loop (Gtk.Dialog.run, as mousepad's Save As
does), pressed through both front ends: the press answers as done, a key then reaches the dialog, and the
application keeps answering afterwards. A GTK 3 application that runs such a dialog inside an accessibility
action stops answering the accessibility bus until the dialog closes, and a key sent to it meanwhile hangs it
for good once some client listens to its events: a screen reader, or the server's own settling."""
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import mcp_wire  # noqa: E402
from common import ON_SWAY, App, DesktopTest, shown_windows, wait_until, zelk  # noqa: E402

DIALOG = "Are you sure?"
CLOSED_BY_KEY = -4  # GTK_RESPONSE_DELETE_EVENT: Escape closes a dialog as its window's close button does


def listening_client():
    """A connection to the accessibility bus that asks for every application's object events, as a screen reader
    does; the applications' accessibility bridges listen to their toolkit (keys too) while one is there."""
    session = Gio.bus_get_sync(Gio.BusType.SESSION)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    bus.call_sync("org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                  "RegisterEvent", GLib.Variant("(sass)", ("object:", [], "")), None, Gio.DBusCallFlags.NONE, -1)
    return bus


@unittest.skipIf(ON_SWAY, "a GTK 3 popup menu's place on a Wayland screen is not known: its items are still "
                          "pressed with their actions there")
class ModalDialogFromMenu(DesktopTest):
    def setUp(self):
        super().setUp()
        self.app = self.start(App.testapp("--title", "Modal"))
        wait_until(lambda: zelk("find", "--pid", self.app.pid, "--name", "Save").status == 0,
                   what="the application's accessibility tree")
        listener = listening_client()
        self.addCleanup(listener.close_sync)

    def dialog_opened(self):
        self.app.wait_event(lambda e: e["event"] == "menu" and e["path"] == ["File", "Ask..."],
                            what="the menu item pressed")
        wait_until(lambda: any(w["title"] == DIALOG for w in shown_windows(self.app.pid)), what="the dialog shown")

    def closed_by_the_key(self):
        asked = self.app.wait_event(lambda e: e["event"] == "asked", what="the dialog closed by the key")
        self.assertEqual(asked["response"], CLOSED_BY_KEY)

    def test_command_line(self):
        pressed = zelk("menu", "--pid", self.app.pid, "--path", "File > Ask...")
        self.assertEqual((pressed.status, pressed.value), (0, {"ok": True}), pressed.stderr)
        self.dialog_opened()
        self.assertEqual(zelk("key", "--pid", self.app.pid, "--key", "escape").status, 0)
        self.closed_by_the_key()
        found = zelk("find", "--pid", self.app.pid, "--name", "Save")
        self.assertEqual(found.status, 0, found.stderr)

    def test_server(self):
        server = mcp_wire.started()
        self.addCleanup(server.close)
        pressed = server.call("menu", {"pid": self.app.pid, "path": "File > Ask..."})
        self.assertFalse(pressed.get("isError"), pressed)
        self.assertTrue(pressed["structuredContent"]["ok"], pressed)
        self.dialog_opened()
        typed = server.call("key", {"pid": self.app.pid, "key": "escape"})
        self.assertFalse(typed.get("isError"), typed)
        self.closed_by_the_key()
        found = server.call("find", {"pid": self.app.pid, "name": "Save"})
        self.assertFalse(found.get("isError"), found)
        self.assertEqual(found["structuredContent"]["element"]["name"], "Save")
