#!/usr/bin/python3
"""A desktop session of its own for one GUI test: an X server (Xvfb, which
names its display through -displayfd), a D-Bus session bus, and a small
StatusNotifierWatcher that accepts tray indicators as a panel would.

    session.py <ready-file>

Once everything runs, writes the environment a program of the session needs
(DISPLAY=..., DBUS_SESSION_BUS_ADDRESS=...) to <ready-file>, one per line,
through a temporary name and a rename. Runs until SIGTERM, then stops the
watcher, the bus and the server.

While a file <ready-file>.hold-registration exists, the watcher removes it
and leaves the next registration unanswered, as a panel that is stuck would.
"""
import os
import signal
import subprocess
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


def read_line_from(fd):
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(fd, 64)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = read_line_from(read_end)
    os.close(read_end)
    if not display:
        raise SystemExit("Xvfb did not name its display")
    return xvfb, ":" + display


def start_bus():
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    if not address:
        raise SystemExit("dbus-daemon did not print its address")
    return bus, address


class Watcher:
    """Accepts items; a registration names a bus name or an object path."""

    def __init__(self, connection, hold_file):
        self.items = []
        self.held = []
        self.hold_file = hold_file
        self.connection = connection
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        connection.register_object("/StatusNotifierWatcher", info, self.call, self.get_property, None)

    def call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            if os.path.exists(self.hold_file):
                os.remove(self.hold_file)
                self.held.append(invocation)
                return
            (name,) = params.unpack()
            # An item names its object path (its bus name is the sender) or
            # its bus name (the path is the standard one).
            item = sender + name if name.startswith("/") else name + "/StatusNotifierItem"
            if item not in self.items:
                self.items.append(item)
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None


def main():
    ready_file = sys.argv[1]
    xvfb, display = start_xvfb()
    bus, address = start_bus()
    loop = GLib.MainLoop()
    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    watcher = Watcher(connection, ready_file + ".hold-registration")

    def owned(*_):
        temp = ready_file + ".tmp"
        with open(temp, "w") as out:
            out.write("DISPLAY=%s\nDBUS_SESSION_BUS_ADDRESS=%s\n" % (display, address))
        os.rename(temp, ready_file)

    Gio.bus_own_name_on_connection(connection, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   owned, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    try:
        loop.run()
    finally:
        del watcher
        for process in (bus, xvfb):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


if __name__ == "__main__":
    main()
