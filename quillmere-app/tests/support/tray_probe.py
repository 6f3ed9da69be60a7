#!/usr/bin/env python3
"""Reads and clicks a registered tray item over the session bus, for the
desktop tests only.

    tray_probe.py SENDER PATH show         prints {"icon", "title", "menu": [rows]}
    tray_probe.py SENDER PATH click LABEL  sends the menu's Event(id, "clicked") to the item with that label
    tray_probe.py SENDER PATH draw FILE    opens the menu as a tray host draws it (GTK, in the theme
                                           GTK_THEME names) and saves it as the PNG FILE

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
images = {}  # the PNG bytes of each item that carries an image, by id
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
    if "icon-data" in props:
        images[item_id] = bytes(props["icon-data"])

if action == "show":
    print(json.dumps({"icon": properties.get("IconName", ""), "title": properties.get("Title", ""), "menu": rows}))
elif action == "click":
    target = next(row for row in rows if row["label"] == sys.argv[4])
    call(menu_path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (target["id"], "clicked", GLib.Variant("i", 0), 0)), "()")
elif action == "draw":
    import gi

    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, GdkPixbuf, Gtk

    menu = Gtk.Menu()
    for row in rows:
        if row["type"] == "separator":
            item = Gtk.SeparatorMenuItem()
        elif row["toggle"] == "checkmark":
            item = Gtk.CheckMenuItem(label=row["label"])
            item.set_active(row["state"] == 1)
        elif row["id"] in images:
            loader = GdkPixbuf.PixbufLoader()
            loader.write(images[row["id"]])
            loader.close()
            item = Gtk.ImageMenuItem(label=row["label"])
            image = loader.get_pixbuf().scale_simple(16, 16, GdkPixbuf.InterpType.BILINEAR)
            item.set_image(Gtk.Image.new_from_pixbuf(image))
            item.set_always_show_image(True)
        else:
            item = Gtk.MenuItem(label=row["label"])
        item.set_sensitive(row["enabled"])
        menu.append(item)
    menu.show_all()
    anchor = Gtk.Window(type=Gtk.WindowType.POPUP)
    anchor.move(0, 0)
    anchor.resize(1, 1)
    anchor.show()

    def save():
        window = menu.get_toplevel().get_window()
        shot = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
        shot.savev(sys.argv[4], "png", [], [])
        Gtk.main_quit()
        return False

    menu.popup_at_rect(anchor.get_window(), Gdk.Rectangle(), Gdk.Gravity.SOUTH_WEST, Gdk.Gravity.NORTH_WEST, None)
    GLib.timeout_add(700, save)
    Gtk.main()
