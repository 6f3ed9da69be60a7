#!/usr/bin/env python3
"""Reads and clicks a registered tray item over the session bus, for the
desktop tests only.

    tray_probe.py SENDER PATH show         prints {"icon", "title", "menu": [rows]}
    tray_probe.py SENDER PATH click LABEL  sends the menu's Event(id, "clicked") to the item with that label

A row is {"label", "type", "enabled", "toggle", "state", "icon"}: "type" is
"separator" or "standard", "toggle" the toggle type ("checkmark" or ""),
"state" the toggle state, "icon" whether it carries image data.
"""
import json
import sys

from gi.repository import Gio, GLib

sender, path, action = sys.argv[1], sys.argv[2], sys.argv[3]
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(object_path, interface, method, params, reply):
    return bus.call_sync(sender, object_path, interface, method, params, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 5000).unpack()


properties = call(path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)),
                  "(a{sv})")[0]
menu_path = properties["Menu"]
_revision, layout = call(menu_path, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                         "(u(ia{sv}av))")
rows = []
for child in layout[2]:
    item_id, props, _children = child
    rows.append({
        "id": item_id,
        "label": props.get("label", ""),
        "type": props.get("type", "standard"),
        "enabled": props.get("enabled", True),
        "toggle": props.get("toggle-type", ""),
        "state": props.get("toggle-state", -1),
        "icon": "icon-data" in props or "icon-name" in props,
    })

if action == "show":
    print(json.dumps({"icon": properties.get("IconName", ""), "title": properties.get("Title", ""), "menu": rows}))
elif action == "click":
    target = next(row for row in rows if row["label"] == sys.argv[4])
    call(menu_path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (target["id"], "clicked", GLib.Variant("i", 0), 0)), "()")
