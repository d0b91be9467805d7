#!/usr/bin/python3
"""The desktop services an end-to-end run needs on its private session bus, played small:

- a tray host (org.kde.StatusNotifierWatcher), so that the program gets its tray icon and closing
  its main window only hides it;
- a notification server (org.freedesktop.Notifications) that records every notification it is
  sent as one JSON line in the log file;
- a file manager (org.freedesktop.FileManager1) that records the files it is asked to show as
  {"showItems": [uri, …]} lines in the same log.

Usage: desktop_services.py LOG_FILE [--no-tray]. Prints "ready" once its names are owned; runs
until killed. With --no-tray no tray host runs, as on a desktop without one.
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


FILE_MANAGER_XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def main():
    log_path = sys.argv[1]
    names = ["org.freedesktop.Notifications", "org.freedesktop.FileManager1"]
    if "--no-tray" not in sys.argv[2:]:
        names.insert(0, "org.kde.StatusNotifierWatcher")
    items = []
    next_id = [1]
    owned = set()

    def watcher_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # Items register by bus name or by object path on the caller's connection.
            items.append(sender + service if service.startswith("/") else service)
            invocation.return_value(None)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def watcher_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def notify_call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, _replaces, _icon, summary, body = params.unpack()[:5]
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"app": app, "summary": summary, "body": body}) + "\n")
            nid = next_id[0]
            next_id[0] += 1
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "talvick", "1", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def file_manager_call(conn, sender, path, iface, method, params, invocation):
        if method in ("ShowItems", "ShowFolders"):
            uris = params.unpack()[0]
            key = "showItems" if method == "ShowItems" else "showFolders"
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({key: list(uris)}) + "\n")
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", watcher, watcher_call, watcher_get, None)
    bus.register_object("/org/freedesktop/Notifications", notifications, notify_call, None, None)
    file_manager = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML).interfaces[0]
    bus.register_object("/org/freedesktop/FileManager1", file_manager, file_manager_call, None, None)

    loop = GLib.MainLoop()

    def acquired(_conn, name):
        owned.add(name)
        if len(owned) == len(names):
            print("ready", flush=True)

    def lost(_conn, name):
        print(f"lost {name}", file=sys.stderr, flush=True)
        loop.quit()

    for name in names:
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()


if __name__ == "__main__":
    main()
