#!/usr/bin/python3
"""An accessible application without a toolkit: it speaks AT-SPI on the accessibility bus itself, so that it can
do what no toolkit does, such as leave in the middle of an action without answering it. It has no X11 window.

One window "Fake App" with two push buttons, each with the single action "click":
    Quit  -> the process ends at once (exit status 0) without answering the action request
    Hang  -> the action request is never answered; everything else still is

It registers with the accessibility registry as toolkit applications do (Socket.Embed of its root) and then
reports {"event": "ready"} on standard output.
"""
import json
import os
import sys

from gi.repository import Gio, GLib

PREFIX = "/org/a11y/atspi/accessible/"
ROOT = PREFIX + "root"
NULL = "/org/a11y/atspi/null"
REGISTRY = "org.a11y.atspi.Registry"

ROLE_FRAME, ROLE_PUSH_BUTTON, ROLE_APPLICATION = 23, 43, 75
STATE_ACTIVE, STATE_ENABLED, STATE_FOCUSABLE, STATE_SENSITIVE, STATE_SHOWING, STATE_VISIBLE = 1, 8, 11, 24, 25, 30

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.a11y.atspi.Accessible">
    <property name="Name" type="s" access="read"/>
    <property name="Description" type="s" access="read"/>
    <property name="Parent" type="(so)" access="read"/>
    <property name="ChildCount" type="i" access="read"/>
    <property name="Locale" type="s" access="read"/>
    <property name="AccessibleId" type="s" access="read"/>
    <property name="HelpText" type="s" access="read"/>
    <method name="GetChildAtIndex"><arg direction="in" type="i"/><arg direction="out" type="(so)"/></method>
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetIndexInParent"><arg direction="out" type="i"/></method>
    <method name="GetRelationSet"><arg direction="out" type="a(ua(so))"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetRoleName"><arg direction="out" type="s"/></method>
    <method name="GetLocalizedRoleName"><arg direction="out" type="s"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
    <method name="GetApplication"><arg direction="out" type="(so)"/></method>
    <method name="GetInterfaces"><arg direction="out" type="as"/></method>
  </interface>
  <interface name="org.a11y.atspi.Component">
    <method name="GetExtents"><arg direction="in" type="u"/><arg direction="out" type="(iiii)"/></method>
    <method name="GrabFocus"><arg direction="out" type="b"/></method>
  </interface>
  <interface name="org.a11y.atspi.Action">
    <property name="NActions" type="i" access="read"/>
    <method name="GetActions"><arg direction="out" type="a(sss)"/></method>
    <method name="GetName"><arg direction="in" type="i"/><arg direction="out" type="s"/></method>
    <method name="DoAction"><arg direction="in" type="i"/><arg direction="out" type="b"/></method>
  </interface>
  <interface name="org.a11y.atspi.Application">
    <property name="ToolkitName" type="s" access="read"/>
    <property name="Version" type="s" access="read"/>
    <property name="AtspiVersion" type="s" access="read"/>
    <property name="Id" type="i" access="readwrite"/>
  </interface>
</node>""")


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def states(*bits):
    words = [0, 0]
    for bit in bits:
        words[bit // 32] |= 1 << (bit % 32)
    return words


class Accessible:
    def __init__(self, path, role, name, extents=None, actions=(), state_bits=()):
        self.path, self.role, self.name, self.extents = path, role, name, extents
        self.actions = list(actions)
        self.states = states(*state_bits)
        self.parent = None
        self.children = []

    def add(self, child):
        child.parent = self
        self.children.append(child)
        return child

    def interfaces(self):
        names = ["org.a11y.atspi.Accessible"]
        if self.extents:
            names.append("org.a11y.atspi.Component")
        if self.actions:
            names.append("org.a11y.atspi.Action")
        if self.role == ROLE_APPLICATION:
            names.append("org.a11y.atspi.Application")
        return names


class FakeApp:
    def __init__(self, bus):
        self.bus = bus
        self.me = bus.get_unique_name()
        self.registry_root = (REGISTRY, ROOT)
        self.unanswered = []  # the Hang button's requests, kept so that they are never answered
        self.root = Accessible(ROOT, ROLE_APPLICATION, "fakeapp")
        window = self.root.add(Accessible(PREFIX + "1", ROLE_FRAME, "Fake App", (100, 100, 400, 300), (),
                                          (STATE_ACTIVE, STATE_ENABLED, STATE_SENSITIVE, STATE_SHOWING,
                                           STATE_VISIBLE)))
        button_states = (STATE_ENABLED, STATE_FOCUSABLE, STATE_SENSITIVE, STATE_SHOWING, STATE_VISIBLE)
        window.add(Accessible(PREFIX + "2", ROLE_PUSH_BUTTON, "Quit", (120, 150, 80, 30), ["click"], button_states))
        window.add(Accessible(PREFIX + "3", ROLE_PUSH_BUTTON, "Hang", (220, 150, 80, 30), ["click"], button_states))
        self.objects = {}
        self.export(self.root)

    def export(self, accessible):
        self.objects[accessible.path] = accessible
        for name in accessible.interfaces():
            self.bus.register_object(accessible.path, INTERFACES.lookup_interface(name), self.on_call,
                                     self.on_get, self.on_set)
        for child in accessible.children:
            self.export(child)

    def ref(self, accessible):
        return (self.me, accessible.path)

    def parent_of(self, accessible):
        return self.ref(accessible.parent) if accessible.parent else self.registry_root

    def on_get(self, connection, sender, path, interface, prop):
        accessible = self.objects[path]
        values = {
            "Name": GLib.Variant("s", accessible.name),
            "Description": GLib.Variant("s", ""),
            "Parent": GLib.Variant("(so)", self.parent_of(accessible)),
            "ChildCount": GLib.Variant("i", len(accessible.children)),
            "Locale": GLib.Variant("s", "C"),
            "AccessibleId": GLib.Variant("s", ""),
            "HelpText": GLib.Variant("s", ""),
            "NActions": GLib.Variant("i", len(accessible.actions)),
            "ToolkitName": GLib.Variant("s", "fakeapp"),
            "Version": GLib.Variant("s", "1"),
            "AtspiVersion": GLib.Variant("s", "2.1"),
            "Id": GLib.Variant("i", 0),
        }
        return values.get(prop)

    def on_set(self, connection, sender, path, interface, prop, value):
        return True  # the registry numbers applications; the number is of no use here

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        accessible = self.objects[path]
        if method == "DoAction":
            if accessible.name == "Quit":
                os._exit(0)
            self.unanswered.append(invocation)
            return
        children = [self.ref(child) for child in accessible.children]
        answers = {
            "GetChildren": lambda: ("(a(so))", (children,)),
            "GetChildAtIndex": lambda: ("((so))", (children[parameters[0]] if 0 <= parameters[0] < len(children)
                                                   else ("", NULL),)),
            "GetIndexInParent": lambda: ("(i)", (accessible.parent.children.index(accessible)
                                                 if accessible.parent else -1,)),
            "GetRelationSet": lambda: ("(a(ua(so)))", ([],)),
            "GetRole": lambda: ("(u)", (accessible.role,)),
            "GetRoleName": lambda: ("(s)", ({ROLE_FRAME: "frame", ROLE_PUSH_BUTTON: "push button"}
                                            .get(accessible.role, "application"),)),
            "GetLocalizedRoleName": lambda: ("(s)", ("",)),
            "GetState": lambda: ("(au)", (accessible.states,)),
            "GetAttributes": lambda: ("(a{ss})", ({},)),
            "GetApplication": lambda: ("((so))", (self.ref(self.root),)),
            "GetInterfaces": lambda: ("(as)", (accessible.interfaces(),)),
            "GetExtents": lambda: ("((iiii))", (accessible.extents,)),
            "GrabFocus": lambda: ("(b)", (False,)),
            "GetActions": lambda: ("(a(sss))", ([(name, "", "") for name in accessible.actions],)),
            "GetName": lambda: ("(s)", (accessible.actions[parameters[0]]
                                        if 0 <= parameters[0] < len(accessible.actions) else "",)),
        }
        if method not in answers:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            return
        signature, value = answers[method]()
        invocation.return_value(GLib.Variant(signature, value))

    def register(self, loop):
        # Asynchronous, so that the registry may call back (to number the application) while it is embedding.
        def embedded(bus, result):
            try:
                self.registry_root = bus.call_finish(result).unpack()[0]
            except GLib.Error as error:
                sys.stderr.write(f"fakeapp: cannot register: {error.message}\n")
                loop.quit()
                return
            report(event="ready")

        self.bus.call(REGISTRY, ROOT, "org.a11y.atspi.Socket", "Embed", GLib.Variant("((so))", (self.ref(self.root),)),
                      GLib.VariantType("((so))"), Gio.DBusCallFlags.NONE, -1, None, embedded)


def accessibility_bus():
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def main():
    loop = GLib.MainLoop()
    app = FakeApp(accessibility_bus())
    app.register(loop)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
