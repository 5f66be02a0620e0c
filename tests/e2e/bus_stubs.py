#!/usr/bin/python3
"""Desktop services on a test's private session bus, with Gio (needs python3-gi).

- org.kde.StatusNotifierWatcher: takes the program's StatusNotifierItem registration, as a
  panel's watcher does, and drops items whose owner leaves the bus.
- org.freedesktop.Notifications (with --notifications): records every Notify call; a test
  plays the user clicking one with org.cinevo.E2E.Notifications.Invoke(id, action key), and
  dismissing one with org.cinevo.E2E.Notifications.Dismiss(id).
  With --hang-notifications it takes every call and never answers, as a hung server does
  (each call is recorded as "held").
- org.freedesktop.FileManager1 (with --file-manager): records every ShowItems call.

Every event is one JSON line appended to EVENTS_FILE: {"event": "ready"} once the names
are owned, "registered"/"unregistered" with the item, "notify" with the call's fields.

    bus_stubs.py EVENTS_FILE [--notifications [--hang-notifications]] [--file-manager]
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

NOTIFY_XML = """<node><interface name="org.freedesktop.Notifications">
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
</interface></node>"""

NOTIFY_CONTROL_XML = """<node><interface name="org.cinevo.E2E.Notifications">
  <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  <method name="Dismiss"><arg type="u" direction="in"/></method>
</interface></node>"""

FILE_MANAGER_XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowFolders">
    <arg type="as" direction="in"/><arg type="s" direction="in"/>
  </method>
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowItemProperties">
    <arg type="as" direction="in"/><arg type="s" direction="in"/>
  </method>
</interface></node>"""

WATCHER_NAME, WATCHER_PATH = "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"
NOTIFY_NAME, NOTIFY_PATH = "org.freedesktop.Notifications", "/org/freedesktop/Notifications"
FILE_MANAGER_NAME = "org.freedesktop.FileManager1"
FILE_MANAGER_PATH = "/org/freedesktop/FileManager1"


class Stubs:
    def __init__(self, events_path, notifications, file_manager=False, hang=False):
        self.events = open(events_path, "a", encoding="utf-8")
        self.hang = hang
        self.held = []  # unanswered invocations, kept so that none is answered for us
        self.items = {}  # "service/path" -> bus name that owns it
        self.next_id = 0
        self.pending = 0
        self.loop = GLib.MainLoop()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.bus.connect("closed", lambda *a: self.loop.quit())
        self.bus.set_exit_on_close(False)
        self.bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus",
                                  "NameOwnerChanged", "/org/freedesktop/DBus", None,
                                  Gio.DBusSignalFlags.NONE, self.on_owner_changed)
        self.export(WATCHER_XML, WATCHER_PATH, self.on_watcher_call, self.on_watcher_get)
        names = [WATCHER_NAME]
        if notifications:
            self.export(NOTIFY_XML, NOTIFY_PATH, self.on_notify_call, None)
            self.export(NOTIFY_CONTROL_XML, NOTIFY_PATH, self.on_notify_control, None)
            names.append(NOTIFY_NAME)
        if file_manager:
            self.export(FILE_MANAGER_XML, FILE_MANAGER_PATH, self.on_file_manager_call, None)
            names.append(FILE_MANAGER_NAME)
        self.pending = len(names)
        for name in names:
            Gio.bus_own_name_on_connection(self.bus, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                           self.on_acquired, self.on_lost)

    def export(self, xml, path, call, get):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        self.bus.register_object(path, info, call, get, None)

    def emit(self, **entry):
        self.events.write(json.dumps(entry) + "\n")
        self.events.flush()

    def on_acquired(self, _bus, _name):
        self.pending -= 1
        if self.pending == 0:
            self.emit(event="ready", unique_name=self.bus.get_unique_name())

    def on_lost(self, _bus, name):
        self.emit(event="name-lost", name=name)
        self.loop.quit()

    def signal(self, name, item):
        self.bus.emit_signal(None, WATCHER_PATH, WATCHER_NAME, name,
                             GLib.Variant("(s)", (item,)))

    def on_watcher_call(self, _bus, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            # Some items pass their object path, others (ours) a bus name.
            service, path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            item = service + path
            self.items[item] = service
            self.emit(event="registered", item=item, service=service, path=path, sender=sender)
            self.signal("StatusNotifierItemRegistered", item)
        invocation.return_value(None)

    def on_watcher_get(self, _bus, _sender, _path, _iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", sorted(self.items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_owner_changed(self, _bus, _sender, _path, _iface, _signal, params):
        name, _old, new = params.unpack()
        if new:
            return
        for item in [i for i, owner in self.items.items() if owner == name]:
            del self.items[item]
            self.emit(event="unregistered", item=item, service=name)
            self.signal("StatusNotifierItemUnregistered", item)

    def on_notify_call(self, _bus, sender, _path, _iface, method, params, invocation):
        if self.hang:
            self.held.append(invocation)
            self.emit(event="held", method=method, sender=sender)
            return
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            self.next_id += 1
            nid = replaces or self.next_id
            self.emit(event="notify", id=nid, sender=sender, app_name=app, replaces_id=replaces,
                      icon=icon, summary=summary, body=body, actions=list(actions),
                      hints={k: repr(v) for k, v in hints.items()}, timeout=timeout)
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            self.emit(event="close", id=params.unpack()[0], sender=sender)
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "body-markup", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e-stub", "cinevo", "1", "1.2")))

    def on_notify_control(self, _bus, _sender, _path, _iface, method, params, invocation):
        if method == "Invoke":
            nid, key = params.unpack()
            self.emit(event="invoke", id=nid, action=key)
            self.bus.emit_signal(None, NOTIFY_PATH, NOTIFY_NAME, "ActionInvoked",
                                 GLib.Variant("(us)", (nid, key)))
        elif method == "Dismiss":
            nid = params.unpack()[0]
            self.emit(event="dismiss", id=nid)
            self.bus.emit_signal(None, NOTIFY_PATH, NOTIFY_NAME, "NotificationClosed",
                                 GLib.Variant("(uu)", (nid, 2)))  # 2: dismissed by the user
        invocation.return_value(None)

    def on_file_manager_call(self, _bus, sender, _path, _iface, method, params, invocation):
        uris, startup_id = params.unpack()
        self.emit(event="file-manager", method=method, uris=list(uris), startup_id=startup_id,
                  sender=sender)
        invocation.return_value(None)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    stubs = Stubs(sys.argv[1], "--notifications" in sys.argv[2:],
                  "--file-manager" in sys.argv[2:], "--hang-notifications" in sys.argv[2:])
    stubs.loop.run()


if __name__ == "__main__":
    main()
