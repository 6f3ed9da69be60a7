#!/usr/bin/env python3
"""A stand-in for the desktop's notification server on the session bus, for
the desktop tests only.

    notification_server.py LOG [--markup]

Each Notify call is appended to LOG as a JSON line {"id", "summary", "body",
"actions"}. --markup adds "body-markup" to the capabilities. The test emits a
click with the method Invoke(id) of the interface dev.quillmere.Test at
/dev/quillmere/Test, which sends ActionInvoked(id, "default").
"""
import json
import sys

from gi.repository import Gio, GLib

INTERFACES = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="dev.quillmere.Test">
    <method name="Invoke"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""

log_path = sys.argv[1]
capabilities = ["actions", "body"] + (["body-markup"] if "--markup" in sys.argv else [])
last_id = 0


def emit(connection, name, values):
    connection.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", name, values)


def on_call(connection, sender, path, interface, method, params, invocation):
    global last_id
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (capabilities,)))
    elif method == "Notify":
        _app, _replaces, _icon, summary, body, actions, _hints, _timeout = params.unpack()
        last_id += 1
        with open(log_path, "a") as log:
            log.write(json.dumps({"id": last_id, "summary": summary, "body": body, "actions": actions}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "CloseNotification":
        emit(connection, "NotificationClosed", GLib.Variant("(uu)", (params.unpack()[0], 3)))
        invocation.return_value(None)
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "quillmere tests", "1", "1.2")))
    elif method == "Invoke":
        emit(connection, "ActionInvoked", GLib.Variant("(us)", (params.unpack()[0], "default")))
        invocation.return_value(None)


def on_bus(connection, _name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
    for interface in node.interfaces:
        path = "/org/freedesktop/Notifications" if interface.name.startswith("org.") else "/dev/quillmere/Test"
        connection.register_object(path, interface, on_call, None, None)


def on_name(_connection, _name):
    with open(log_path + ".ready", "w") as ready:
        ready.write("ready\n")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *_: sys.exit(1))
GLib.MainLoop().run()
